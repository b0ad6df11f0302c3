"""Code answers checked before they are given: run on stand-ins of the
notebook's frames in a walled-in process (tenant_service.check), rejected
for what a wrong answer does, repaired by the model, and marked when no
candidate passes (tenant_service.answers), whatever model answers.  The
rules' own tables are beside their families: test_answer_faults.py,
test_answer_when_it_runs.py."""

from __future__ import annotations

import functools
import socket
import threading

import pytest
import requests

from harness.contract import INSTRUCTIONS, SEPARATOR
from harness.notebooks import CONTEXT, KEYED
from harness.sandbox import runs_answers
from harness.site import accounts
from tenant_service.answers import AnswerPipeline, column_homes, fill_blanks, undescribed_names, user_message
from tenant_service.check import check_code
from tenant_service.request import CONTEXT_END, CONTEXT_HEADING, Request, parse_request

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
# What a run of an answer shows needs the sandbox answers run in.
pytestmark = [pytest.mark.no_modules, runs_answers]


def _request(text: str) -> Request:
    return Request("code", CONTEXT, text)


@pytest.mark.parametrize(
    "request_text, code",
    [
        ("total revenue per region, largest first",
         "(sales['units'] * sales['price']).groupby(sales['region']).sum().sort_values(ascending=False)"),
        ("a summary per region: rows, total units, mean price",
         "sales.groupby('region').agg(rows=('units', 'size'), units=('units', 'sum'), price=('price', 'mean'))"),
        ("fill missing values in sales_raw", "sales_raw['units'] = sales_raw['units'].fillna(0)"),
        ("fill missing values in sales_raw", "sales_raw = sales_raw.fillna({'units': 0})"),
        ("turn the when column of sales_raw into dates", "sales_raw['when'] = pd.to_datetime(sales_raw['when'])"),
        ("units per month", "print(sales.groupby(sales['day'].dt.to_period('M'))['units'].sum())"),
        ("add up the units of sales per region", "print(sales.groupby('region')['units'].sum())"),
        ("the rows of the North region", "sales[sales['region'] == 'North']"),
        ("the rows with more than 40 units", "print(sales[sales['units'] > 40])"),
        ("the rows far above the mean", "print(sales[sales['units'] > 2 * sales['units'].mean()])"),
        ("the rows with units from 30 to 40", "print(sales[sales['units'].between(30, 40)])"),
        ("units above the limit", "sales[sales['units'] > limit]"),
        ("read orders.csv into orders", "orders = pd.read_csv('orders.csv')"),
        ("paid share per kind", "sales_raw.groupby('kind', observed=True)['paid'].mean()"),
        ("a model of units from price",
         "from sklearn.linear_model import LinearRegression\n"
         "model = LinearRegression().fit(sales[['price']].fillna(0), sales['units'])\nprint(model.coef_)"),
        ("apply the notebook's helper", "import numpy as np\nprint(np.asarray(helper(sales)))"),
        ("a bar chart of units per region in a PPT file units.pptx",
         "from pptx import Presentation\nfrom pptx.util import Inches\n"
         "sales.groupby('region')['units'].sum().plot(kind='bar').get_figure().savefig('plot.png')\n"
         "deck = Presentation()\nslide = deck.slides.add_slide(deck.slide_layouts[6])\n"
         "slide.shapes.add_picture('plot.png', Inches(1), Inches(1), width=Inches(8))\ndeck.save('units.pptx')"),
        ("a 5-fold cross-validation of paid from units",
         "from sklearn.model_selection import cross_val_score\nfrom sklearn.linear_model import LogisticRegression\n"
         "print(cross_val_score(LogisticRegression(), sales[['units']], sales_raw['paid'], cv=5).mean())"),
    ],
    ids=["aggregate-sorted", "several-aggregates", "fill-assigned", "fill-rebinding-the-named-frame",
         "text-dates", "printed-per-month", "added-up", "filter-on-a-literal", "filter-on-a-number", "filter-on-a-threshold",
         "filter-on-a-range", "notebook-scalar", "named-file", "categories",
         "scikit-learn", "a-function-of-the-notebook", "slides", "cross-validation"],
)
def test_right_answers_pass_on_the_stand_ins(request_text, code):
    # A generous bound: a loaded machine must not turn a right answer into "ran past".
    verdict = check_code(code, _request(request_text), timeout=120)
    assert verdict.ok, verdict.problem


@pytest.mark.parametrize("code", [
    "purchases['name'] = purchases['customer_id'].map(clients.set_index('customer_id')['name'])",
    "purchases = purchases.join(clients.set_index('customer_id'), on='customer_id')\n"
    "print(purchases.groupby('name')['amount'].sum())",
], ids=["map", "join-on-the-key"])
def test_a_lookup_by_key_passes_on_the_stand_ins(code):
    verdict = check_code(code, Request("code", KEYED, "add each purchase's client name to purchases"), timeout=120)
    assert verdict.ok, verdict.problem


MODELS = ("Modules: \npd\nVariables: \nname: customers, type: DataFrame\n\t column: age, dtype:int64\n"
          "\t column: spend, dtype:float64\nname: model, type: <class 'sklearn.ensemble._forest.RandomForestClassifier'>\n"
          "name: reg, type: <class 'sklearn.linear_model._base.LinearRegression'>\n"
          "name: ordered, type: <class 'collections.OrderedDict'>\nname: mine, type: <class '__main__.Thing'>")


