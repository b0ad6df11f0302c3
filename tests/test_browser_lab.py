"""The assistant in JupyterLab 4 and Notebook 7: the demo notebook in a real
server of each (from the environment .venv-lab, where the package is
installed from its wheel with its front-end extension), opened in Debian's
chromium and driven with Playwright (``front_end``, harness.front_ends);
what every front end does alike is in test_browser_front_ends.py.

The engine answers as in the classic Notebook's browser test
(``harness.scripted_engine``); the notebook is read back from the page's
document model (``harness.pages.lab``).  Screenshots of each step go to
build/screenshots/<front end>/.
"""

from __future__ import annotations

import time

import pytest

pytestmark = [pytest.mark.browser,
              pytest.mark.parametrize("front_end", ["jupyterlab4", "notebook7"], indirect=True)]

sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")

from harness import browser as web  # noqa: E402

if web.CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from harness.demo import DEMO_NOTEBOOK, LAB_PYTHON  # noqa: E402
from harness.front_ends import SECOND, SLOWLY  # noqa: E402
from harness.pages import saved_outputs  # noqa: E402
from harness import scripted_engine as scripted  # noqa: E402

if not LAB_PYTHON.exists():
    pytest.skip("%s is missing (scripts/setup makes it)" % LAB_PYTHON, allow_module_level=True)

NOTEBOOK = DEMO_NOTEBOOK.name
OTHER_LIBRARY = "from IPython.display import Javascript, display\ndisplay(Javascript(\"element.textContent = 'ok'\"))"


@pytest.fixture
def lab(front_end):
    """JupyterLab 4 or Notebook 7 (harness.front_ends.JupyterLab)."""
    return front_end


def test_first_start_asks_nothing_about_news(lab):
    # The question comes as a toast a moment after the first start.
    page = lab.page.page
    page.wait_for_timeout(3000)
    asked = page.locator(".Toastify__toast", has_text="news")
    assert asked.count() == 0, asked.first.inner_text()


def test_shift_enter_on_the_last_cell_puts_the_answer_between_it_and_the_new_cell(lab):
    page = lab.page
    ran = page.insert_code_cell_below(
        page.count() - 1, 'notebook_aide.generate_code_completion("request run with Shift+Enter", globals())'
    )
    before = page.cells()
    page.run(ran, "Shift+Enter", cells_after=len(before) + 2)
    page.screenshot("04-shift-enter-last-cell", ran + 1)
    cells = page.cells()
    assert cells[ran]["text"].endswith('"request run with Shift+Enter", globals())')
    assert (cells[ran + 1]["type"], cells[ran + 1]["text"]) == ("code", scripted.CODE)
    assert (cells[ran + 2]["type"], cells[ran + 2]["text"]) == ("code", "")  # the cell Shift+Enter added
    assert page.active_index() == ran + 1 and page.editor_focused_index() == ran + 1


@pytest.mark.parametrize("last", [False, True], ids=["inside", "last-cell"])
def test_shift_enter_on_a_markdown_answer_renders_it_and_moves_past_the_cell_that_asked(lab, last):
    """The answer lands above its cell, focused: Shift+Enter renders it and
    selects the cell after the one that asked, never the asking cell, whose
    next Shift+Enter would send the request again.  Past the last cell,
    Shift+Enter's own rule: a new cell below, in edit mode."""
    page = lab.page
    original = page.count()
    request = 'notebook_aide.generate_markdown("print(%r)", globals())' % ("last" if last else "inside")
    ran = page.insert_code_cell_below(page.count() - 1 if last else page.index_of("debug_mode=True"), request)
    if not last:
        page.insert_code_cell_below(ran, "after_the_asking_cell = 1")
    page.run(ran, "Control+Enter", cells_after=page.count() + 1)
    answer, asker = ran, ran + 1
    assert (page.cells()[answer]["type"], page.editor_focused_index()) == ("markdown", answer)
    asked = len(lab.completion_queries())
    count, runs = page.count(), page.execution_count(asker)

    page.page.keyboard.press("Shift+Enter")
    expected = count + 1 if last else count
    page.wait_for_count(expected)
    page.page.wait_for_function(
        "(i) => window.jupyterapp.shell.currentWidget.content.activeCellIndex === i", arg=asker + 1, timeout=10_000
    )
    page.screenshot("05-markdown-answer-rendered-%s" % ("last" if last else "inside"), answer)
    assert page.rendered(answer)
    if last:
        assert page.cells()[asker + 1]["text"] == ""
        page.page.wait_for_function(
            "() => document.activeElement && document.activeElement.closest('.cm-content')", timeout=10_000
        )
        assert page.editor_focused_index() == asker + 1
    # The next Shift+Enter runs what follows, not the request again.
    following = page.execution_count(asker + 1)
    page.page.keyboard.press("Escape")
    page.page.keyboard.press("Shift+Enter")
    if not last:
        page.page.wait_for_function(
            "(i) => window.jupyterapp.shell.currentWidget.content.model.cells.get(i).executionCount",
            arg=asker + 1, timeout=10_000,
        )
        assert page.execution_count(asker + 1) != following
    page.wait_for_idle()
    page.page.wait_for_timeout(1000)
    assert page.execution_count(asker) == runs
    assert len(lab.completion_queries()) == asked
    # The notebook as the other tests know it: the answer, the asking cell
    # and what came after it go (at the end, the cells Shift+Enter added).
    page.delete_cells(answer, page.count() if last else answer + 3)
    page.wait_for_count(original)


