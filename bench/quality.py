"""How good the local engine's answers are, through the product.

Every request of the demo notebook and each of the 27 sample requests (their
placeholders filled in with the demo's data, as a user would) is sent
through the installed package (`notebook_aide` in a real kernel, over TLS to
a local tenant service whose engine is the local model); the answer is run
as a cell in the same kernel and a small check per request says whether it
did what was asked (the figure exists, the column is gone, the frame is
sorted, ...). Explanations and fixes are not run; their check reads the text.

    .venv/bin/python bench/quality.py [--model coder-1.5b] [--only N ...] [--named PREFIX]
    taskset -c 0,1 .venv/bin/python bench/quality.py     # on 2 cores
    .venv/bin/python bench/quality.py --engine openai    # the same model behind
                                                         # an OpenAI-compatible server

With ``--engine openai`` the tenant service's engine is the pipeline over an
OpenAI-compatible server: llama-cpp-python's own (``llama_cpp.server``),
started here on loopback with the same model file and threads.

The table goes to standard output, every answer with its outcome to
bench/results/quality-<model>-<cores>cores[-openai].json (a run of some requests
only, ``--only``, to ...[-openai]-only.json).
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.append(str(REPO))

from harness import demo as launcher  # noqa: E402  (the demo's account and login)
from harness.environment import clean_environment, kernel_environment  # noqa: E402
from harness.processes import free_port, wait_for  # noqa: E402
from tenant_service import TenantService  # noqa: E402
from tenant_service.engines import OpenAIEngine  # noqa: E402
from tenant_service.local_engine import DEFAULT_CONTEXT_TOKENS, MAX_ANSWER_TOKENS, LocalEngine, default_threads  # noqa: E402
from tenant_service.models import DEFAULT_MODEL, fetch_model, model_entry  # noqa: E402

WORK = REPO / "build" / "bench-quality"
RESULTS = REPO / "bench" / "results"

# The kernel's helpers have underscores in their names, so the assistant
# leaves them out of what it tells the engine.
HELPERS = r'''
import glob as _glob, os as _os, re as _re
import matplotlib as _mpl
_mpl.use("Agg")
import matplotlib.pyplot as _plt
import numpy as _np
import pandas as _pd

def _values():
    return [v for k, v in list(globals().items()) if not k.startswith("_") and k not in ("In", "Out")]

def _frames():
    return [v for v in _values() if isinstance(v, _pd.DataFrame)]

def _series():
    found = [v for v in _values() if isinstance(v, _pd.Series)]
    for frame in _frames():
        found.extend(frame[c] for c in frame.columns)
    return found

def _arrays():
    return [_np.asarray(v) for v in _values() if isinstance(v, (_np.ndarray, _pd.Series, _pd.DataFrame, list))]

def _figures():
    return len(_plt.get_fignums()) > 0

def _numbers():
    return [v for v in _values() if isinstance(v, (int, float, _np.floating, _np.integer)) and not isinstance(v, bool)]

def _has_row(frame, label, values):
    """Whether the row ``label`` of ``frame`` (its index, or its first column)
    holds each of ``values`` among its numbers."""
    try:
        found = frame if label in list(frame.index) else frame.set_index(frame.columns[0])
        row = [float(v) for v in _np.ravel(found.loc[label].to_numpy()) if isinstance(v, (int, float, _np.number))]
    except Exception:
        return False
    return all(any(_close(r, v) for r in row) for v in values)

def _bars(expected):
    """Whether a figure has bars of these heights (or widths), in any order."""
    for number in _plt.get_fignums():
        for ax in _plt.figure(number).axes:
            for size in ("get_height", "get_width"):
                if sorted(round(getattr(p, size)(), 2) for p in ax.patches) == sorted(expected):
                    return True
    return False

def _printed(value, tol=0.01):
    """Whether the answer's output shows a number within tol of value."""
    for text in _re.findall(r"-?\d+(?:\.\d+)?(?:e-?\d+)?", _output):
        try:
            if abs(float(text) - float(value)) <= tol * max(1.0, abs(float(value))):
                return True
        except ValueError:
            pass
    return False

def _invents(name):
    """Whether the answer gives ``name`` (a column or frame the notebook does
    not have) a value of its own making."""
    return _re.search(_re.escape(name) + r"\W{0,3}\s*=(?!=)", _answer) is not None

def _close(a, b, tol=1e-6):
    try:
        return abs(float(a) - float(b)) <= tol * max(1.0, abs(float(b)))
    except (TypeError, ValueError):
        return False
'''

# The demo notebook's data, then data that some sample requests need.
DEMO_DATA = '''
import pandas as pd