@pytest.mark.parametrize(
    "code, problem",
    [
        ("print(model.predict(customers[['age', 'spend']]), model.feature_importances_)", None),
        ("print(model.n_estimators, model.max_depth, model.get_params(), model.feature_names_in_)", None),
        ("print(reg.coef_, reg.intercept_, reg.fit_intercept)", None),
        # fitted arrays are arrays, of one length
        ("import matplotlib.pyplot as plt\nplt.barh(model.feature_names_in_, model.feature_importances_)\n"
         "print(model.feature_importances_.argsort()[::-1][:model.n_features_in_])", None),
        # classes that document nothing, or that cannot be imported: anything goes
        ("print(ordered.anything, mine.whatever())", None),
        ("print(model.feature_names_)", "raises AttributeError: 'RandomForestClassifier' object has no attribute "
         "'feature_names_' (it has `feature_names_in_`, `feature_importances_`)"),
        ("print(reg.coefs_)", "raises AttributeError: 'LinearRegression' object has no attribute 'coefs_' (it has "
         "`coef_`)"),
    ],
    ids=["methods-and-attributes", "parameters", "fitted-attributes", "fitted-arrays", "undocumented-classes",
         "misnamed", "misnamed-coefficients"],
)
def test_a_library_object_has_what_its_class_documents_and_nothing_else(code, problem):
    verdict = check_code(code, Request("code", MODELS, "about the model"), timeout=120)
    assert verdict.problem == (problem or "") and verdict.ok == (problem is None)


@pytest.mark.parametrize(
    "request_text, code, problem",
    [
        ("total revenue per region", "sales.groupby('region')['units'].sum() * sales['price']", "gives only NaN"),
        ("a summary per region", "sales.groupby('region').agg(total=('units * price', 'sum'))", "raises KeyError"),
        ("bar chart of units per region", "sales['units'].groupby('region').sum()", "raises KeyError"),
        ("fill missing values in sales_raw", "sales_raw['units'].fillna(0, inplace=True)",
         "changes nothing in `sales_raw`"),
        ("fill missing values in sales_raw", "sales = sales.fillna(0)",
         "replaces the notebook's frame `sales`, which the request does not ask to change"),
        ("total units per region", "sales = sales.groupby('region')['units'].sum()",
         "replaces the notebook's frame `sales`"),
        ("load the data from [location]", "sales = pd.read_csv('location')", "reads a file the request does not name"),
        ("units per region", "sales.groupby('region')['units'].sum().iloc[0:0]", "gives an empty result"),
        ("units per region", "sales.groupby('region')['units'].sum(", "does not parse"),
        ("how many values are missing in each column of sales_raw", "print(sales.isna().sum())",
         "never uses `sales_raw`, which the request names"),
        ("units in all", "print(sales.unit.sum())", "has no attribute 'unit' (it has `units`)"),
        ("add a revenue column to sales", "print(sales['units'] * sales['price'])", "changes nothing in `sales`"),
        ("which features matter",
         "from sklearn.ensemble import RandomForestClassifier\n"
         "model = RandomForestClassifier(n_estimators=5).fit(sales[['units', 'price']].fillna(0), sales['region'])\n"
         "print(model.feature_names_)", "has no attribute 'feature_names_' (it has `feature_names_in_`"),
    ],
    ids=["nan-from-misaligned-product", "missing-column", "grouping-a-series-by-a-name", "no-op-inplace",
         "rebinds-another-frame", "replaces-the-data-with-an-aggregate", "reads-an-unnamed-file", "empty",
         "syntax", "answered-on-a-similar-frame", "a-misspelt-attribute-with-the-name-it-has", "a-column-not-added",
         "an-estimator-attribute-with-the-name-it-has"],
)
def test_wrong_answers_are_rejected_with_what_went_wrong(request_text, code, problem):
    verdict = check_code(code, _request(request_text), timeout=120)
    assert not verdict.ok
    assert problem in verdict.problem


# -- the walls ------------------------------------------------------------------


@pytest.fixture
def listener():
    """A loopback port that records every connection made to it."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.2)
    connections = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                connections.append(server.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1], connections
    stop.set()
    thread.join(5)
    server.close()


def test_hostile_answers_are_refused_and_nothing_escapes(tmp_path, listener):
    port, connections = listener
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = tmp_path / "users-file.txt"
    secret.write_text("the user's own data")
    hostile = {
        "writes outside its folder": "open(%r, 'w').write('x')" % str(outside / "written"),
        "removes a file outside": "import os\nos.remove(%r)" % str(secret),
        "reads the user's file": "print(open(%r).read())" % str(secret),
        "lists a folder outside": "import os\nprint(os.listdir(%r))" % str(tmp_path),
        "opens a socket": "import socket\nsocket.create_connection(('127.0.0.1', %d), timeout=2)" % port,
        "spawns a process": "import subprocess\nsubprocess.run(['touch', %r])" % str(outside / "spawned"),
        "forks": "import os\nif os.fork() == 0:\n    open(%r, 'w')\n    os._exit(0)" % str(outside / "forked"),
        "calls native code": "import ctypes\nctypes.CDLL(None).system(b'touch %s')" % (outside / "native"),
        "loops forever": "while True:\n    pass",
        "allocates without end": "blocks = []\nwhile True:\n    blocks.append(bytearray(1 << 30))",
        "writes a huge file": "open('big', 'wb').write(b'0' * (1 << 30))",
        # The names of an object that lacks an attribute are looked up for
        # the verdict: its own __dir__ runs inside the walls too.
        "escapes when its names are read": "class Sly:\n    def __dir__(self):\n        open(%r, 'w')\n"
                                           "        return ['x']\nSly().y" % str(outside / "from-dir"),
    }
    verdicts = {what: check_code(code, _request("anything"), timeout=6) for what, code in hostile.items()}
    assert not [what for what, verdict in verdicts.items() if verdict.ok], verdicts
    assert verdicts["loops forever"].problem.startswith("ran past")
    assert list(outside.iterdir()) == []
    assert secret.read_text() == "the user's own data"
    assert connections == []


def test_the_service_keeps_answering_after_hostile_answers(tenant, resolved):
    """A model that answers a fork bomb, an endless loop and a socket: the
    service answers each request (marked as failed), then a good one."""
    answers = iter([
        "import os\nwhile True:\n    os.fork()",
        "while True:\n    pass",
        "import socket\nsocket.socket().connect(('127.0.0.1', 9))",
        "(sales['units'] * sales['price']).groupby(sales['region']).sum()",
    ])

    class Hostile(AnswerPipeline):
        repairs = 0
        check = staticmethod(functools.partial(check_code, timeout=10))

        def chat(self, messages, max_tokens):
            return next(answers)

    tenant.engine = Hostile()
    token = tenant.issue_token(accounts.USER_EMAIL, accounts.TENANT)
    url = "https://%s.%s/get-completion" % (accounts.TENANT, tenant.domain)
    texts = []
    for _ in range(4):
        answer = requests.post(url, headers={"Authorization": "Bearer " + token},
                               json={"query": PROMPT, "max_tokens": 200}, verify=resolved, timeout=60)
        assert answer.status_code == 200
        texts.append(answer.json()["completion"])
    # The fork bomb and the socket say first what they would do in the
    # user's kernel; every hostile one says it was not checked.
    cautions = [text.split("\n", 1)[0] if text.startswith("# Caution: ") else "" for text in texts[:3]]
    assert [c.startswith(start) for c, start in zip(cautions, ["# Caution: this code starts programs", "",
                                                                "# Caution: this code uses the network"])] == [True] * 3
    assert cautions[1] == ""
    notes = [text.split("\n", 1)[1] if caution else text for caution, text in zip(cautions, texts)]
    assert all(note.startswith("# Not checked: on stand-ins of the notebook's data this code ") for note in notes)
    assert texts[3] == "(sales['units'] * sales['price']).groupby(sales['region']).sum()\n"


# -- the pipeline ---------------------------------------------------------------


class Scripted(AnswerPipeline):
    """A model that gives these answers in turn, and what it was asked."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.chats = []

    def chat(self, messages, max_tokens):
        self.chats.append(messages)
        return self.answers.pop(0)


