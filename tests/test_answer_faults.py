"""The mends of faults the check found (tenant_service.answers.faults),
each on its own: the check's words for a fault, the code, and what the
rule makes of it (None: it leaves the code alone)."""

from __future__ import annotations

import pytest

from harness.notebooks import CONTEXT, KEYED
from harness.syntax import check_rewrite
from tenant_service.answers import (columns_as_list, figure_of_axes, frame_for_stand_in, group_then_pick,
                                    joined_for_its_key, product_then_total, renamed_frequencies, text_dates)

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules


FREQUENCY_FAULTS = [
    ("'M' is no longer supported for offsets. Please use 'ME' instead.",
     "m = sales.resample('M', on='day')['units'].sum()\np = sales['day'].dt.to_period('M')\n"
     "r = pd.date_range('2024', periods=3, freq=\"2M\")",
     "m = sales.resample('ME', on='day')['units'].sum()\np = sales['day'].dt.to_period('M')\n"
     "r = pd.date_range('2024', periods=3, freq=\"2ME\")"),
    ("Invalid frequency: H. Failed to parse with error message: ValueError('Invalid frequency: H. Did you mean h?')",
     "print(sales.resample(rule='H', on='day').size(), 'H')", "print(sales.resample(rule='h', on='day').size(), 'H')"),
    ("'M' is no longer supported for offsets. Please use 'ME' instead.", "print(sales.resample(r'M', on='day'))", None),
    ("'Q' is no longer supported for offsets. Please use 'QE' instead.", "print(sales.resample('M', on='day'))", None),
    ("raises KeyError: 'M'", "print(sales.resample('M', on='day'))", None),
]


@pytest.mark.parametrize("problem, code, mended", FREQUENCY_FAULTS,
                         ids=["renamed", "did-you-mean", "prefixed-literal-stays", "other-alias", "no-such-words"])
def test_a_frequency_pandas_renamed_is_replaced_where_a_frequency_is_given(problem, code, mended):
    check_rewrite(renamed_frequencies(code, "raises ValueError: " + problem), code, mended)


TUPLE = "raises ValueError: Cannot subset columns with a tuple with more than one element. Use a list instead."
NOT_DATES = "raises AttributeError: Can only use .dt accessor with datetimelike values"
NO_DF = "raises NameError: name 'df' is not defined"


def _tuple(code, problem, text):
    return columns_as_list(code, problem)


def _dates(code, problem, text):
    return text_dates(code, problem, CONTEXT)


def _frame(code, problem, text):
    return frame_for_stand_in(code, problem, CONTEXT, text)


def _grouped(code, problem, text):
    return group_then_pick(code, problem)


def _product(code, problem, text):
    return product_then_total(code, problem)


def _joined(code, problem, text):
    return joined_for_its_key(code, problem, KEYED)


AXES = "raises AttributeError: 'Axes' object has no attribute 'savefig'"


def _axes(code, problem, text):
    return figure_of_axes(code, problem)