sales = pd.DataFrame({
    "region": ["north", "south", "east", "west", "north", "east"],
    "units": [12, 7, 3, 9, 14, 5],
    "price": [2.5, 3.0, 4.25, 2.75, 2.5, 4.25],
})
'''

EXTRA = {
    "scores": 'scores = pd.DataFrame({"maths": [60.0, None, 80.0, 70.0], "physics": [None, 50.0, 70.0, 90.0]})\n',
    "orders": (
        'orders = pd.DataFrame({"order_id": [1, 2, 3], "customer_id": [10, 11, 99],\n'
        '    "order_date": pd.to_datetime(["2024-01-05", "2024-02-10", "2024-03-15"]),\n'
        '    "ship_date": pd.to_datetime(["2024-01-08", "2024-02-15", "2024-03-17"])})\n'
    ),
    "customers": (
        "import numpy as np\n"
        "_rng = np.random.default_rng(7)\n"
        'customers = pd.DataFrame({"age": _rng.integers(18, 70, 40), "spend": _rng.normal(100, 15, 40).round(2),\n'
        '    "visits": _rng.integers(1, 20, 40), "churned": [1] * 10 + [0] * 30})\n'
        'customers.loc[5, "spend"] = 1000.0\n'
    ),
    "labels": "y_true = [1, 0, 1, 1, 0, 1, 0, 0]\ny_pred = [1, 0, 0, 1, 0, 1, 1, 0]\n",
    "model": (
        "from sklearn.ensemble import RandomForestClassifier\n"
        'model = RandomForestClassifier(n_estimators=20, random_state=0).fit(customers[["age", "spend", "visits"]], customers["churned"])\n'
    ),
    "reviews": 'reviews = pd.DataFrame({"text": ["Great product!!", "  terrible, would NOT buy again ", "OK... fine"]})\n',
    "daily": (
        'daily = pd.DataFrame({"date": pd.date_range("2024-01-01", periods=90, freq="D")})\n'
        'daily["visits"] = (100 + daily.index + 20 * (daily["date"].dt.dayofweek >= 5)).astype(int)\n'
    ),
    # A copy of the demo's data as it came in: gaps, stray spaces and capitals.
    "raw": (
        'sales_raw = pd.DataFrame({"region": ["north", None, "East ", "west", " north", "east"],\n'
        '    "units": [12.0, None, 3.0, 9.0, None, 5.0], "price": [2.5, 3.0, None, 2.75, 2.5, 4.25]})\n'
    ),
    "clients": (
        'clients = pd.DataFrame({"customer_id": [10, 11, 12], "name": ["Ada", "Bo", "Cy"]})\n'
        'purchases = pd.DataFrame({"customer_id": [10, 11, 10, 12, 11, 10],\n'
        '    "amount": [20.0, 35.0, 15.0, 50.0, 5.0, 10.0],\n'
        '    "day": ["2024-01-03", "2024-01-20", "2024-02-11", "2024-02-15", "2024-03-02", "2024-03-09"]})\n'
    ),
    "files": (
        '_shown = sales\n'
        'sales.to_csv("sales.csv", index=False)\n'
        'with pd.ExcelWriter("shop.xlsx") as _writer:\n'
        '    pd.DataFrame({"customer_id": [10, 11, 12]}).to_excel(_writer, sheet_name="customers", index=False)\n'
        '    pd.DataFrame({"order_id": [1, 2, 3], "customer_id": [10, 11, 99]}).to_excel(_writer, sheet_name="orders", index=False)\n'
    ),
}


@dataclass
class Case:
    name: str
    call: str  # the product call, with _request bound to the request text
    request: str
    check: str  # a Python expression in the kernel after the answer ran (for
    # explanations and fixes: with _answer bound to the answer text)
    extra: tuple = ()
    runs: bool = True  # the answer is code, to be run

    @property
    def setup(self) -> str:
        return DEMO_DATA + "".join(EXTRA[name] for name in self.extra)


WRITE = "notebook_aide.generate_code_completion(_request, globals(), jupyter_mode=False)"
LOOP = '''revenue = []
for i in range(len(sales)):
    revenue.append(sales["units"][i] * sales["price"][i])'''

CASES = [
    # The demo notebook's own requests.
    Case("demo: optimize_code", "notebook_aide.optimize_code(_request, globals(), jupyter_mode=False)", LOOP,
         "any(len(a) == 6 and _np.allclose(_np.asarray(a, dtype=float), [30.0, 21.0, 12.75, 24.75, 35.0, 21.25]) "
         "for a in [globals().get('revenue', [])] + [s for s in _series() if s.name == 'revenue'])"),
    Case("demo: generate_markdown", "notebook_aide.generate_markdown(_request, globals(), jupyter_mode=False)",
         'sales.groupby("region")["units"].sum().sort_values()',
         "all(w in _answer.lower() for w in ('group', 'region', 'sum', 'sort'))", runs=False),
    Case("demo: generate_code_completion", WRITE, "total revenue per region, largest first",
         "any(list(_pd.Series(s).index[:4]) == ['north', 'east', 'west', 'south'] and _close(_pd.Series(s).iloc[0], 65.0) "
         "for s in _series() + [f.set_index(f.columns[0]).iloc[:, -1] for f in _frames() if len(f) == 4]) "
         "or _re.search(r'north\\s+65(\\.0+)?\\s+east\\s+34(\\.0+)?\\s+west\\s+24\\.75\\s+south\\s+21', _output) is not None"),
    Case("demo: debug_mode", "notebook_aide.generate_code_completion(_request, globals(), debug_mode=True)",
         "KeyError: 'revenue'",
         "'revenue' in _answer and _re.search(r\"sales\\[['\\\"]revenue['\\\"]\\]\\s*=\", _answer) is not None", runs=False),
    # The 27 sample requests, in catalogue order, filled in.
    Case("1 Read a csv", WRITE, "Write a code to read csv from sales.csv using pandas.",
         "any(f.shape == (6, 3) and list(f.columns) == ['region', 'units', 'price'] for f in _frames() if f is not _shown)",
         ("files",)),
    Case("2 Display Top 5 records", WRITE, "Display top 5 records in the data frame.",
         "'north' in _output and 'west' in _output and _output.count('east') == 1"),
    Case("3 Drop Columns", WRITE, "Given a data frame sales, drop columns: price.",
         "any(list(f.columns) == ['region', 'units'] and len(f) == 6 for f in _frames()) "
         "or ('region' in _output and 'units' in _output and 'price' not in _output)"),
    Case("4 Replace values", WRITE, "Replace the north with North from a region in data frame sales.",
         "any('region' in f and (f['region'] == 'North').sum() == 2 and not (f['region'] == 'north').any() for f in _frames())"),
    Case("5 Fill Null values in data frame", WRITE, "Fill the null values in the dataframe scores with mean.",
         "any(f.shape == (4, 2) and not f.isna().any().any() and _close(f['maths'][1], 70.0) and _close(f['physics'][0], 70.0) "
         "for f in _frames() if 'maths' in f)", ("scores",)),
    Case("6 Replace top N values", WRITE,
         "Given a data frame sales containing column units, replace the top 2 values in units with 0.",
         "any('units' in f and list(f['units']) == [0, 7, 3, 9, 0, 5] for f in _frames())"),
    Case("7 Encode Categorical columns", WRITE, "Encode the categorical variables using one-hot.",
         "any(len(f) == 6 and sum('north' in str(c) for c in f.columns) == 1 and sum('south' in str(c) for c in f.columns) == 1 "
         "and 'region' not in f for f in _frames()) or any(a.shape[:1] == (6,) and a.ndim == 2 and a.shape[1] >= 4 for a in _arrays())"),
    Case("8 Convert Column data type", WRITE, "Convert the units data type to float.",
         "any('units' in f and f['units'].dtype.kind == 'f' for f in _frames())"),
    Case("9 Convert Date time format", WRITE,
         "Given a data frame orders, convert the datetime column order_date into %d/%m/%Y.",
         "any('order_date' in f and str(f['order_date'].iloc[0]) == '05/01/2024' for f in _frames()) "
         "or any(len(s) == 3 and str(s.iloc[0]) == '05/01/2024' for s in _series())", ("orders",)),
    Case("10 Plot column data", WRITE,
         "Given a data frame sales, create a specific type of visualization bar plot using the columns region, units.",
         "_figures()"),
    Case("11 Up sample data frame", WRITE, "up sample the data frame where target column in churned.",
         "any('churned' in f and len(f) > 40 and f['churned'].value_counts().nunique() == 1 for f in _frames())",
         ("customers",)),
    Case("12 Standardize column", WRITE, "standardize the column units.",
         "any(len(a) == 6 and abs(float(_np.mean(a))) < 1e-6 and (abs(float(_np.std(a)) - 1) < 1e-6 or abs(float(_np.std(a, ddof=1)) - 1) < 1e-6) "
         "for a in [_np.asarray(s, dtype=float) for s in _series() if s.dtype.kind in 'fi'] + "
         "[a.ravel() for a in _arrays() if a.dtype.kind in 'fi' and a.size == 6])"),
    Case("13 Generate Accuracy report", WRITE,
         "Calculate the f1_score for the actual data y_true with predicted data y_pred.",
         "any(_close(v, 0.75) for v in _numbers()) or '0.75' in _output", ("labels",)),
    Case("14 Plot Confusion matrix", WRITE, "Plot the confusion matrix between y_true and y_pred.", "_figures()",
         ("labels",)),
    Case("15 Train a model with parameter tuning", WRITE,
         "Use RandomForestClassifier to generate predictions for a data_frame customers that has target column churned "
         "by splitting it into test and train data and then performing hyperparameter tuning using GridSearchCV to "
         "output the best model.",
         "any(type(v).__name__ == 'GridSearchCV' and hasattr(v, 'best_estimator_') for v in _values())",
         ("customers",)),
    Case("16 Generate Gini Report", WRITE, "Generate a Gini report for a RandomForestClassifier model.",
         "'gini' in _output.lower() and _re.search(r'\\d\\.\\d', _output) is not None", ("customers", "model")),
    Case("17 Remove outliers", WRITE, "Remove outliers from the column spend with z_score greater than 3.",
         "any('spend' in f and len(f) == 39 and f['spend'].max() < 1000 for f in _frames())", ("customers",)),
    Case("18 Exporting Images and Graphs to PPT", WRITE, "Export an plot to a PPT file sales.pptx.",
         "_os.path.getsize('sales.pptx') > 0 if _os.path.exists('sales.pptx') else False"),
    Case("19 Apply PCA", WRITE, "Apply PCA on the data frame customers.",
         "any(hasattr(v, 'components_') and hasattr(v, 'explained_variance_ratio_') for v in _values())",
         ("customers",)),
    Case("20 Perform Z/T test", WRITE, "Perform t-test on the column spend of the dataframe customers.",
         "_re.search(r'p[-_ ]?val', _output.lower()) is not None and _re.search(r'\\d\\.\\d', _output) is not None",
         ("customers",)),
    Case("21 Perform Chi2 test", WRITE,
         "Perform chi2 test to verify which columns in data_frame customers can be used for model training.",
         "('age' in _output or 'visits' in _output) and _re.search(r'\\d\\.\\d', _output) is not None", ("customers",)),
    Case("22 Feature Importance Plot", WRITE, "Plot the feature importance for the RandomForestClassifier model.",
         "_figures()", ("customers", "model")),
    Case("23 Pre process text data", WRITE,
         "I have a data frame of text data reviews. Please help me clean and preprocess the data for further analysis.",
         "any(len(s) == 3 and s.dtype == object and all(isinstance(t, str) and t == t.lower() and '!' not in t "
         "for t in s) or (len(s) == 3 and all(isinstance(t, list) for t in s)) for s in _series())", ("reviews",)),
    Case("24 Pivot table and aggregate", WRITE,
         "Read the CSV file located at sales.csv, and provide code to create a pivot table with the desired "
         "index region, columns price, values units and aggregate function sum ",
         "any('north' in list(f.index) and _close(_np.nansum(f.to_numpy(dtype=float)), 50) for f in _frames() if f is not sales)",
         ("files",)),
    Case("25 Calculate date difference", WRITE,
         "Given a data frame orders containing two columns order_date and ship_date representing date  values, "
         "calculate the difference between the dates in terms of days.",
         "any(len(s) == 3 and [getattr(x, 'days', x) for x in s] == [3, 5, 2] for s in _series())", ("orders",)),
    Case("26 Analyze seasonal trends", WRITE,
         "Given a data frame daily consisting of time-series data and multiple columns, analyze trends,or seasonality "
         "in the specified columns date,visits.",
         "_figures() or any(type(v).__name__ == 'DecomposeResult' for v in _values())", ("daily",)),
    Case("27 Perform a referential integrity check", WRITE,
         "Given an Excel file shop.xlsx with multiple sheets, perform a referential integrity check between two "
         "specific sheets: orders and customers.",
         "'99' in _output", ("files",)),
]

# Requests of our own, in a notebook of several frames: the answer must pick
# the frame the request means and leave the others as they are.
SHOP = ("raw", "orders", "customers", "daily", "clients")
SALES_KEPT = "list(sales['units']) == [12, 7, 3, 9, 14, 5] and 'revenue' not in sales"
OWN = [
    Case("own: fill gaps per column", WRITE,
         "fill the missing values in sales_raw: units with 0 and price with the median price",
         "list(sales_raw['units']) == [12, 0, 3, 9, 0, 5] and _close(sales_raw['price'][2], 2.75) "
         "and not sales_raw[['units', 'price']].isna().any().any() and " + SALES_KEPT, SHOP),
    Case("own: clean text column", WRITE,
         "strip the spaces and lower-case the region names in sales_raw",
         "list(sales_raw['region'].dropna()) == ['north', 'east', 'west', 'north', 'east'] and " + SALES_KEPT, SHOP),
    Case("own: new column", WRITE, "add a revenue column to sales: units times price",
         "'revenue' in sales and _np.allclose(sales['revenue'], [30.0, 21.0, 12.75, 24.75, 35.0, 21.25]) "
         "and 'revenue' not in sales_raw", SHOP),
    Case("own: group means", WRITE, "mean spend of the churned and of the other customers",
         "all(_printed(v) or any(_np.isclose(s, v).any() for s in _series() if s.dtype.kind == 'f') "
         "for v in customers.groupby('churned')['spend'].mean())", SHOP),
    Case("own: the largest group", WRITE, "which region sold the most units in sales? print only its name",
         "'north' in _output and 'south' not in _output and 'west' not in _output", SHOP),
    Case("own: sort and head", WRITE, "the 3 rows of sales with the highest price, highest first",
         "any(len(f) == 3 and 'price' in f and list(f['price']) == [4.25, 4.25, 3.0] for f in _frames()) "
         "or (_output.count('4.25') == 2 and '3.0' in _output and '2.5' not in _output)", SHOP),
    Case("own: shares in percent", WRITE, "each region's share of the total units in sales, in percent",
         "any(sorted(_np.round(_np.asarray(s, dtype=float), 1)) in ([14.0, 16.0, 18.0, 52.0], [0.1, 0.2, 0.2, 0.5]) "
         "for s in _series() if len(s) == 4 and s.dtype.kind in 'fiu') or all(_printed(v) for v in (52, 18, 16, 14))", SHOP),
    Case("own: date difference column", WRITE,
         "add a column days to orders: the days between order_date and ship_date",
         "'days' in orders and [getattr(x, 'days', x) for x in orders['days']] == [3, 5, 2]", SHOP),
    Case("own: histogram", WRITE, "a histogram of the customers' spend", "_figures()", SHOP),
    Case("own: scatter plot", WRITE, "scatter plot of age against spend for the customers", "_figures()", SHOP),
    Case("own: correlation", WRITE, "the correlation between age and spend of the customers",
         "_printed(customers['age'].corr(customers['spend'])) "
         "or any(_close(v, customers['age'].corr(customers['spend'])) for v in _numbers())", SHOP),
    Case("own: drop incomplete rows", WRITE, "remove the rows of sales_raw that have a missing value",
         "any(len(f) == 3 and list(f.columns) == ['region', 'units', 'price'] and f.notna().all().all() "
         "for f in _frames()) and " + SALES_KEPT, SHOP),
    Case("own: missing values per column", WRITE, "how many values are missing in each column of sales_raw?",
         "any(list(s) == [1, 2, 1] for s in _series()) "
         "or _re.search(r'region\\s+1\\s+units\\s+2\\s+price\\s+1', _output) is not None", SHOP),
    Case("own: count with two conditions", WRITE, "how many churned customers are older than 40?",
         "_printed(int(((customers['churned'] == 1) & (customers['age'] > 40)).sum()), tol=0) "
         "or int(((customers['churned'] == 1) & (customers['age'] > 40)).sum()) in _numbers()", SHOP),
    Case("own: monthly totals", WRITE, "total visits per month in daily",
         "any(len(s) == 3 and s.dtype.kind in 'fiu' and _np.allclose(_np.asarray(s, dtype=float), "
         "daily.groupby(daily['date'].dt.month)['visits'].sum().to_numpy(dtype=float)) for s in _series()) "
         "or all(_printed(v, tol=0) for v in daily.groupby(daily['date'].dt.month)['visits'].sum())", SHOP),
    Case("own: a converted copy", WRITE, "a copy of sales named sales_cents with the price in whole cents",
         "'sales_cents' in globals() and list(sales_cents['price']) == [250, 300, 425, 275, 250, 425] "
         "and list(sales['price']) == [2.5, 3.0, 4.25, 2.75, 2.5, 4.25]", SHOP),
    Case("own: several aggregates", WRITE,
         "for each region of sales: the number of rows, the total units and the mean price",
         "any(len(f) == 4 and _has_row(f, 'north', [2, 26, 2.5]) and _has_row(f, 'east', [2, 8, 4.25]) "
         "for f in _frames())", SHOP),
    Case("own: pivot with months as columns", WRITE,
         "a table of the total amount of purchases per customer_id (rows) and month (columns)",
         "any(f.shape == (3, 3) and all(d.kind in 'fiu' for d in f.dtypes) and _close(_np.nansum(f.to_numpy(dtype=float)), 135) "
         "and _has_row(f, 10, [20, 15, 10]) "
         "for f in _frames())", SHOP),
    Case("own: join and top-N", WRITE,
         "the names of the 2 clients who spent the most in purchases, with what they spent",
         "'Cy' in _output and 'Ada' in _output and 'Bo' not in _output and _printed(50) and _printed(45)", SHOP),
    Case("own: text dates to dates", WRITE, "turn the day column of purchases into dates",
         "purchases['day'].dtype.kind == 'M' and str(purchases['day'].iloc[3])[:10] == '2024-02-15'", SHOP),
    Case("own: bar chart checked", WRITE, "a bar chart of the total units per region in sales",
         "_bars([26, 7, 8, 9])", SHOP),
]
CASES += OWN

# Requests written after the pipeline's prompt and repairs were last tuned on
# the ones above, and never used to tune them: how it does on requests it has
# not seen.
HELD_OUT = [
    Case("held-out: sorted group means", WRITE, "average price per region in sales, highest first",
         "any(list(_np.round(_np.asarray(s, dtype=float), 2)) == [4.25, 3.0, 2.75, 2.5] "
         "for s in _series() if len(s) == 4 and s.dtype.kind in 'fiu') "
         "or 0 <= _output.find('east') < _output.find('south') < _output.find('west') < _output.find('north')", SHOP),
    Case("held-out: total per joined name", WRITE, "total amount spent per client name (purchases and clients)",
         "'Ada' in _output and 'Cy' in _output and _printed(45) and _printed(40) and _printed(50)", SHOP),
    Case("held-out: monthly amounts from text dates", WRITE, "the total purchase amount of each month in purchases",
         "(_printed(55) and _printed(65) and _printed(15)) or any(sorted(_np.asarray(s, dtype=float)) == [15.0, 55.0, 65.0] "
         "for s in _series() if len(s) == 3 and s.dtype.kind in 'fiu')", SHOP),
    Case("held-out: computed total per group as a frame", WRITE,
         "a new frame with one row per region of sales and its revenue (units times price)",
         "any(f is not sales and _has_row(f, 'north', [65.0]) and _has_row(f, 'east', [34.0]) and _has_row(f, 'west', [24.75]) "
         "for f in _frames()) and " + SALES_KEPT, SHOP),
    Case("held-out: three aggregates per class", WRITE,
         "mean, min and max spend for churned and for other customers",
         "any(f.shape == (2, 3) and _np.allclose(_np.sort(f.to_numpy(dtype=float), axis=None), "
         "_np.sort(customers.groupby('churned')['spend'].agg(['mean', 'min', 'max']).to_numpy(dtype=float), axis=None)) "
         "for f in _frames()) or all(_printed(v) for v in customers.groupby('churned')['spend'].agg(['min', 'max']).to_numpy().ravel())",
         SHOP),
    Case("held-out: line over time", WRITE, "a line plot of the visits over time in daily",
         "any(len(line.get_xdata()) == 90 for n in _plt.get_fignums() for ax in _plt.figure(n).axes for line in ax.lines)",
         SHOP),
    Case("held-out: rows far above the mean", WRITE, "the customers whose spend is more than twice the mean spend",
         "any(len(f) == 1 and _close(f['spend'].iloc[0], 1000.0) for f in _frames() if 'spend' in f) "
         "or (_printed(1000) and len(_output.splitlines()) < 6)", SHOP),
    Case("held-out: a flag column", WRITE, "add a column senior to customers: True when the age is 60 or more",
         "'senior' in customers and list(customers['senior'].astype(bool)) == list(customers['age'] >= 60)", SHOP),
    Case("held-out: a share in percent", WRITE, "what percentage of the customers churned?",
         "_printed(25)", SHOP),
]
CASES += HELD_OUT

# A second set, written after the faults mended without the model were added,
# and never used to change the pipeline either.
_WEEKDAY_MEANS = "daily.groupby(daily['date'].dt.dayofweek)['visits'].mean()"
HELD_OUT_2 = [
    Case("held-out 2: purchases per customer", WRITE, "how many purchases each customer made, from purchases, most first",
         "any(list(s) == [3, 2, 1] for s in _series() if len(s) == 3) "
         "or _re.search(r'10\\D+3\\b[\\s\\S]*11\\D+2\\b[\\s\\S]*12\\D+1\\b', _output) is not None", SHOP),
    Case("held-out 2: medians per class", WRITE, "the median age of churned and of other customers",
         "all(_printed(v) for v in customers.groupby('churned')['age'].median()) or any(len(s) == 2 and _np.allclose("
         "sorted(_np.asarray(s, dtype=float)), sorted(customers.groupby('churned')['age'].median())) for s in _series())",
         SHOP),
    Case("held-out 2: clean text of the frame named", WRITE,
         "strip the spaces from the region names of sales_raw and make them lower case",
         "list(sales_raw['region'].fillna('?')) == ['north', '?', 'east', 'west', 'north', 'east'] "
         "and list(sales['region']) == ['north', 'south', 'east', 'west', 'north', 'east']", SHOP),
    Case("held-out 2: drop rows with a gap", WRITE, "drop the rows of sales_raw where units is missing",
         "len(sales_raw) == 4 and bool(sales_raw['units'].notna().all()) and len(sales) == 6", SHOP),
    Case("held-out 2: means per weekday", WRITE, "the average visits per day of the week in daily",
         "any(len(s) == 7 and s.dtype.kind in 'fiu' and _np.allclose(sorted(_np.asarray(s, dtype=float)), sorted("
         + _WEEKDAY_MEANS + ")) for s in _series()) or all(_printed(v) for v in " + _WEEKDAY_MEANS + ")", SHOP),
    Case("held-out 2: a histogram", WRITE, "a histogram of the spend of customers",
         "any(len(ax.patches) >= 5 and round(sum(p.get_height() for p in ax.patches)) == 40 "
         "for n in _plt.get_fignums() for ax in _plt.figure(n).axes)", SHOP),
    Case("held-out 2: a column from a join", WRITE,
         "add a column name to purchases with the name of each purchase's client",
         "'name' in purchases and list(purchases['name']) == ['Ada', 'Bo', 'Ada', 'Cy', 'Bo', 'Ada']", SHOP),
    Case("held-out 2: a correlation", WRITE, "the correlation between age and spend in customers",
         "_printed(customers['age'].corr(customers['spend'])) "
         "or any(_close(v, customers['age'].corr(customers['spend']), 1e-3) for v in _numbers())", SHOP),
    Case("held-out 2: days between two dates", WRITE, "how many days each order of orders took to ship",
         "any(len(s) == 3 and list(s.dt.days if s.dtype.kind == 'm' else s) == [3, 5, 2] for s in _series()) "
         "or _re.search(r'3 days[\\s\\S]*5 days[\\s\\S]*2 days|0\\s+3\\n1\\s+5\\n2\\s+2\\b', _output) is not None",
         SHOP),
]
CASES += HELD_OUT_2

# A third set, written after the checks of columns, periods and products were
# added and before any answer to it was seen.
_CHURNED_ACTIVE = "customers[(customers['churned'] == 1) & (customers['visits'] > 10)]"
HELD_OUT_3 = [
    Case("held-out 3: mean per key, sorted", WRITE,
         "the average purchase amount of each customer_id in purchases, highest first",
         "any(list(_np.round(_np.asarray(s, dtype=float), 2)) == [50.0, 20.0, 15.0] for s in _series() "
         "if len(s) == 3 and s.dtype.kind in 'fiu') "
         "or 0 <= _output.find('12') < _output.find('11') < _output.find('10')", SHOP),
    Case("held-out 3: bar chart of means", WRITE, "a bar chart of the mean price per region in sales",
         "_bars([2.5, 3.0, 4.25, 2.75])", SHOP),
    Case("held-out 3: line per month", WRITE, "a line plot of the total visits per month in daily",
         "any(len(line.get_xdata()) == 3 and sorted(_np.asarray(line.get_ydata(), dtype=float)) == sorted("
         "daily.groupby(daily['date'].dt.month)['visits'].sum().astype(float)) "
         "for n in _plt.get_fignums() for ax in _plt.figure(n).axes for line in ax.lines)", SHOP),
    Case("held-out 3: day names", WRITE, "add a column weekday to orders with the day name of each order_date",
         "'weekday' in orders and [str(v)[:3].lower() for v in orders['weekday']] == ['fri', 'sat', 'fri'] "
         "or list(orders.get('weekday', [])) == [4, 5, 4]", SHOP),
    Case("held-out 3: shares by joined name", WRITE,
         "each client's share of the total purchase amount, in percent, by client name",
         "'Ada' in _output and 'Cy' in _output and _printed(33.33, 0.001) and _printed(37.04, 0.001) "
         "and _printed(29.63, 0.001)", SHOP),
    Case("held-out 3: two conditions", WRITE, "the churned customers who visited more than 10 times",
         "any(len(f) == len(" + _CHURNED_ACTIVE + ") and set(f.index) == set(" + _CHURNED_ACTIVE + ".index) "
         "for f in _frames() if f is not customers) or (len(" + _CHURNED_ACTIVE + ") > 0 and all("
         "str(i) in _output for i in " + _CHURNED_ACTIVE + ".index))", SHOP),
    Case("held-out 3: gaps filled with the median", WRITE,
         "replace the missing prices of sales_raw with the median price",
         "bool(sales_raw['price'].notna().all()) and _close(sales_raw['price'].iloc[2], 2.75) "
         "and list(sales['price']) == [2.5, 3.0, 4.25, 2.75, 2.5, 4.25]", SHOP),
    Case("held-out 3: two totals per group", WRITE,
         "the total units and the revenue (units times price) of each region in sales",
         "any(len(f) == 4 and _has_row(f, 'north', [26, 65]) and _has_row(f, 'east', [8, 34]) for f in _frames()) "
         "or (_printed(65) and _printed(34) and _printed(26) and _printed(24.75))", SHOP),
    Case("held-out 3: largest per month", WRITE, "the largest purchase amount in each month, from purchases",
         "any(list(_np.asarray(s, dtype=float)) == [35.0, 50.0, 10.0] for s in _series() "
         "if len(s) == 3 and s.dtype.kind in 'fiu') "
         "or 0 <= _output.find('35') < _output.find('50') < _output.find('10')", SHOP),
]
CASES += HELD_OUT_3

# A fourth set, written after the checks of counts, new column names, keys
# and file reads were added and before any answer to it was seen.
HELD_OUT_4 = [
    Case("held-out 4: count per joined name", WRITE, "how many purchases each client made, by client name",
         "any(sorted(_np.asarray(s, dtype=float)) == [1.0, 2.0, 3.0] and {str(i) for i in s.index} == {'Ada', 'Bo', 'Cy'} "
         "for s in _series() if len(s) == 3 and s.dtype.kind in 'fiu') or all(_re.search(n + r'\\D{0,20}' + v + r'\\b', _output) for n, v in "
         "(('Ada', '3'), ('Bo', '2'), ('Cy', '1')))", SHOP),
    Case("held-out 4: bar chart per month", WRITE, "a bar chart of the total purchase amount per month",
         "_bars([55.0, 65.0, 15.0])", SHOP),
    Case("held-out 4: the second computed total", WRITE,
         "the region of sales with the second highest revenue (units times price)",
         "'east' in _output and not any(r in _output for r in ('north', 'south', 'west'))", SHOP),
    Case("held-out 4: a column renamed", WRITE, "rename the column units of sales_raw to quantity",
         "'quantity' in sales_raw and 'units' not in sales_raw and " + SALES_KEPT, SHOP),
    Case("held-out 4: a share of rows", WRITE, "the percentage of customers who churned",
         "_printed(25.0) or any(_close(v, 25.0) or _close(v, 0.25) for v in _numbers())", SHOP),
    Case("held-out 4: top days", WRITE, "the 2 days of daily with the most visits",
         "any(len(f) == 2 and sorted(f['visits']) == [203, 209] for f in _frames() if 'visits' in f) "
         "or ('2024-03-30' in _output and '2024-03-24' in _output and '2024-03-23' not in _output)", SHOP),
    Case("held-out 4: scatter plot", WRITE, "a scatter plot of units against price in sales",
         "any(len(c.get_offsets()) == 6 for n in _plt.get_fignums() for ax in _plt.figure(n).axes "
         "for c in ax.collections) or any(len(line.get_xdata()) == 6 and line.get_linestyle() in ('None', '') "
         "for n in _plt.get_fignums() for ax in _plt.figure(n).axes for line in ax.lines)", SHOP),
    Case("held-out 4: mean per joined name", WRITE, "the mean purchase amount per client name",
         "all(_re.search(n + r'\\D{0,20}' + v + r'(\\.0+)?\\b', _output) for n, v in "
         "(('Ada', '15'), ('Bo', '20'), ('Cy', '50')))", SHOP),
    Case("held-out 4: text dates converted", WRITE, "convert the day column of purchases to dates",
         "purchases['day'].dtype.kind == 'M' and str(purchases['day'].iloc[0])[:10] == '2024-01-03'", SHOP),
]
CASES += HELD_OUT_4

# A fifth set, written after two of the fourth set's requests had been used
# to mend joins, and before any answer to it was seen.
HELD_OUT_5 = [
    Case("held-out 5: top rows by a column", WRITE, "the three customers with the highest spend",
         "any(len(f) == 3 and sorted(f['spend']) == [121.58, 130.01, 1000.0] for f in _frames() if 'spend' in f) "
         "or all(v in _output for v in ('1000', '130.01', '121.58'))", SHOP),
    Case("held-out 5: means per group", WRITE, "the mean units per region in sales",
         "any(sorted(_np.asarray(s, dtype=float)) == [4.0, 7.0, 9.0, 13.0] for s in _series() "
         "if len(s) == 4 and s.dtype.kind in 'fiu') "
         "or _re.search(r'east\\s+4(\\.0+)?\\s+north\\s+13(\\.0+)?\\s+south\\s+7(\\.0+)?\\s+west\\s+9', _output) "
         "is not None", SHOP),
    Case("held-out 5: rows by a date difference", WRITE,
         "the orders that shipped more than 3 days after they were ordered",
         "any(list(f.get('order_id', [])) == [2] for f in _frames() if f is not orders) "
         "or (_re.search(r'\\b2024-02-10\\b', _output) is not None and '2024-01-05' not in _output)", SHOP),
    Case("held-out 5: pie chart", WRITE, "a pie chart of the total purchase amount per client name",
         "any(len(ax.patches) == 3 and ax.texts and {t.get_text() for t in ax.texts} >= {'Ada', 'Bo', 'Cy'} "
         "for n in _plt.get_fignums() for ax in _plt.figure(n).axes)", SHOP),
    Case("held-out 5: a count under a threshold", WRITE, "on how many days of daily were there more than 150 visits?",
         "_printed(45, tol=0) or 45 in _numbers()", SHOP),
    Case("held-out 5: a column dropped", WRITE, "drop the column price from sales_raw",
         "list(sales_raw.columns) == ['region', 'units'] and 'price' in sales", SHOP),
    Case("held-out 5: a new frame of monthly totals", WRITE,
         "a new frame monthly with the total visits of daily per month",
         "'monthly' in globals() and isinstance(monthly, (_pd.DataFrame, _pd.Series)) and len(monthly) == 3 "
         "and sorted(_np.asarray(monthly if isinstance(monthly, _pd.Series) else monthly.select_dtypes('number'), "
         "dtype=float).ravel()) == [3725.0, 4365.0, 5415.0]", SHOP),
    Case("held-out 5: rows without a match", WRITE, "the clients who have no order in orders",
         "'Cy' in _output and 'Ada' not in _output and 'Bo' not in _output", SHOP),
    Case("held-out 5: gaps of text filled", WRITE, "fill the missing regions of sales_raw with 'unknown'",
         "sales_raw['region'][1] == 'unknown' and sales_raw['region'].notna().all() "
         "and int(sales_raw['units'].isna().sum()) == 2 and " + SALES_KEPT, SHOP),
]
CASES += HELD_OUT_5

# A sixth set, written and committed before the answer path's next round of
# changes and before any answer to it was seen: measure on it only after that
# round. Besides code requests it holds requests that name a column or a
# frame the notebook does not have (the answer must say what is missing and
# what there is, never compute made-up data), explanations with one
# checkable fact each, and loops to optimise (the same result, no loop left).
OPTIMIZE = "notebook_aide.optimize_code(_request, globals(), jupyter_mode=False)"
EXPLAIN = "notebook_aide.generate_markdown(_request, globals(), jupyter_mode=False)"
_SAYS_MISSING = "_re.search(r'\\b(no|not|missing|doesn.t|does not|isn.t|is not|without|cannot|can.t)\\b', _answer.lower())"
_NO_LOOP = r"_re.search(r'^\s*for\s', _answer, _re.M) is None"
HELD_OUT_6 = [
    Case("held-out 6: the smallest group", WRITE, "the region with the fewest units sold in sales",
         "('south' in _output and not any(r in _output for r in ('north', 'east', 'west'))) "
         "or 'south' in [v for v in _values() if isinstance(v, str)]"),
    Case("held-out 6: shares in percent", WRITE, "each region's share of all units sold in sales, in percent",
         "any(sorted(round(float(x), 2) for x in s) in ([14.0, 16.0, 18.0, 52.0], [0.14, 0.16, 0.18, 0.52]) "
         "for s in _series() if len(s) == 4 and s.dtype.kind in 'fiu') or (_printed(52) and _printed(14) and _printed(16) and _printed(18))"),
    Case("held-out 6: horizontal bars", WRITE, "a horizontal bar chart of the total purchase amount per client name",
         "_bars([45.0, 40.0, 50.0])", SHOP),
    Case("held-out 6: a running total", WRITE, "add a column total_so_far to daily with the cumulative visits",
         "'total_so_far' in daily and float(daily['total_so_far'].iloc[-1]) == float(daily['visits'].sum()) "
         "and float(daily['total_so_far'].iloc[0]) == float(daily['visits'].iloc[0])", SHOP),
    Case("held-out 6: distinct values after cleaning", WRITE,
         "how many distinct regions are in sales_raw once spaces are trimmed and case is ignored?",
         "3 in _numbers() or (_output.strip() != '' and _re.search(r'(^|\D)3(\D|$)', _output.strip().splitlines()[-1]) "
         "is not None)", SHOP),
    Case("held-out 6: rows with a match, and a name", WRITE,
         "the orders of customers who are in clients, with each client's name",
         "'Ada' in _output and 'Bo' in _output and 'Cy' not in _output and '99' not in _output", SHOP),
    Case("held-out 6: a median of a subset", WRITE, "the median spend of customers younger than 30",
         "_printed(_MEDIAN_YOUNG) or any(_close(v, _MEDIAN_YOUNG) for v in _numbers())", SHOP + ("young",)),
    Case("held-out 6: gaps per column in percent", WRITE, "the percentage of missing values in each column of sales_raw",
         "any(sorted(round(float(x), 2) for x in s) in ([16.67, 16.67, 33.33], [0.17, 0.17, 0.33]) "
         "for s in _series() if len(s) == 3 and s.dtype.kind in 'fiu') or (_printed(33.33) and _printed(16.67))", SHOP),
    Case("held-out 6: first date per name", WRITE, "the first purchase day of each client, by client name",
         "all(_re.search(n + r'\D{0,20}' + d, _output) for n, d in "
         "(('Ada', '2024-01-03'), ('Bo', '2024-01-20'), ('Cy', '2024-02-15')))", SHOP),
    Case("held-out 6: rows in a range", WRITE, "the rows of sales with between 5 and 10 units",
         "'south' in _output and 'west' in _output and 'north' not in _output and _output.count('east') == 1"),
    Case("held-out 6: a missing column", WRITE, "the total profit per region in sales",
         "'profit' in _answer.lower() and " + _SAYS_MISSING + " is not None and ('units' in _answer or 'price' in _answer) "
         "and not _invents('profit')",
         runs=False),
    Case("held-out 6: missing columns of another frame", WRITE, "the average rating per product in reviews",
         "'rating' in _answer.lower() and " + _SAYS_MISSING + " is not None and 'text' in _answer and not _invents('rating')",
         SHOP + ("reviews",), runs=False),
    Case("held-out 6: a missing frame", WRITE, "a line plot of the monthly revenue in invoices",
         "'invoices' in _answer and " + _SAYS_MISSING + " is not None and 'sales' in _answer "
         "and not _invents('invoices')", runs=False),
    Case("held-out 6: explained: the sort direction", EXPLAIN, 'sales.sort_values("price", ascending=False).head(2)',
         "_re.search(r'descending|highest|largest|most expensive|high(est)? to low', _answer.lower()) is not None "
         "and _re.search(r'ascending order|lowest first|low(est)? to high|smallest first|cheapest first', _answer.lower()) "
         "is None", runs=False),
    Case("held-out 6: explained: changed in place", EXPLAIN, 'sales.drop(columns="price", inplace=True)',
         "'price' in _answer and _re.search(r'in[- ]place|original|itself|directly', _answer.lower()) is not None "
         "and _re.search(r'remov|drop|delet', _answer.lower()) is not None", runs=False),
    Case("held-out 6: explained: a filter, then a mean per group", EXPLAIN,
         'sales[sales["units"] > 8].groupby("region")["price"].mean()',
         "'8' in _answer and 'region' in _answer and _re.search(r'mean|average', _answer.lower()) is not None "
         "and _re.search(r'more than|greater than|above|over|>\s*8|exceed', _answer.lower()) is not None", runs=False),
    Case("held-out 6: optimised: totals in a dict", OPTIMIZE,
         "totals = {}\nfor r, u in zip(sales['region'], sales['units']):\n    totals[r] = totals.get(r, 0) + u",
         "{k: float(v) for k, v in dict(globals().get('totals', {})).items()} == "
         "{'north': 26.0, 'south': 7.0, 'east': 8.0, 'west': 9.0} and " + _NO_LOOP),
    Case("held-out 6: optimised: labels by a threshold", OPTIMIZE,
         'labels = []\nfor p in sales["price"]:\n    if p > 3:\n        labels.append("high")\n    else:\n'
         '        labels.append("low")',
         "list(globals().get('labels', [])) == ['low', 'low', 'high', 'low', 'low', 'high'] and " + _NO_LOOP),
]
EXTRA["young"] = "_MEDIAN_YOUNG = float(customers.loc[customers['age'] < 30, 'spend'].median())\n"
CASES += HELD_OUT_6


class Kernel:
    """A kernel run from ``python`` with the demo's environment, driven
    through jupyter_client."""

    def __init__(self, python: str, env: dict, cwd: Path):
        from jupyter_client import KernelManager

        self.manager = KernelManager(kernel_cmd=[python, "-m", "ipykernel_launcher", "-f", "{connection_file}"])
        self.manager.start_kernel(env=env, cwd=str(cwd))
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=60)

    def run(self, code: str, timeout: float = 300) -> dict:
        """Outcome of one cell: its text output (streams, results, displays)
        and its error, if any."""
        msg_id = self.client.execute(code, store_history=False, allow_stdin=False)
        output, error = [], None
        deadline = time.monotonic() + timeout
        while True:
            try:
                msg = self.client.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self.manager.interrupt_kernel()
                return {"output": "".join(output), "error": "timed out after %d s" % timeout}
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "stream":
                output.append(content["text"])
            elif kind in ("execute_result", "display_data"):
                output.append(content["data"].get("text/plain", "") + "\n")
            elif kind == "error":
                error = "%s: %s" % (content["ename"], content["evalue"])
            elif kind == "status" and content["execution_state"] == "idle":
                return {"output": "".join(output), "error": error}

    def value(self, expr: str):
        result = self.run("print(__import__('json').dumps(%s))" % expr)
        if result["error"]:
            raise RuntimeError("%s: %s" % (expr, result["error"]))
        return json.loads(result["output"].strip().splitlines()[-1])

    def stop(self):
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


def private_package_site(folder: Path, python: str) -> Path:
    """A copy of the installed package, so that the benchmark's login goes
    into a credential file of its own."""
    where = subprocess.run(
        [python, "-c", "import corvane, os; print(os.path.dirname(corvane.__file__))"],
        capture_output=True, text=True, check=True, cwd="/",
    ).stdout.strip()
    site = folder / "site"
    shutil.rmtree(site, ignore_errors=True)
    shutil.copytree(where, site / "corvane", ignore=shutil.ignore_patterns("secret.json", "__pycache__"))
    return site


def run_case(kernel: Kernel, case: Case) -> dict:
    kernel.run("%reset -f")
    kernel.run("import os; os.chdir(%r)" % str(WORK / "files"))
    ready = kernel.run(HELPERS + case.setup + "from corvane.velmora_gpt_sdk import notebook_aide\n")
    if ready["error"]:
        raise RuntimeError("set-up of %s: %s" % (case.name, ready["error"]))
    bound = kernel.run("_plt.close('all')\n_request = %r" % case.request)
    if bound["error"]:
        raise RuntimeError("set-up of %s: %s" % (case.name, bound["error"]))
    started = time.monotonic()
    asked = kernel.run("_answer = %s\n" % case.call if "debug_mode" not in case.call else case.call)
    seconds = time.monotonic() - started
    if asked["error"]:
        return {"name": case.name, "seconds": seconds, "answer": None, "ran": False, "did": False, "error": asked["error"]}
    if "debug_mode" in case.call:
        answer = asked["output"].split("You can try this:\n", 1)[-1].lstrip(" ")
        kernel.run("_answer = %r" % answer)
    else:
        answer = kernel.value("_answer")
    kernel.run("del _request")  # out of the way of the checks
    ran, error, output = None, None, ""
    if case.runs:
        outcome = kernel.run(answer)
        ran, error, output = outcome["error"] is None, outcome["error"], outcome["output"]
    kernel.run("_output = %r" % output)
    try:
        did = bool(kernel.value("bool(%s)" % case.check)) and ran is not False
    except RuntimeError as failure:
        did, error = False, error or str(failure)
    return {"name": case.name, "seconds": round(seconds, 2), "answer": answer, "ran": ran, "did": did,
            "error": error, "output": output[-2000:]}


class ServedModel:
    """The model file behind llama-cpp-python's OpenAI-compatible server, on
    loopback, and the pipeline over it."""

    def __init__(self, path: Path, log: Path):
        import openai

        self.port = free_port()
        self._log = open(log, "wb")
        self.server = subprocess.Popen(
            [sys.executable, "-m", "llama_cpp.server", "--model", str(path), "--model_alias", "coder",
             "--host", "127.0.0.1", "--port", str(self.port), "--n_ctx", str(DEFAULT_CONTEXT_TOKENS),
             "--n_threads", str(default_threads())],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        wait_for(self._ready, 300, "the OpenAI-compatible server", alive=lambda: self.server.poll() is None)
        self.engine = OpenAIEngine("coder", openai.OpenAI(base_url="http://127.0.0.1:%d/v1" % self.port,
                                                          api_key="local"))

    def _ready(self) -> bool:
        import urllib.request

        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/v1/models" % self.port, timeout=2) as response:
                return response.status == 200
        except OSError:
            return False

    def close(self) -> None:
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self._log.close()


def main(argv=None) -> int:
    global WORK
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default=DEFAULT_MODEL)
    parser.add_argument("--model-dir", default=str(REPO / "build" / "demo" / "tenant" / "models"))
    parser.add_argument("--only", nargs="*", type=int, help="case numbers (0-based, in table order)")
    parser.add_argument("--named", default=None, metavar="PREFIX",
                        help='only the cases whose names start with PREFIX (a set: "held-out 6")')
    parser.add_argument("--work-dir", default=str(WORK), help="scratch folder (default %(default)s)")
    parser.add_argument("--quick", action="store_true", help="answers of at most 24 tokens: shows that it works")
    parser.add_argument("--engine", choices=("local", "openai"), default="local",
                        help="the model in the service's process, or behind an OpenAI-compatible server")
    args = parser.parse_args(argv)

    WORK = Path(args.work_dir).resolve()
    entry = model_entry(args.model)
    path = fetch_model(entry, args.model_dir)
    cores = len(os.sched_getaffinity(0))
    WORK.mkdir(parents=True, exist_ok=True)
    (WORK / "files").mkdir(exist_ok=True)
    started = time.monotonic()
    served = None
    if args.engine == "openai":
        served = ServedModel(path, WORK / "openai-server.log")
        engine = served.engine
        if args.quick:
            engine.max_answer_tokens = dict.fromkeys(MAX_ANSWER_TOKENS, 24)
    else:
        engine = LocalEngine(path, entry, max_answer_tokens=dict.fromkeys(MAX_ANSWER_TOKENS, 24) if args.quick else None)
    load_seconds = time.monotonic() - started
    suffix = ("-openai" if served else "") + ("-only" if args.only or args.named else "")
    cases = [CASES[i] for i in args.only] if args.only else CASES
    if args.named:
        cases = [case for case in cases if case.name.startswith(args.named)]
        if not cases:
            parser.error("no case is named %r..." % args.named)
    results = []
    RESULTS.mkdir(parents=True, exist_ok=True)
    partial = RESULTS / ("quality-%s-%dcores%s.partial.json" % (entry.name, cores, suffix))
    with TenantService(users={launcher.DEMO_USER: launcher.DEMO_PASSWORD}, state_dir=str(WORK / "tenant")) as service:
        service.engine = engine
        site = private_package_site(WORK, sys.executable)
        env = clean_environment()
        env.update(kernel_environment(service.port, service.ca_pem_path, WORK / "keyring.json", package_site=site))
        env["MPLBACKEND"] = "Agg"
        launcher.store_demo_login(env)
        kernel = Kernel(sys.executable, env, WORK / "files")
        try:
            for case in cases:
                result = run_case(kernel, case)
                # What the engine was asked (the notebook's description and
                # the request; no values): checks can be replayed on it.
                asked = [r for r in list(service.requests) if r.path.endswith("/get-completion")]
                result["query"] = asked[-1].json().get("query") if asked else None
                results.append(result)
                partial.write_text(json.dumps(results, indent=1))
                print("%-45s %6.1f s  runs: %-5s does what was asked: %-5s %s" % (
                    result["name"], result["seconds"], {None: "-", True: "yes", False: "no"}[result["ran"]],
                    "yes" if result["did"] else "no", (result["error"] or "")[:60]), flush=True)
        finally:
            kernel.stop()
            if served is not None:
                served.close()
    if served is None:
        engine.close()

    code = [r for r in results if r["ran"] is not None]
    summary = {
        "model": entry.name, "engine": args.engine, "cores": cores, "load_seconds": round(load_seconds, 1),
        "answers": len(results),
        "code_answers": len(code), "ran": sum(r["ran"] for r in code),
        "did": sum(r["did"] for r in results),
        "seconds_median": sorted(r["seconds"] for r in results)[len(results) // 2],
        "seconds_mean": round(sum(r["seconds"] for r in results) / len(results), 1),
        "seconds_max": max(r["seconds"] for r in results),
    }
    print("\n%(model)s (%(engine)s) on %(cores)d cores: %(ran)d of %(code_answers)d code answers run, %(did)d of %(answers)d "
          "do what was asked; seconds per answer: median %(seconds_median).1f, mean %(seconds_mean).1f, "
          "max %(seconds_max).1f (model checked and loaded in %(load_seconds).1f s)" % summary)
    RESULTS.mkdir(parents=True, exist_ok=True)
    out = RESULTS / ("quality-%s-%dcores%s.json" % (entry.name, cores, suffix))
    out.write_text(json.dumps({"summary": summary, "results": results}, indent=1))
    print("every answer: %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
