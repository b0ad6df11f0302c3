"""The assistant as a user meets it: the demo notebook in a classic Notebook
server on 127.0.0.1, opened in Debian's chromium and driven with Playwright.

The server is the one the demo starts (``demo/launcher.py``), here with a
private copy of the installed package and the shared local tenant service,
whose engine answers with texts that a template literal or a careless
escaping would change (backticks, backslashes, ``${...}``, code fences).
Everything is read back from the page through ``Jupyter.notebook``.
Screenshots of each step go to build/screenshots/.
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import stat
from dataclasses import dataclass, field
from pathlib import Path

import pandas
import pytest

pytestmark = pytest.mark.browser

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")
pytest.importorskip("notebook.notebookapp", reason="the classic Notebook server (notebook 6.5) is not installed")
CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from corvane.velmora_gpt_sdk import task_catalog  # noqa: E402
from notebook_page import NotebookPage, saved_outputs  # noqa: E402
from support.scenario import Scenario  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SCREENSHOTS = REPO / "build" / "screenshots"


def _load_launcher():
    spec = importlib.util.spec_from_file_location("corvane_demo_launcher", REPO / "demo" / "launcher.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


launcher = _load_launcher()
NOTEBOOK = launcher.DEMO_NOTEBOOK.name

# -- what the engine answers -------------------------------------------------

FENCE = "`" * 3
OPTIMIZED = (
    'revenue = (sales["units"] * sales["price"]).tolist()  # `vectorised`, no loop\n'
    'print(f"{len(revenue)} rows\\n", "C:\\\\temp", `${units}`, "\\${price}", "$ {x}")\n'
)
EXPLANATION = (
    "### What it does\n\n"
    "It adds up `units` per region:\n\n"
    + FENCE + "python\n"
    'totals = sales.groupby("region")["units"].sum()\n'
    "label = `${totals.name}`  # not a template\n"
    + FENCE + "\n\n"
    "A backslash before a backtick \\` and one at the very end \\"
)
CODE = FENCE + "python\n" + 'print("tab\\there", r"\\d+", "${x}", `y`)\n' + FENCE + "\n"
FIX = 'Check the column name:\n' + FENCE + '\nsales["revenue"] = sales.units * sales.price  # `${fix}` \\n\n' + FENCE
PANEL_CODE = "# from the panel\nimport matplotlib.pyplot as plt  # `plt` \\ ${ax}\nsales.plot.bar(x='region', y='units')\n"

SAMPLE_TITLE = "Plot column data"
SAMPLE_TEXT = task_catalog.prompts_list[SAMPLE_TITLE]
PANEL_ERROR = "NameError: name 'plt' is not defined"

# The first instruction found in the prompt decides the answer.
ANSWERS = [
    ("Optimize the following code to be more efficient: ", OPTIMIZED),
    ("Explain the below given code", EXPLANATION),
    ("Debug the below given error", FIX),
    (SAMPLE_TEXT, PANEL_CODE),
    ("Write python code for: ", CODE),
]

# What the notebook namespace contributes to every prompt (the DataFrame
# ``sales`` of the demo notebook, with its column dtypes; the dtype of a
# text column depends on the pandas version).
FRAME_DESCRIPTION = (
    "name: sales, type: DataFrame\n"
    "\t column: region, dtype:%s\n\t column: units, dtype:int64\n\t column: price, dtype:float64\n"
    % pandas.Series(["north"]).dtype
)


class ScriptedEngine:
    def complete(self, query, max_tokens):
        for marker, answer in ANSWERS:
            if marker in query:
                return answer
        return "# no answer scripted for this request\n"


# -- the running notebook ------------------------------------------------------


@dataclass
class Session:
    page: NotebookPage
    notebook_path: Path
    scenario: Scenario
    service: object
    login_prompts: list = field(default_factory=list)
    login_output: str = ""

    def completion_queries(self) -> list:
        return [r.json()["query"] for r in self.service.requests.find("POST", "/get-completion")]


def demo_kernel(root: Path, tenant_service, engine):
    """A private copy of the installed package and the environment of a kernel
    that logs in to the local tenant service as the demo user, whose requests
    `engine` answers."""
    scenario = Scenario(root / "product", service=tenant_service)
    if not scenario.has_package:
        pytest.skip("corvane is not installed in this interpreter")
    tenant_service.reset()
    tenant_service.add_user(launcher.DEMO_USER, launcher.DEMO_PASSWORD)
    tenant_service.engine = engine
    kernel_env = launcher.kernel_environment(
        tenant_service.port,
        tenant_service.ca_pem_path,
        scenario.keyring_file,
        domain=tenant_service.domain,
        package_site=scenario.site_dir,
    )
    return scenario, kernel_env


@pytest.fixture(scope="module")
def session(tmp_path_factory, tenant_service):
    root = tmp_path_factory.mktemp("browser")
    scenario, kernel_env = demo_kernel(root, tenant_service, ScriptedEngine())
    notebooks = root / "notebooks"
    notebooks.mkdir()
    shutil.copyfile(launcher.DEMO_NOTEBOOK, notebooks / NOTEBOOK)
    if SCREENSHOTS.exists():
        shutil.rmtree(SCREENSHOTS)
    try:
        with launcher.NotebookServer(root / "jupyter", notebooks, kernel_env) as server:
            with sync_api.sync_playwright() as playwright:
                browser = playwright.chromium.launch(executable_path=CHROMIUM)
                try:
                    page = browser.new_page(viewport={"width": 1280, "height": 1000})
                    page.set_default_timeout(30_000)
                    notebook = NotebookPage(page, SCREENSHOTS)
                    notebook.open(server.notebook_url(NOTEBOOK))
                    notebook.screenshot("01-opened")
                    found = Session(notebook, notebooks / NOTEBOOK, scenario, tenant_service)
                    found.login_prompts = notebook.run(
                        notebook.index_of("import notebook_aide"),
                        during=lambda: notebook.answer_input_prompts(
                            [launcher.DEMO_USER, launcher.DEMO_PASSWORD, launcher.DEMO_TENANT]
                        ),
                    )
                    found.login_output = notebook.stream_text(notebook.index_of("import notebook_aide"))
                    frame = notebook.index_of("sales = pd.DataFrame")
                    notebook.run(frame)
                    notebook.screenshot("02-logged-in-and-frame", frame - 1)
                    yield found
                finally:
                    browser.close()
    finally:
        tenant_service.reset()


def test_first_import_asks_for_the_login_in_the_page_and_keeps_it(session):
    assert session.login_prompts == [
        "Please enter the username:",
        "Please enter the password:",
        "Please enter the tenant:",
    ]
    # The page echoes each answer as dots after its prompt.
    assert session.login_output == (
        "USERNAME and PASSWORD are not provided please add it manually\n"
        "Please enter the username:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
        "Please enter the password:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
        "Please enter the tenant:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
    )
    # What the demo notebook tells the user to type is what the demo service knows.
    intro = session.page.cells()[0]["text"]
    for value in (launcher.DEMO_USER, launcher.DEMO_PASSWORD, launcher.DEMO_TENANT):
        assert "`%s`" % value in intro
    secret = session.scenario.secret_path
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600
    stored = session.scenario.read_secret()
    assert stored["VELMORA_USERNAME"] == launcher.DEMO_USER
    assert stored["VELMORA_TENANT"] == launcher.DEMO_TENANT
    assert launcher.DEMO_PASSWORD not in session.scenario.secret_text()


def test_the_frame_is_shown_as_a_table(session):
    frame = session.page.cells()[session.page.index_of("sales = pd.DataFrame")]
    assert [o["output_type"] for o in frame["outputs"]] == ["execute_result"]
    assert "text/html" in frame["outputs"][0]["mimetypes"]


@pytest.mark.parametrize(
    "call, cell_type, place, answer",
    [
        ("notebook_aide.optimize_code(", "code", "below", OPTIMIZED),
        ("notebook_aide.generate_markdown(", "markdown", "above", EXPLANATION),
        ('notebook_aide.generate_code_completion("total revenue', "code", "below", CODE),
    ],
    ids=["optimize_code", "generate_markdown", "generate_code_completion"],
)
def test_answer_becomes_a_new_focused_cell_next_to_the_cell_run(session, call, cell_type, place, answer):
    page = session.page
    ran = page.index_of(call)
    before = page.cells()
    page.run(ran, "Control+Enter", cells_after=len(before) + 1)
    new = ran + 1 if place == "below" else ran
    page.screenshot("03-" + call.split("(")[0].split(".")[-1], new)
    cells = page.cells()
    assert cells[new]["type"] == cell_type
    assert cells[new]["text"] == answer
    assert cells[new]["outputs"] == []  # inserted, not run
    assert page.selected_index() == new and page.focused_index() == new
    assert page.javascript_errors() == []
    # Everything else is where it was.
    assert [c["text"] for i, c in enumerate(cells) if i != new] == [c["text"] for c in before]
    query = session.completion_queries()[-1]
    assert FRAME_DESCRIPTION in query, query


def test_debug_mode_prints_the_fix_and_inserts_nothing(session):
    page = session.page
    ran = page.index_of("debug_mode=True")
    before = page.cells()
    page.run(ran, "Control+Enter")
    page.screenshot("04-debug-mode", ran)
    assert page.stream_text(ran) == "You can try this:\n " + FIX + "\n"
    assert [c["text"] for c in page.cells()] == [c["text"] for c in before]
    assert "Debug the below given error and tell me how I can resolve it: \n: KeyError: 'revenue'" in (
        session.completion_queries()[-1]
    )


def test_panel_offers_the_samples_and_submits_to_a_new_cell_or_prints_in_debug_mode(session):
    page = session.page
    ran = page.index_of("notebook_aide.generate_code(globals())")
    page.run(ran, "Control+Enter")
    output = page.output(ran)
    dropdown, text_area = output.locator("select"), output.locator("textarea")
    submit = output.locator("button", has_text="Submit")
    dropdown.wait_for(state="visible")
    # The options' values are the labels (shown with no-break spaces).
    assert dropdown.evaluate("select => Array.from(select.options).map(option => option.value)") == [
        "Select the prompt",
        "Debug Code",
        *task_catalog.prompts_list,
    ]
    assert text_area.get_attribute("placeholder") == "Type your code generation query here"

    dropdown.select_option(value=SAMPLE_TITLE)
    sync_api.expect(text_area).to_have_value(SAMPLE_TEXT)
    sync_api.expect(text_area).to_have_attribute("placeholder", "Type your code generation query here.")
    page.screenshot("05-panel-sample-chosen", ran)

    count = page.count()
    submit.click()
    page.wait_for_count(count + 1)
    page.wait_for_idle()
    page.screenshot("06-panel-submitted", ran + 1)
    cells = page.cells()
    assert cells[ran + 1]["type"] == "code" and cells[ran + 1]["text"] == PANEL_CODE
    assert page.focused_index() == ran + 1
    assert session.completion_queries()[-1].endswith("Write python code for: : " + SAMPLE_TEXT)

    dropdown.select_option(value="Debug Code")
    sync_api.expect(text_area).to_have_attribute("placeholder", "Enter your error response here.")
    sync_api.expect(text_area).to_have_value(SAMPLE_TEXT)  # kept until the user edits it
    text_area.fill(PANEL_ERROR)
    submit.click()
    sync_api.expect(output.locator(".output_stream")).to_contain_text("You can try this:")
    page.wait_for_idle()
    page.screenshot("07-panel-debug", ran)
    assert page.stream_text(ran) == "You can try this:\n " + FIX + "\n"
    assert page.count() == count + 1
    assert session.completion_queries()[-1].endswith(": " + PANEL_ERROR)


@pytest.mark.parametrize("followed", [True, False], ids=["before-another-cell", "last-cell"])
def test_shift_enter_answer_lands_below_the_next_cell(session, followed):
    # Known and kept: the answer goes next to the cell selected when its
    # Javascript runs, and Shift+Enter has moved the selection on by then
    # (onto a new empty cell when the cell run was the last one).
    page = session.page
    anchor = page.index_of("debug_mode=True") if followed else page.count() - 1
    ran = page.insert_code_cell_below(
        anchor, 'notebook_aide.generate_code_completion("request run with Shift+Enter", globals())'
    )
    before = page.cells()
    page.run(ran, "Shift+Enter", cells_after=len(before) + (1 if followed else 2))
    page.screenshot("08-shift-enter-" + ("before-another-cell" if followed else "last-cell"), ran + 1)
    cells = page.cells()
    assert cells[ran + 2]["text"] == CODE and page.focused_index() == ran + 2
    assert cells[ran + 1]["text"] == (before[ran + 1]["text"] if followed else "")
    assert cells[ran]["text"].endswith('"request run with Shift+Enter", globals())')


def test_saved_and_reopened_notebook_does_not_insert_the_answers_again(session):
    page = session.page
    # Fresh answers of every kind in this page, so that the saved notebook
    # holds the outputs that carried them.
    for call in ("notebook_aide.optimize_code(", "notebook_aide.generate_markdown("):
        count = page.count()
        page.run(page.index_of(call), "Control+Enter", cells_after=count + 1)
    before = page.cells()
    page.save()
    page.screenshot("09-saved", page.index_of("notebook_aide.optimize_code("))
    saved = saved_outputs(session.notebook_path)
    assert saved, "the saved notebook holds the outputs of the cells run"
    assert not [
        (index, output) for index, output in saved if "application/javascript" in output.get("data", {})
    ], "no Javascript is left in the saved notebook"

    page.reload()
    # A notebook saved by its own server is trusted, so the Notebook would
    # run any Javascript output in it while it renders the cells.
    assert page.trusted()
    page.screenshot("10-reopened", page.index_of("notebook_aide.optimize_code("))
    after = page.cells()
    assert [(c["type"], c["text"]) for c in after] == [(c["type"], c["text"]) for c in before]
    assert page.javascript_errors() == []