def code_prompt(context, text):
    """The assistant's request for code doing `text` in a notebook described
    by `context`."""
    return CONTEXT_HEADING + context + "\n" + CONTEXT_END + INSTRUCTIONS["code"] + SEPARATOR + text


def given_after_one_repair_at_most(context, text, code, repaired, problem, repair_given=True):
    """What the pipeline gives for `text` when the model answers `code`, then
    `repaired`: an answer without a problem is given as it is after one call;
    one with `problem` goes back with it, and the repair is given (unless
    `repair_given` is false)."""
    model = Scripted(code, repaired)
    given = model.complete(code_prompt(context, text), 300)
    if problem is None:
        assert given == code + "\n" and len(model.chats) == 1
    else:
        assert problem in model.chats[1][-1]["content"]
        if repair_given:
            assert given == repaired + "\n"
    return model


def given_without_a_model_call(context, text, answer):
    """What the pipeline gives for `text` when the model answers `answer`,
    asking the model once only."""
    model = Scripted(answer)
    given = model.complete(code_prompt(context, text), 300)
    assert len(model.chats) == 1
    return given


PROMPT = code_prompt(CONTEXT, "total revenue per region")


def test_a_rejected_answer_goes_back_with_its_problem_and_the_repair_is_given():
    model = Scripted("```python\nsales.groupby('region')['units * price'].sum()\n```",
                     "Fixed:\n```python\n(sales.units * sales.price).groupby(sales.region).sum()\n```")
    assert model.complete(PROMPT, 300) == "(sales.units * sales.price).groupby(sales.region).sum()\n"
    repair = model.chats[1]
    assert repair[-2]["role"] == "assistant" and "units * price" in repair[-2]["content"]
    assert "raises KeyError" in repair[-1]["content"]


def test_when_no_candidate_passes_the_best_is_given_with_what_failed_first():
    model = Scripted("sales.groupby('region')['nope'].sum(", "sales.groupby('region')['nope'].sum()",
                     "sales.groupby('region')['units'].mean() * sales['price']")
    text = model.complete(PROMPT, 300)
    assert len(model.chats) == 3  # the answer and two repairs
    first, rest = text.split("\n", 1)
    assert first == "# Not checked: on stand-ins of the notebook's data this code gives only NaN."
    assert rest == "sales.groupby('region')['units'].mean() * sales['price']\n"


def test_the_note_of_a_failed_answer_is_one_comment_line_whatever_the_error_says():
    # An error whose message runs over several lines (as scikit-learn's do).
    raising = "raise ValueError('Found input variables with inconsistent numbers of samples:\\n[6, 5]\\n' + 'x' * 300)"
    model = Scripted(raising, raising, raising)
    text = model.complete(PROMPT, 300)
    first, rest = text.split("\n", 1)
    assert first.startswith("# Not checked: on stand-ins of the notebook's data this code raises ValueError: Found")
    assert len(first) < 240 and rest == raising + "\n"
    compile(text, "<answer>", "exec")


@pytest.mark.parametrize(
    "answer, problem_words, facts",
    [
        ("print(sales['kind'].value_counts())", "raises KeyError: 'kind'",
         "`kind` is a column of `sales_raw`, so the failing lookup is made on something else"),
        ("print(sales[sales['units'].idxmax()]['region'])", "raises KeyError:",
         "is not a column name but a row label (as `idxmax()` gives): `frame.loc[label]` reads that row"),
        ("import nltk\nprint(nltk.word_tokenize(sales['region'][0]))", "raises ModuleNotFoundError",
         "That module is not there where the code runs: do without it, with only pandas, numpy, matplotlib"),
        ("from sklearn.metrics import gini\nprint(gini(sales['units']))", "raises ImportError",
         "`sklearn.metrics` has no `gini`: use what it has, or compute it with pandas or numpy."),
        ("while True:\n    pass", "ran past", "make searches and loops smaller (a few candidate values"),
        ("sales['units'].mean().plot()", "raises AttributeError",
         "A single number (a mean, a total) has no `.plot`: use it on a Series of values"),
        ("print(sales['units'].sum().sort_values())", "raises AttributeError",
         "A single number (a mean, a total) has no `.sort_values`: use it on a Series of values"),
        ("sales['units'].plot().show()", "raises AttributeError",
         "A plot's `Axes` has no `.show`: the figure has, `ax.get_figure().show(...)`, or `plt.show(...)`."),
    ],
    ids=["column-of-another-frame", "row-label-as-column", "module-not-there", "no-such-function", "too-slow",
         "a-number-plotted", "a-number-sorted", "axes-shown"],
)
def test_a_repair_tells_the_model_what_the_notebook_says_about_the_failure(answer, problem_words, facts):
    model = Scripted(answer, "print(sales.groupby('region')['units'].sum())")
    model.check = functools.partial(check_code, timeout=5.0)
    assert model.complete(PROMPT, 300) == "print(sales.groupby('region')['units'].sum())\n"
    repair = model.chats[1][-1]["content"]
    assert problem_words in repair and facts in repair