def test_a_click_elsewhere_while_the_engine_answers_moves_neither_the_answer_nor_the_selection(lab):
    page = lab.page
    anchor = page.index_of("debug_mode=True")
    ran = page.insert_code_cell_below(anchor, 'notebook_aide.generate_code_completion("%s", globals())' % SLOWLY)
    before = page.cells()
    elsewhere = page.index_of("sales = pd.DataFrame")

    def click_elsewhere():
        page.select(elsewhere)
        page.screenshot("05-clicked-elsewhere", elsewhere)

    page.watch_marks()
    page.run(ran, "Control+Enter", cells_after=len(before) + 1, during=click_elsewhere)
    page.screenshot("06-answer-below-the-slow-cell", ran + 1)
    cells = page.cells()
    assert (cells[ran + 1]["type"], cells[ran + 1]["text"]) == ("code", scripted.CODE)
    assert [(c["type"], c["text"]) for i, c in enumerate(cells) if i != ran + 1] == [
        (c["type"], c["text"]) for c in before]
    # The user had moved on: the selection stays where they put it, and the
    # answer's cell is marked instead.
    assert page.active_index() == elsewhere and page.editor_focused_index() is None
    assert page.marked() == [ran + 1]


def test_panel_submits_below_its_own_cell_and_prints_the_debug_answer_in_it(lab):
    page = lab.page
    ran = page.index_of("notebook_aide.generate_code(globals())")
    panel = page.open_panel(ran)
    output, dropdown, text_area, submit = panel.output, panel.dropdown, panel.text_area, panel.submit
    dropdown.select_option(value=scripted.SAMPLE_TITLE)
    sync_api.expect(text_area).to_have_value(scripted.SAMPLE_TEXT)
    page.screenshot("08-panel-sample-chosen", ran)

    # The user works elsewhere before pressing Submit.
    page.select(page.index_of("sales = pd.DataFrame"))
    before = page.cells()
    submit.click()
    page.wait_for_count(len(before) + 1)
    page.wait_for_idle()
    page.screenshot("09-panel-submitted", ran + 1)
    page.check_new_cell(before, ran + 1, "code", scripted.PANEL_CODE)
    assert lab.completion_queries()[-1].endswith("Write python code for: : " + scripted.SAMPLE_TEXT)

    dropdown.select_option(value="Debug Code")
    sync_api.expect(text_area).to_have_attribute("placeholder", "Enter your error response here.")
    text_area.fill(scripted.PANEL_ERROR)
    before = page.texts()
    submit.click()
    sync_api.expect(output).to_contain_text("You can try this:")
    page.wait_for_idle()
    page.screenshot("10-panel-debug", ran)
    assert page.shown_text(ran) == "You can try this:\n " + scripted.FIX + "\n"
    assert page.texts() == before
    assert lab.completion_queries()[-1].endswith(": " + scripted.PANEL_ERROR)


OTHER_WIDGET = (
    "import ipywidgets\n"
    "other = ipywidgets.Button(description='Other library')\n"
    "other.on_click(lambda b: print('printed by another library'))\n"
    "other"
)


