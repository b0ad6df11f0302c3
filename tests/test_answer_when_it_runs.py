"""The mends of code that runs but is not what the request says exactly
(tenant_service.answers.when_it_runs), each on its own: the request, the
code, and what the rule makes of it (None: it leaves the code alone)."""

from __future__ import annotations

import pytest

from harness.syntax import check_rewrite
from tenant_service.answers import kept_in_order

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules


@pytest.mark.parametrize(
    "text, code, kept",
    [
        ("total revenue per region, largest first",
         "r = (sales.units * sales.price).groupby(sales.region).sum()\nprint(r.sort_values(ascending=False).head(1))",
         "r = (sales.units * sales.price).groupby(sales.region).sum()\nprint(r.sort_values(ascending=False))"),
        ("units per region, most first", "sales.groupby('region')['units'].sum().nlargest(1)",
         "sales.groupby('region')['units'].sum().sort_values(ascending=False)"),
        ("the rows of sales, lowest price first", "sales.nsmallest(2, 'price')",
         "sales.sort_values('price', ascending=True)"),
        ("the regions in descending order of units", "print(sales.groupby('region').units.sum().nlargest(3))",
         "print(sales.groupby('region').units.sum().sort_values(ascending=False))"),
        # a number of rows, or one, is asked for: nothing is given back
        ("the 3 regions with most units, most first", "sales.groupby('region')['units'].sum().nlargest(3)", None),
        ("the top regions by units, largest first", "sales.groupby('region')['units'].sum().nlargest(2)", None),
        ("which region sold the most units", "sales.groupby('region')['units'].sum().nlargest(1)", None),
        ("units per region, most first, only the best one", "sales.groupby('region')['units'].sum().head(1)", None),
        # the toolkit's default of five rows is not a cut the answer chose
        ("units per region, most first", "sales.groupby('region')['units'].sum().sort_values().head()", None),
    ],
    ids=["head", "nlargest-series", "nsmallest-frame", "descending", "a-number", "top", "no-order", "only",
         "default-head"],
)
def test_a_sorted_result_cut_short_is_given_back_whole_when_every_group_is_asked_for(text, code, kept):
    check_rewrite(kept_in_order(code, text), code, kept)