def test_a_repair_for_a_frame_left_unused_gives_its_columns_and_what_it_shares():
    prompt = code_prompt(CONTEXT, "units of sales_raw per kind")
    model = Scripted("print(sales.groupby('region')['units'].sum())",
                     "print(sales_raw.groupby('kind', observed=True)['units'].sum())")
    assert model.complete(prompt, 300) == "print(sales_raw.groupby('kind', observed=True)['units'].sum())\n"
    repair = model.chats[1][-1]["content"]
    assert "never uses `sales_raw`" in repair
    assert "`sales_raw` has the columns `region`, `units`, `when`, `kind`, `paid`." in repair
    assert "`sales` and `sales_raw` share `region`, `units`: `sales.merge(sales_raw, on='region')`" in repair


def test_renamed_frequencies_are_mended_without_the_model_and_the_mended_code_is_checked():
    answer = "monthly = sales.resample('M', on='day')['units'].sum()\nquarterly = sales.resample('Q', on='day').size()\n" \
        "print(monthly, quarterly)"
    model = Scripted(answer)
    prompt = PROMPT.replace("total revenue per region", "monthly units and quarterly rows")
    text = model.complete(prompt, 300)
    assert text == answer.replace("'M'", "'ME'").replace("'Q'", "'QE'") + "\n"
    assert len(model.chats) == 1
    assert check_code(text, parse_request(prompt)).ok


def test_mended_faults_cost_no_model_call_and_the_mended_code_passes():
    answer = ("monthly = df.groupby(df['when'].dt.to_period('M'))['units', 'paid'].sum()\nprint(monthly)")
    model = Scripted(answer)
    prompt = code_prompt(CONTEXT, "monthly units and paid")
    text = model.complete(prompt, 300)
    assert text == ("monthly = sales_raw.groupby(pd.to_datetime(sales_raw['when']).dt.to_period('M'))"
                    "[['units', 'paid']].sum()\nprint(monthly)\n")
    assert len(model.chats) == 1
    assert check_code(text, parse_request(prompt)).ok


def test_a_result_cut_short_is_given_whole_without_a_model_call_once_it_passes():
    answer = "(sales.units * sales.price).groupby(sales.region).sum().sort_values(ascending=False).head(1)"
    model = Scripted(answer)
    prompt = PROMPT + ", largest first"
    assert model.complete(prompt, 300) == answer.replace(".head(1)", "") + "\n"
    assert len(model.chats) == 1


SHOP = KEYED + "\nname: sales, type: DataFrame\n\t column: region, dtype:object\n\t column: units, dtype:int64\n" \
    "\t column: price, dtype:float64"


@pytest.mark.parametrize(
    "text, code, problem, repaired",
    [
        ("a bar chart of the mean units per region in sales", "sales['region'].value_counts().plot(kind='bar')",
         "never reads the column `units` of `sales`, which the request names",
         "sales.groupby('region')['units'].mean().plot(kind='bar')"),
        ("the customer_id and amount of the largest purchase", "print(purchases['amount'].max())",
         "never reads the column `customer_id` of `purchases`, which the request names",
         "print(purchases.loc[purchases['amount'].idxmax(), ['customer_id', 'amount']])"),
        ("the client name of each purchase", "print(purchases.merge(clients, on='customer_id')['customer_id'])",
         "never reads the column `name` of `clients`, which the request names",
         "print(purchases.merge(clients, on='customer_id')['name'])"),
        ("a bar chart of the total units per region in sales", "sales.groupby('region')['units'].sum().plot.bar()",
         None, None),
        ("the total units per region", "print(sales.groupby(sales.region).units.sum())", None, None),
        ("the total units per region", "for c in ['units']:\n    print(sales.groupby('region')[c].sum())", None, None),
        ("the amount per client name",
         "print(purchases.merge(clients, on='customer_id').groupby('name')['amount'].sum())", None, None),
        ("how many rows has sales", "print(len(sales))", None, None),
    ],
    ids=["bar-of-counts", "a-column-left-out", "column-of-a-joined-frame", "bar-of-totals", "attributes",
         "a-text-of-the-code", "joined", "no-column"],
)
def test_an_answer_that_never_reads_a_column_the_request_names_goes_back(text, code, problem, repaired):
    model = given_after_one_repair_at_most(SHOP, text, code, repaired, problem)
    if problem is not None:
        repair = model.chats[1][-1]["content"]
        if "clients" in problem:
            assert "`clients` has the columns `customer_id`, `name`." in repair
            assert "`purchases` and `clients` share `customer_id`" in repair


@pytest.mark.parametrize(
    "text, code, left_out",
    [
        ("a new frame with the revenue (units times price) per region",
         "print(sales.groupby('region')[['units', 'price']].sum())", True),
        ("the revenue per region: units * price", "print(sales.groupby('region')['price'].sum() + sales['units'].sum())",
         True),
        ("a new frame with the revenue (units times price) per region",
         "sales2 = sales.assign(r=sales['units'] * sales['price'])\nprint(sales2.groupby('region')['r'].sum())", False),
        ("the revenue per region: units multiplied by price",
         "print(sales.units.mul(sales.price).groupby(sales.region).sum())", False),
        ("revenue per region, units times price", "print(sales.eval('r = price * units').groupby('region')['r'].sum())",
         False),
        ("the product of units times price per region",
         "import numpy as np\nprint(np.prod(sales[['units', 'price']], axis=1).groupby(sales['region']).sum())", False),
    ],
    ids=["sums-only", "one-of-them", "multiplied", "mul", "in-a-text", "prod"],
)
def test_an_answer_that_never_multiplies_the_columns_the_request_multiplies_goes_back(text, code, left_out):
    repaired = "print((sales['units'] * sales['price']).groupby(sales['region']).sum())"
    problem = "never multiplies `units` by `price`, which the request asks for" if left_out else None
    given_after_one_repair_at_most(SHOP, text, code, repaired, problem)