MENDS = [
    # Columns of a grouping picked by a tuple are picked by a list.
    pytest.param(_tuple, TUPLE, "t = sales.groupby('region')['units', 'price'].sum()", "",
                 "t = sales.groupby('region')[['units', 'price']].sum()", id="tuple"),
    pytest.param(_tuple, TUPLE, "t = sales.groupby('region')[('units', 'price')].mean()\nprint(t)", "",
                 "t = sales.groupby('region')[['units', 'price']].mean()\nprint(t)", id="parenthesised-tuple"),
    pytest.param(_tuple, TUPLE, "t = sales['units', 'price']", "", None, id="tuple-not-of-a-grouping"),
    pytest.param(_tuple, "raises KeyError: 'units'", "t = sales.groupby('region')['units', 'price'].sum()", "", None,
                 id="other-fault"),
    # A text column read as dates becomes dates first; a column of dates stays.
    pytest.param(_dates, NOT_DATES,
                 "import pandas as pd\nm = sales_raw.groupby(sales_raw['when'].dt.to_period('M'))['units'].sum()\n"
                 "d = sales['day'].dt.day", "",
                 "import pandas as pd\n"
                 "m = sales_raw.groupby(pd.to_datetime(sales_raw['when']).dt.to_period('M'))['units'].sum()\n"
                 "d = sales['day'].dt.day", id="text-dates"),
    pytest.param(_dates, NOT_DATES, "import pandas\nprint(sales_raw.when.dt.month)", "",
                 "import pandas\nprint(pandas.to_datetime(sales_raw.when).dt.month)",
                 id="text-dates-as-attribute-under-its-own-import"),
    pytest.param(_dates, NOT_DATES, "print(sales['day'].dt.month, sales_raw['region'].str.len())", "", None,
                 id="no-text-read-as-dates"),
    # A frame that the code calls `df` is the notebook's frame with its
    # columns, or of several the one that the request names.
    pytest.param(_frame, NO_DF, "print(df['kind'].value_counts())\nprint(df[['paid', 'units']].mean())", "",
                 "print(sales_raw['kind'].value_counts())\nprint(sales_raw[['paid', 'units']].mean())",
                 id="stand-in-frame"),
    pytest.param(_frame, NO_DF, "print(df['units'].sum())", "the total units of sales", "print(sales['units'].sum())",
                 id="stand-in-for-the-frame-named"),
    pytest.param(_frame, NO_DF, "print(df['units'].sum())", "the total units", None, id="stand-in-not-clear"),
    pytest.param(_frame, NO_DF, "print(df['churned'].sum())", "", None, id="stand-in-of-no-frame"),
    pytest.param(_frame, "raises NameError: name 'model' is not defined", "print(model.predict(sales[['price']]))",
                 "predict with the model of sales", None, id="a-name-that-is-no-frame"),
    pytest.param(_frame, "raises NameError: name 'limit' is not defined", "print(limit['units'])", "", None,
                 id="a-name-the-notebook-holds"),
    # A column grouped by the name of another is grouped from its frame.
    pytest.param(_grouped, "raises KeyError: 'region'", "sales['units'].groupby('region', sort=False).sum().plot()", "",
                 "sales.groupby('region', sort=False)['units'].sum().plot()", id="column-grouped-by-a-name"),
    pytest.param(_grouped, "raises KeyError: 'name'",
                 "t = sales.merge(sales_raw, on='region')[['units_x', 'paid']].groupby('name').mean()", "",
                 "t = sales.merge(sales_raw, on='region').groupby('name')[['units_x', 'paid']].mean()",
                 id="columns-of-a-join-grouped-by-a-name"),
    pytest.param(_grouped, "raises KeyError: 'kind'", "sales['units'].groupby('region').sum()", "", None,
                 id="another-key-missing"),
    pytest.param(_grouped, "raises KeyError: 'region'", "sales['units'].groupby(sales['region']).sum()", "", None,
                 id="grouped-by-a-column-already"),
    # A frame grouped by a column of another is joined to it first.
    pytest.param(_joined, "raises KeyError: 'name'", "print(purchases.groupby('name')['amount'].mean())", "",
                 "print(purchases.merge(clients, on='customer_id').groupby('name')['amount'].mean())",
                 id="grouped-by-a-column-of-another-frame"),
    pytest.param(_joined, "raises KeyError: 'region'", "print(purchases.groupby('region')['amount'].mean())", "", None,
                 id="a-column-no-frame-has"),
    pytest.param(_joined, "raises KeyError: 'customer_id'", "print(clients.groupby('customer_id').size())", "", None,
                 id="a-column-of-its-own"),
    # A plot's axes are saved through their figure.
    pytest.param(_axes, AXES, "fig = sales.plot(kind='bar')\nfig.savefig('plot.png')", "",
                 "fig = sales.plot(kind='bar')\nfig.get_figure().savefig('plot.png')", id="axes-saved"),
    pytest.param(_axes, AXES, "sales.plot().savefig('a.png')\nplt.savefig('b.png')", "",
                 "sales.plot().get_figure().savefig('a.png')\nplt.savefig('b.png')", id="axes-saved-in-a-chain"),
    pytest.param(_axes, "raises KeyError: 'x'", "fig = sales.plot()\nfig.savefig('plot.png')", "", None,
                 id="axes-other-fault"),
    # A total per group times a column becomes the total of the product.
    pytest.param(_product, "gives only NaN",
                 "t = sales.groupby('region')['units'].sum() * sales['price']\nprint(t.sort_values())", "",
                 "t = (sales['units'] * sales['price']).groupby(sales['region']).sum()\nprint(t.sort_values())",
                 id="total-times-a-column"),
    pytest.param(_product, "raises ValueError: Encountered all NA values",
                 "print(sales['price'] * sales.groupby('region')['units'].sum())", "",
                 "print((sales['units'] * sales['price']).groupby(sales['region']).sum())", id="column-times-a-total"),
    pytest.param(_product, "raises ValueError: setting an array element with a sequence.",
                 "r = sales.groupby('region')['units'] * sales['price'].sum()", "",
                 "r = (sales['units'] * sales['price']).groupby(sales['region']).sum()", id="grouped-times-a-total"),
    pytest.param(_product, "raises TypeError: unsupported operand type(s) for *: 'SeriesGroupBy' and 'Series'",
                 "r = sales.groupby('region')['units'] * sales['price']", "",
                 "r = (sales['units'] * sales['price']).groupby(sales['region']).sum()", id="grouped-times-a-column"),
    pytest.param(_product, "gives only NaN", "t = sales.groupby('region')['units'].mean() * sales['price']", "", None,
                 id="a-mean-is-not-mended"),
    pytest.param(_product, "gives only NaN", "t = sales.groupby('region')['units'].sum() * sales_raw['units']", "",
                 None, id="a-column-of-another-frame"),
    pytest.param(_product, "raises KeyError: 'x'", "t = sales.groupby('region')['units'].sum() * sales['price']", "",
                 None, id="not-only-nan"),
]


@pytest.mark.parametrize("mend, problem, code, text, mended", MENDS)
def test_faults_that_have_one_mend_are_mended(mend, problem, code, text, mended):
    check_rewrite(mend(code, problem, text), code, mended)