def test_panel_submit_leaves_nothing_in_the_log_console_and_other_widgets_still_log(lab):
    if lab.front_end != "lab":
        pytest.skip("the Log Console is JupyterLab's")
    page = lab.page
    ran = page.index_of("notebook_aide.generate_code(globals())")
    page.run(ran, "Control+Enter")
    output = page.output(ran)
    dropdown = output.locator("select")
    dropdown.wait_for(state="visible")
    # The dropdown's label is shown whole.
    label = output.locator(".widget-dropdown label")
    sync_api.expect(label).to_have_text("Select Prompt:")
    assert label.evaluate("e => e.scrollWidth <= e.clientWidth")
    dropdown.select_option(value=scripted.SAMPLE_TITLE)
    before = page.count()
    output.locator("button", has_text="Submit").click()
    page.wait_for_count(before + 1)
    page.wait_for_idle()

    other = page.insert_code_cell_below(page.count() - 1, OTHER_WIDGET)
    page.run(other, "Control+Enter")
    page.output(other).locator("button", has_text="Other library").click()
    page.wait_for_idle()

    page.page.evaluate("() => window.jupyterapp.commands.execute('logconsole:open')")
    log = page.page.locator(".jp-LogConsolePanel")
    sync_api.expect(log).to_contain_text("printed by another library")
    page.screenshot("11-log-console", other)
    text = log.inner_text()
    assert "Javascript object" not in text and "You can try this" not in text


def test_two_notebooks_on_one_kernel_and_a_console_do_not_insert_into_each_other(lab):
    main = lab.page
    second = lab.open(SECOND)
    second.page.evaluate(
        "([path, id]) => { for (const w of window.jupyterapp.shell.widgets('main'))"
        " if (w.context && w.context.path === path) return w.sessionContext.changeKernel({id}); }",
        [SECOND, main.kernel_id()],
    )
    second.page.wait_for_function(
        "([path, id]) => { for (const w of window.jupyterapp.shell.widgets('main'))"
        " if (w.context && w.context.path === path) { const k = w.sessionContext.session"
        " && w.sessionContext.session.kernel; return !!k && k.id === id && k.status === 'idle'; } return false; }",
        arg=[SECOND, main.kernel_id()],
    )
    main_before = main.texts()
    second.run(0, "Control+Enter", cells_after=2)
    second.screenshot("11-second-notebook")
    assert second.texts() == [
        ("code", 'notebook_aide.generate_code_completion("from the second notebook", globals())'),
        ("code", scripted.CODE),
    ]
    assert main.texts() == main_before

    # And the other way round.
    if lab.front_end == "notebook":
        main.page.bring_to_front()
    ran = main.index_of('notebook_aide.generate_code_completion("total revenue')
    main.run(ran, "Control+Enter", cells_after=len(main_before) + 1)
    assert main.texts()[ran + 1] == ("code", scripted.CODE)
    assert len(second.texts()) == 2

    if lab.front_end == "lab":
        # A console on the notebook's kernel.
        main.page.evaluate(
            "([path, id]) => window.jupyterapp.commands.execute('console:create',"
            " {path, activate: true, kernelPreference: {id}})",
            [NOTEBOOK, main.kernel_id()],
        )
        prompt = main.page.locator(".jp-CodeConsole-promptCell .cm-content")
        prompt.wait_for(state="visible")
        prompt.click()
        main.page.keyboard.type('notebook_aide.optimize_code("x = 1", globals())')
        queries = len(lab.completion_queries())
        main.page.keyboard.press("Shift+Enter")
        main.page.wait_for_function("() => document.querySelectorAll('.jp-CodeConsole-content .jp-Cell').length >= 1")
        deadline = time.monotonic() + 30
        while len(lab.completion_queries()) == queries and time.monotonic() < deadline:
            time.sleep(0.1)
        main.page.wait_for_timeout(1000)  # time for any insertion to show
        main.screenshot("12-console")
        assert len(lab.completion_queries()) == queries + 1
        assert len(main.texts()) == len(main_before) + 1 and len(second.texts()) == 2