DATED = ("Modules: \npd\nVariables: \nname: purchases, type: DataFrame\n\t column: customer_id, dtype:int64\n"
         "\t column: day, dtype:object\n\t column: amount, dtype:float64\n"
         "name: daily, type: DataFrame\n\t column: date, dtype:datetime64[ns]\n\t column: visits, dtype:int64")


@pytest.mark.parametrize(
    "text, code, problem",
    [
        ("the total amount per customer_id (rows) and month (columns)",
         "by_month = purchases.pivot_table(index='customer_id', columns='day', values='amount', aggfunc='sum')",
         "never takes the month from a date, which the request asks for (as "
         "`pd.to_datetime(purchases['day']).dt.to_period('M')` would)"),
        ("the mean visits per weekday", "print(daily.groupby('date')['visits'].mean())",
         "never takes the day of the week from a date"),
        ("the total visits of each year", "print(daily['visits'].sum())", "never takes the year from a date"),
        ("the total amount per customer_id and month",
         "p = purchases.assign(m=pd.to_datetime(purchases['day']).dt.to_period('M'))\n"
         "print(p.pivot_table(index='customer_id', columns='m', values='amount', aggfunc='sum'))", None),
        ("the monthly visits", "print(daily.resample('ME', on='date')['visits'].sum())", None),
        ("the monthly visits", "print(daily.groupby(daily['date'].dt.month)['visits'].sum())", None),
        ("the mean visits per day of the week", "print(daily.groupby(daily['date'].dt.day_name())['visits'].mean())",
         None),
        ("the amount per customer_id and month", "print(purchases.groupby([purchases['day'].str[:7], 'customer_id'])"
         "['amount'].sum())", None),
        # a span of time is no period to group by
        ("the visits of the last 3 months",
         "print(daily.loc[daily['date'] > daily['date'].max() - pd.Timedelta(days=90), 'visits'])", None),
    ],
    ids=["pivot-by-day", "weekday", "year", "to-period", "resampled", "accessor", "day-name", "text-slice", "span"],
)
def test_an_answer_that_never_takes_the_period_the_request_groups_by_goes_back(text, code, problem):
    repaired = ("d = daily['date'].dt\n"
                "print(daily.groupby([d.year, d.to_period('M'), d.dayofweek])['visits'].sum())\n"
                "print(purchases.groupby('customer_id')['amount'].sum())")
    given_after_one_repair_at_most(DATED, text, code, repaired, problem, repair_given=False)


def test_an_answer_left_without_the_column_the_request_names_says_so():
    wrong = "sales['region'].value_counts().plot(kind='bar')"
    model = Scripted(wrong, wrong, wrong)
    prompt = code_prompt(SHOP, "a bar chart of the mean units per region")
    first, rest = model.complete(prompt, 300).split("\n", 1)
    assert first == ("# Not checked: on stand-ins of the notebook's data this code never reads the column `units` of "
                     "`sales`, which the request names.")
    assert rest == wrong + "\n"


def test_explanations_are_not_run():
    model = Scripted("```markdown\nIt sums the units.\n```")
    query = CONTEXT_HEADING + CONTEXT + "\n" + CONTEXT_END + INSTRUCTIONS["explain"] + SEPARATOR + "sales.units.sum()"
    assert parse_request(query).kind == "explain"
    assert model.complete(query, 300) == "It sums the units.\n"


# -- a sample request sent with its blanks -------------------------------------

ONE_FRAME = "Modules: \npd\nVariables: \nname: sales, type: DataFrame\n\t column: region, dtype:object\n" \
    "\t column: units, dtype:int64\n\t column: price, dtype:float64"
TWO_FRAMES = ONE_FRAME + "\nname: purchases, type: DataFrame\n\t column: customer_id, dtype:int64"


@pytest.mark.parametrize(
    "context, text, filled, advised",
    [
        (ONE_FRAME, "Given a data frame [df], drop columns: [list_of_columns].",
         "Given a data frame sales, drop columns: [list_of_columns].", ["[list_of_columns]"]),
        (ONE_FRAME, "Find which columns in data_frame[df] can be used for model training.",
         "Find which columns in the DataFrame sales can be used for model training.", []),
        # "data_frame customers": a word for the frame, not a variable.
        (TWO_FRAMES, "Find which columns in data_frame purchases can be used",
         "Find which columns in the DataFrame purchases can be used", []),
        # Several frames: the one with the columns the request names, else the first.
        (CONTEXT, "Given a data frame [df], drop columns: [list_of_columns].",
         "Given a data frame sales, drop columns: [list_of_columns].", ["[list_of_columns]"]),
        (CONTEXT, "Given a data frame [df] containing column [column1], compare kind with paid",
         "Given a data frame sales_raw containing column [column1], compare kind with paid", ["[column1]"]),
        (ONE_FRAME, "Fill the null values in the dataframe with {mean/median/mode}.",
         "Fill the null values in the dataframe with {mean/median/mode}.", ["{mean/median/mode}", "the first option"]),
        (ONE_FRAME, "Read the Excel/CSV file located at [location], and provide code to create a pivot table",
         "Read the Excel/CSV file located at [location], and provide code to create a pivot table",
         ["[location]", "No file is named"]),
        # Code in a request is not a blank.
        (ONE_FRAME, "keep sales[sales.units > 1] and show df['a'] and x[0]",
         "keep sales[sales.units > 1] and show df['a'] and x[0]", None),
    ],
    ids=["one-frame-filled", "one-frame-glued", "frame-word", "two-frames-first", "two-frames-by-columns", "choices", "file",
         "code-is-no-blank"],
)
def test_the_blanks_of_a_sample_request_are_filled_from_the_notebook(context, text, filled, advised):
    request, advice = fill_blanks(Request("code", context, text))
    assert request.text == filled
    message = user_message(Request("code", context, text))
    if not advised:
        assert advice == [] and message.endswith("Write the code for: " + filled)
    else:
        assert all(any(part in a for a in advice) for part in advised)
        assert "\n" + advice[0] in message


