"""The assistant as a user meets it in the classic Notebook: the demo
notebook in a classic Notebook server on 127.0.0.1 (the one the demo
starts), opened in Debian's chromium and driven with Playwright
(``front_end``, harness.front_ends); what every front end does alike is in
test_browser_front_ends.py.

The server has a private copy of the installed package and the shared local
tenant service, whose engine answers with texts that a template literal or a
careless escaping would change (``harness.scripted_engine``).
Everything is read back from the page through ``Jupyter.notebook``.
Screenshots of each step go to build/screenshots/.
"""

from __future__ import annotations

import os
import stat

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.parametrize("front_end", ["classic"], indirect=True)]

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")
pytest.importorskip("notebook.notebookapp", reason="the classic Notebook server (notebook 6.5) is not installed")

from harness.browser import CHROMIUM  # noqa: E402

if CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from harness.demo import DEMO_PASSWORD, DEMO_TENANT, DEMO_USER  # noqa: E402
from harness.pages import saved_outputs  # noqa: E402
from harness.scripted_engine import CODE, FIX, PANEL_CODE, PANEL_ERROR, SAMPLE_TEXT, SAMPLE_TITLE  # noqa: E402
from corvane.velmora_gpt_sdk import task_catalog  # noqa: E402


@pytest.fixture
def classic(front_end):
    """The classic Notebook (harness.front_ends), logged in by typing the
    demo login into the first import's input prompts."""
    return front_end


def test_first_import_asks_for_the_login_in_the_page_and_keeps_it(classic):
    assert classic.login_prompts == [
        "Please enter the username:",
        "Please enter the password:",
        "Please enter the tenant:",
    ]
    # The page echoes each answer as dots after its prompt.
    assert classic.login_output == (
        "USERNAME and PASSWORD are not provided please add it manually\n"
        "Please enter the username:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
        "Please enter the password:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
        "Please enter the tenant:\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\n"
    )
    # What the demo notebook tells the user to type is what the demo service knows.
    intro = classic.page.cells()[0]["text"]
    for value in (DEMO_USER, DEMO_PASSWORD, DEMO_TENANT):
        assert "`%s`" % value in intro
    secret = classic.scenario.secret_path
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600
    stored = classic.scenario.read_secret()
    assert stored["VELMORA_USERNAME"] == DEMO_USER
    assert stored["VELMORA_TENANT"] == DEMO_TENANT
    assert DEMO_PASSWORD not in classic.scenario.secret_text()


def test_the_frame_is_shown_as_a_table(classic):
    frame = classic.page.cells()[classic.page.index_of("sales = pd.DataFrame")]
    assert [o["output_type"] for o in frame["outputs"]] == ["execute_result"]
    assert "text/html" in frame["outputs"][0]["mimetypes"]


def test_panel_offers_the_samples_and_submits_to_a_new_cell_or_prints_in_debug_mode(classic):
    page = classic.page
    ran = page.index_of("notebook_aide.generate_code(globals())")
    panel = page.open_panel(ran)
    output, dropdown, text_area, submit = panel.output, panel.dropdown, panel.text_area, panel.submit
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
    assert classic.completion_queries()[-1].endswith("Write python code for: : " + SAMPLE_TEXT)

    dropdown.select_option(value="Debug Code")
    sync_api.expect(text_area).to_have_attribute("placeholder", "Enter your error response here.")
    sync_api.expect(text_area).to_have_value(SAMPLE_TEXT)  # kept until the user edits it
    text_area.fill(PANEL_ERROR)
    submit.click()
    sync_api.expect(output).to_contain_text("You can try this:")
    page.wait_for_idle()
    page.screenshot("07-panel-debug", ran)
    assert page.shown_text(ran) == "You can try this:\n " + FIX + "\n"
    assert page.count() == count + 1
    assert classic.completion_queries()[-1].endswith(": " + PANEL_ERROR)


@pytest.mark.parametrize("followed", [True, False], ids=["before-another-cell", "last-cell"])
def test_shift_enter_answer_lands_below_the_next_cell(classic, followed):
    # Known and kept: the answer goes next to the cell selected when its
    # Javascript runs, and Shift+Enter has moved the selection on by then
    # (onto a new empty cell when the cell run was the last one).
    page = classic.page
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


def test_saved_and_reopened_notebook_does_not_insert_the_answers_again(classic):
    page = classic.page
    # Fresh answers of every kind in this page, so that the saved notebook
    # holds the outputs that carried them.
    for call in ("notebook_aide.optimize_code(", "notebook_aide.generate_markdown("):
        count = page.count()
        page.run(page.index_of(call), "Control+Enter", cells_after=count + 1)
    before = page.cells()
    page.save()
    page.screenshot("09-saved", page.index_of("notebook_aide.optimize_code("))
    saved = saved_outputs(classic.notebook_path)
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
    assert page.output_errors() == []