def test_each_answer_is_inserted_once_also_after_a_reload_or_reopening(lab):
    page = lab.page
    page.activate()
    if lab.front_end == "lab":
        # A second view of the same notebook.
        page.page.evaluate("() => window.jupyterapp.commands.execute('docmanager:clone')")
        page.page.wait_for_function(
            "(path) => Array.from(window.jupyterapp.shell.widgets('main'))"
            ".filter(w => w.context && w.context.path === path).length === 2",
            arg=NOTEBOOK,
        )
        page.wait_until_loaded()
    for call in ("notebook_aide.optimize_code(", "notebook_aide.generate_markdown("):
        count = page.count()
        page.run(page.index_of(call), "Control+Enter", cells_after=count + 1)
    page.page.wait_for_timeout(1000)  # a second insertion would show by now
    before = page.texts()
    assert len(before) == count + 1
    page.screenshot("13-two-views")
    page.save()
    saved = saved_outputs(lab.notebooks / NOTEBOOK)
    assert saved, "the saved notebook holds the outputs of the cells run"
    assert not [o for _, o in saved if "application/javascript" in o.get("data", {})]

    page.reload()
    page.page.wait_for_timeout(1000)
    page.screenshot("14-reloaded")
    assert page.texts() == before

    # Closed and opened again.
    if lab.front_end == "lab":
        page.page.evaluate(
            "(path) => Array.from(window.jupyterapp.shell.widgets('main'))"
            ".filter(w => w.context && w.context.path === path).forEach(w => w.close())",
            NOTEBOOK,
        )
        page.page.wait_for_function(
            "(path) => !Array.from(window.jupyterapp.shell.widgets('main'))"
            ".some(w => w.context && w.context.path === path)",
            arg=NOTEBOOK,
        )
        page.page.evaluate("(path) => window.jupyterapp.commands.execute('docmanager:open', {path})", NOTEBOOK)
        page.wait_until_loaded()
    else:
        page.page.goto(lab.server.url("/tree"))
        page.open(lab.server.notebook_url(NOTEBOOK))
    page.page.wait_for_timeout(1000)
    page.screenshot("15-reopened")
    assert page.texts() == before


def test_answers_of_one_cell_land_in_the_order_they_were_given(lab):
    page = lab.page
    several = ("notebook_aide.display_next_cell('# first')\n"
               "notebook_aide.display_previous_cell('# above')\n"
               "notebook_aide.display_next_cell('# second')")
    ran = page.insert_code_cell_below(page.count() - 1, several)
    after = page.insert_code_cell_below(ran, "x = 1")
    page.run(ran, "Control+Enter", cells_after=page.count() + 3)
    page.wait_for_idle()
    page.screenshot("15-several-answers", ran)
    texts = page.texts()
    assert texts[ran:after + 4] == [
        ("markdown", "# above"), ("code", several), ("code", "# first"), ("code", "# second"), ("code", "x = 1"),
    ]


def test_other_javascript_runs_and_no_classic_global_is_defined(lab):
    page = lab.page
    ran = page.insert_code_cell_below(page.count() - 1, OTHER_LIBRARY)
    count = page.count()
    page.run(ran, "Control+Enter")
    sync_api.expect(page.output(ran)).to_contain_text("ok")
    page.screenshot("16-other-library", ran)
    assert page.count() == count
    assert page.page.evaluate("() => typeof window.Jupyter") == "undefined"


_WATCH = (
    "(cell) => { cell.__seen = []; new MutationObserver(() => {"
    " for (const node of cell.querySelectorAll('.jp-OutputArea-child'))"
    " if (/Javascript|Jupyter is not defined|No renderer/.test(node.textContent)) cell.__seen.push(node.textContent);"
    " }).observe(cell, {subtree: true, childList: true, characterData: true}); }"
)


def test_the_answer_shows_nothing_in_the_cell_that_asked(lab):
    """Neither the answer's Javascript nor the data that replaces it shows in
    the cell's output: no error of the classic Notebook's program (which
    would fail here with "Jupyter is not defined"), no "No renderer could be
    found" for the data, no other trace."""
    page = lab.page
    # What the check sees: a failing program that is not an answer shows its error.
    failing = page.insert_code_cell_below(
        page.count() - 1, "from IPython.display import Javascript, display\ndisplay(Javascript('Jupyter.notebook.x()'))")
    page.cell_node(failing).element_handle().evaluate(_WATCH)
    page.run(failing, "Control+Enter")
    sync_api.expect(page.output(failing)).to_contain_text("Javascript Error")
    assert page.cell_node(failing).element_handle().evaluate("(cell) => cell.__seen.length") > 0

    ran = page.index_of('notebook_aide.generate_code_completion("total revenue')
    page.cell_node(ran).element_handle().evaluate(_WATCH)
    count = page.count()
    page.run(ran, "Control+Enter", cells_after=count + 1)
    page.wait_for_idle()
    assert page.texts()[ran + 1] == ("code", scripted.CODE)
    assert page.cell_node(ran).element_handle().evaluate("(cell) => cell.__seen") == []