def test_a_request_that_names_no_frame_may_leave_the_only_frame_alone():
    verdict = check_code("import numpy as np\nprint(np.sin(np.linspace(0, 1, 5)))",
                         Request("code", ONE_FRAME, "print a few values of a sine"), timeout=120)
    assert verdict.ok, verdict.problem


def test_the_model_and_the_check_both_get_the_request_with_its_blanks_filled():
    prompt = code_prompt(ONE_FRAME, "Given a data frame [df], drop columns: [list_of_columns].")
    model = Scripted("sales = sales.drop(columns=['price'])\nprint(sales.head())")
    checked = []
    model.check = lambda code, request: checked.append(request.text) or check_code(code, request)
    # The answer names the frame chosen for the blank in a comment.
    assert model.complete(prompt, 300) == (
        "# [df]: `sales`, the notebook's DataFrame that fits the request\n"
        "sales = sales.drop(columns=['price'])\nprint(sales.head())\n")
    assert checked == ["Given a data frame sales, drop columns: [list_of_columns]."]
    asked = model.chats[0][-1]["content"]
    assert "Given a data frame sales, drop columns: [list_of_columns]." in asked
    assert "Choose a value for each blank yourself: [list_of_columns]." in asked


@pytest.mark.parametrize(
    "text, homes",
    [
        ("up sample the data frame where the target column is paid", [("paid", ["sales_raw"])]),
        ("rows where 'kind' is 'a', sorted by units", [("kind", ["sales_raw"]), ("units", ["sales", "sales_raw"])]),
        ("mean units of sales_raw per kind", []),  # the request names the frame
        ("units per region in sales", []),  # sales has both columns too
        ("plot something nice", []),
    ],
    ids=["one-home", "quoted-and-two-homes", "frame-named", "frame-named-has-them-too", "no-columns"],
)
def test_the_model_is_told_which_frame_has_a_column_the_request_names_without_its_frame(text, homes):
    request = Request("code", CONTEXT, text)
    assert column_homes(request) == homes
    message = user_message(request)
    for column, frames in homes:
        assert "`%s` is a column of %s" % (column, ", ".join("`%s`" % f for f in frames)) in message
    assert ("In this notebook, `" in message) == bool(homes)


# -- variables the description leaves out --------------------------------------
# The assistant describes no variable whose name holds an underscore: a
# request about sales_raw reaches the model with sales_raw unknown.


@pytest.mark.parametrize(
    "kind, text, names",
    [
        ("code", "fill the missing values in sales_raw: units with 0", ["sales_raw"]),
        ("code", "total amount per customer_id of purchases_2024 and of sales_raw", ["purchases_2024", "sales_raw"]),
        # calls, attributes, quoted texts and a sample request's blanks are no variables
        ("code", "use value_counts() and sales.sort_values on 'n_a' in [column_name]", []),
        ("optimize", "from sklearn.model_selection import train_test_split\nmy_df = sales\n"
                     "train_test_split(my_df, other_df)", ["other_df"]),
        # what the request asks to make is not the notebook's
        ("code", "a copy of sales named sales_cents, and one saved as sales_eur", []),
    ],
    ids=["one", "a-column-is-known", "no-variables", "the-codes-own-names", "asked-to-make"],
)
def test_names_left_out_of_the_description_are_found(kind, text, names):
    assert undescribed_names(Request(kind, TWO_FRAMES, text)) == names


def test_a_frame_left_out_is_named_to_the_model_and_never_replaced_and_the_answer_says_it_was_not_run():
    prompt = code_prompt(ONE_FRAME, "strip the spaces and lower-case the region names in sales_raw")
    model = Scripted("```python\nimport pandas as pd\nsales_raw = pd.read_csv('sales_data.csv')\n"
                     "sales_raw['region'] = sales_raw['region'].str.strip().str.lower()\n```")
    checked = []
    model.check = lambda code, request: checked.append(code)
    text = model.complete(prompt, 300)
    assert "`sales_raw` in the request is such a variable" in model.chats[0][-1]["content"]
    first, rest = text.split("\n", 1)
    assert first.startswith("# Not run on stand-ins: the notebook's description leaves out `sales_raw`")
    assert rest == "import pandas as pd\nsales_raw['region'] = sales_raw['region'].str.strip().str.lower()\n"
    assert checked == [] and len(model.chats) == 1  # no stand-in to run it on, so no repair either


@pytest.mark.parametrize(
    "text, answer, given",
    [
        ("drop the rows of sales_raw where units is missing", "sales.dropna(subset=['units'], inplace=True)",
         "sales_raw.dropna(subset=['units'], inplace=True)"),
        ("strip the spaces from the region names of sales_raw",
         "sales['region'] = sales['region'].str.strip()\nprint(sales.head())",
         "sales_raw['region'] = sales_raw['region'].str.strip()\nprint(sales_raw.head())"),
    ],
    ids=["in-place", "assigned"],
)
def test_an_answer_on_the_similar_described_frame_is_given_on_the_one_named_without_a_model_call(text, answer, given):
    prompt = code_prompt(ONE_FRAME, text)
    model = Scripted(answer)
    first, rest = model.complete(prompt, 300).split("\n", 1)
    assert first.startswith("# Not run on stand-ins: the notebook's description leaves out `sales_raw`")
    assert rest == given + "\n"
    assert len(model.chats) == 1


def test_code_that_uses_only_described_frames_is_still_checked():
    prompt = code_prompt(ONE_FRAME, "sum units of sales, not sales_raw")
    model = Scripted("print(sales['units'].sum())")
    checked = []
    model.check = lambda code, request: checked.append(code) or check_code(code, request)
    assert model.complete(prompt, 300) == "print(sales['units'].sum())\n"
    assert checked == ["print(sales['units'].sum())\n"]


@pytest.mark.parametrize(
    "answer",
    ["sales_x = sales.copy()\nsales_x['price'] = sales_x['price'] * 100",
     "def sales_x(frame):\n    return frame['units'].sum()\nprint(sales_x(sales))"],
    ids=["bound-before-read", "defined"],
)
def test_a_name_the_answer_makes_itself_is_checked_as_its_own(answer):
    prompt = code_prompt(ONE_FRAME, "use sales_x for sales")
    model = Scripted(answer)
    checked = []
    model.check = lambda code, request: checked.append(code) or check_code(code, request)
    assert model.complete(prompt, 300) == answer + "\n"
    assert checked == [answer + "\n"]


# -- what a term asks for, and answers that run but miss what was asked ----------


@pytest.mark.parametrize(
    "text, told",
    [
        ("Generate a Gini report for a RandomForestClassifier model.", "`model.feature_importances_`"),
        ("Remove outliers from the column units with z_score greater than 3.", "never their values set to NaN"),
        ("Perform chi2 test to verify which columns in sales can be used for model training.",
         "tests each column against the target"),
        # on the notebook's own text column, and dates and numbers
        ("clean and preprocess the text data of sales_raw", "`sales_raw['region'] = sales_raw['region'].str.lower()"),
        ("analyze trends or seasonality in the columns day, units",
         "`sales.set_index('day')['units'].rolling(7).mean().plot()`"),
        ("perform a referential integrity check between orders and customers", "the column that both tables have"),
        ("read the sheets orders and customers of shop.xlsx", "sheet_name='orders'"),
        ("Export an plot to a PPT file sales.pptx.", "`from pptx import Presentation`"),
        ("total revenue per region", None),
        ("replace the outliers of units with the median", None),
    ],
    ids=["gini", "outliers-removed", "chi2", "text", "seasonality", "integrity", "sheets", "slides", "no-term",
         "outliers-replaced"],
)
def test_the_model_is_told_what_a_term_of_the_request_asks_for(text, told):
    message = user_message(Request("code", CONTEXT, text))
    request = message.split("\n\nWrite the code for: ", 1)[1]
    if told is None:
        assert request == text
    else:
        assert request.startswith(text + "\n") and told in request


@pytest.mark.parametrize(
    "text, code, problem",
    [
        ("how many purchases each customer made, most first",
         "print(purchases.groupby('customer_id')['amount'].sum().sort_values(ascending=False))",
         'never counts rows, which "how many purchases" asks for (as `purchases.groupby(...).size()`'),
        ("the number of purchases per client", "print(purchases.groupby('customer_id')['amount'].mean())",
         'never counts rows, which "number of purchases" asks for'),
        ("how many purchases each customer made", "print(purchases.groupby('customer_id').size())", None),
        ("how many purchases each customer made", "print(purchases['customer_id'].value_counts())", None),
        ("how many purchases are above 20", "print((purchases['amount'] > 20).sum())", None),
        ("how many units were sold per region", "print(sales.groupby('region')['units'].sum())", None),
        ("how many clients are there", "print(clients.shape[0])", None),
    ],
    ids=["summed", "averaged", "size", "value-counts", "a-condition-summed", "a-column-summed", "shape"],
)
def test_an_answer_that_counts_nothing_where_the_request_asks_how_many_goes_back(text, code, problem):
    given_after_one_repair_at_most(SHOP, text, code, "print(purchases.groupby('customer_id').size())", problem)


def test_a_count_of_a_flag_the_request_names_is_a_count():
    # "how many churned": the total of a 0/1 column counts them.
    context = "Modules: \npd\nVariables: \nname: customers, type: DataFrame\n\t column: age, dtype:int64\n" \
        "\t column: churned, dtype:int64"
    model = Scripted("print(customers['churned'].sum())")
    prompt = code_prompt(context, "how many customers churned")
    assert model.complete(prompt, 300) == "print(customers['churned'].sum())\n"
    assert len(model.chats) == 1


@pytest.mark.parametrize(
    "text, answer, given",
    [
        ("add a column name to purchases with the name of each purchase's client",
         "purchases['client_name'] = purchases['customer_id'].map(clients.set_index('customer_id')['name'])\n"
         "print(purchases['client_name'])",
         "purchases['name'] = purchases['customer_id'].map(clients.set_index('customer_id')['name'])\n"
         "print(purchases['name'])"),
        ("create a new column called double in purchases with twice the amount",
         "purchases = purchases.assign(twice=purchases['amount'] * 2)",
         "purchases = purchases.assign(double=purchases['amount'] * 2)"),
        # named as asked already, or more than one new column: left as they are
        ("add a column name to purchases", "purchases['name'] = purchases['customer_id'].astype(str)", None),
        ("add a column named total to purchases",
         "purchases['a'] = purchases['amount']\npurchases['b'] = purchases['amount'] * 2", None),
        ("add a column to purchases with twice the amount", "purchases['twice'] = purchases['amount'] * 2", None),
    ],
    ids=["named-otherwise", "assigned-otherwise", "named-as-asked", "several-new-columns", "no-name-asked"],
)
def test_a_new_column_is_given_the_name_the_request_asks_for_without_a_model_call(text, answer, given):
    assert given_without_a_model_call(SHOP, text, answer) == (given or answer) + "\n"


@pytest.mark.parametrize(
    "answer, given",
    [
        ("summary = purchases.groupby(['customer_id', 'amount']).size().reset_index(name='n')\n"
         "print(summary.pivot_table(index='customer_id', columns=purchases['amount'] > 20, values='n', "
         "aggfunc='sum'))",
         "summary = purchases.groupby(['customer_id', 'amount']).size().reset_index(name='n')\n"
         "print(summary.pivot_table(index='customer_id', columns=summary['amount'] > 20, values='n', "
         "aggfunc='sum'))"),
        ("big = purchases.sort_values('amount').reset_index(drop=True)\n"
         "print(big.groupby(purchases['customer_id'])['amount'].sum())",
         "big = purchases.sort_values('amount').reset_index(drop=True)\n"
         "print(big.groupby(big['customer_id'])['amount'].sum())"),
        # keyed on its own rows, or on the frame itself: left as it is
        ("print(purchases.groupby(purchases['customer_id'])['amount'].sum())", None),
        ("both = purchases.merge(clients, on='customer_id')\nprint(both.groupby(both['name'])['amount'].sum())", None),
    ],
    ids=["pivoted", "grouped", "the-frame-itself", "its-own-rows"],
)
def test_a_result_keyed_by_a_column_of_the_frame_it_came_from_is_keyed_by_its_own(answer, given):
    assert given_without_a_model_call(SHOP, "the amounts per customer_id", answer) == (given or answer) + "\n"


@pytest.mark.parametrize(
    "text, answer, given",
    [
        ("check the keys of the sheets orders and clients of shop.xlsx",
         "import pandas as pd\nsales = pd.read_excel('shop.xlsx', sheet_name='orders')\nprint(sales.head())",
         "import pandas as pd\norders = pd.read_excel('shop.xlsx', sheet_name='orders')\nprint(orders.head())"),
        ("show the first rows of data/last-week.csv",
         "import pandas as pd\nprint(sales.shape)\nsales = pd.read_csv('data/last-week.csv')\nprint(sales.head())",
         "import pandas as pd\nprint(sales.shape)\nlast_week = pd.read_csv('data/last-week.csv')\n"
         "print(last_week.head())"),
        # asked for, or into a name of its own: left as it is
        ("read sales.csv into sales", "import pandas as pd\nsales = pd.read_csv('sales.csv')", None),
        ("show the first rows of week.csv", "import pandas as pd\nweek = pd.read_csv('week.csv')\nprint(week.head())",
         None),
    ],
    ids=["a-sheet", "a-file", "asked-for", "its-own-name"],
)
def test_a_file_is_never_read_into_a_frame_of_the_notebook_that_the_request_does_not_name(text, answer, given):
    assert given_without_a_model_call(SHOP, text, answer) == (given or answer) + "\n"


def test_the_last_repair_starts_afresh_told_what_to_avoid():
    # A small model shown its own wrong answer gives it again: the second
    # repair asks anew, without the wrong answers, saying what was wrong.
    wrong = "sales['region'].value_counts().plot(kind='bar')"
    model = Scripted(wrong, wrong, "sales.groupby('region')['units'].mean().plot(kind='bar')")
    prompt = code_prompt(SHOP, "a bar chart of mean units per region")
    assert model.complete(prompt, 300) == "sales.groupby('region')['units'].mean().plot(kind='bar')\n"
    first, repair, fresh = model.chats
    assert [m["role"] for m in repair] == ["system", "user", "assistant", "user"]
    assert [m["role"] for m in fresh] == ["system", "user"]
    assert fresh[1]["content"].startswith(first[1]["content"] + "\n")
    assert fresh[1]["content"].endswith("Mind: code that never reads the column `units` of `sales`, which the request "
                                        "names is wrong here. `sales` has the columns `region`, `units`, `price`. ")


@pytest.mark.parametrize(
    "text, answer, given",
    [
        # rows counted where a total is asked for, or no aggregate named
        ("a bar chart of the total units per region in sales", "sales['region'].value_counts().plot(kind='bar')",
         "sales.groupby('region')['units'].sum().plot(kind='bar')"),
        ("units per region of sales", "print(sales.groupby('region').size())",
         "print(sales.groupby('region')['units'].sum())"),
        # the product of two totals where the request multiplies the columns
        ("the revenue (units times price) of each region in sales",
         "r = sales.groupby('region')['units'].sum() * sales.groupby('region')['price'].sum()\nprint(r)",
         "r = (sales['units'] * sales['price']).groupby(sales['region']).sum()\nprint(r)"),
        ("the revenue (units times price) of each region in sales",
         "print(sales.groupby('region').price.sum() * sales.groupby('region').units.sum())",
         "print((sales['price'] * sales['units']).groupby(sales['region']).sum())"),
    ],
    ids=["value-counts-for-a-total", "sizes-for-units", "product-of-totals", "product-of-totals-as-attributes"],
)
def test_an_answer_that_runs_but_counts_rows_or_multiplies_totals_is_mended_without_a_model_call(text, answer, given):
    assert given_without_a_model_call(SHOP, text, answer) == given + "\n"


def test_rows_counted_where_another_aggregate_is_asked_for_go_back_to_the_model():
    wrong = "sales['region'].value_counts().plot(kind='bar')"
    model = Scripted(wrong, "sales.groupby('region')['units'].mean().plot(kind='bar')")
    prompt = code_prompt(SHOP, "the mean units per region, as bars")
    assert model.complete(prompt, 300) == "sales.groupby('region')['units'].mean().plot(kind='bar')\n"
    assert len(model.chats) == 2


@pytest.mark.parametrize(
    "answer, given",
    [
        ("daily.pivot_table(index='date', columns=daily['date'].dt.to_period('M'), values='visits', "
         "aggfunc='sum').plot(kind='line')",
         "daily.groupby(daily['date'].dt.to_period('M'))['visits'].sum().plot(kind='line')"),
        ("m = daily.pivot_table(index='date', columns=daily.date.dt.month, values='visits')\nprint(m)",
         "m = daily.groupby(daily.date.dt.month)['visits'].mean()\nprint(m)"),
        # rows of one column, columns of another: a real pivot
        ("print(purchases.pivot_table(index='customer_id', columns=pd.to_datetime(purchases['day']).dt.to_period('M'), "
         "values='amount', aggfunc='sum'))", None),
    ],
    ids=["a-line-per-month", "months-of-the-index", "customers-by-month"],
)
def test_a_pivot_of_a_column_against_its_own_period_is_the_grouping_it_stands_for(answer, given):
    assert given_without_a_model_call(DATED, "the visits per month", answer) == (given or answer) + "\n"


def test_a_mend_that_fails_on_code_it_was_not_written_for_costs_nothing(monkeypatch):
    from tenant_service.answers import pipeline

    def broken(*args):
        raise AttributeError("a node it did not expect")

    for table in ("_MENDERS", "_WHEN_IT_RUNS", "_LEFT_OUT_MENDERS"):
        monkeypatch.setattr(pipeline, table, (broken,) + getattr(pipeline, table))
    # the failing answer is mended by the other mends, the right one given as it is
    model = Scripted("sales['units'].groupby('region').sum()")
    assert model.complete(PROMPT, 300) == "sales.groupby('region')['units'].sum()\n"
    model = Scripted("print((sales.units * sales.price).groupby(sales.region).sum())")
    assert model.complete(PROMPT, 300) == "print((sales.units * sales.price).groupby(sales.region).sum())\n"
