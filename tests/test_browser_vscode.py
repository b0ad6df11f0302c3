"""The assistant in VS Code's notebooks: the demo notebook in VS Code's web
build (code-server, from tests/vscode), with corvane's extension installed
from its .vsix, opened in Debian's chromium and driven with Playwright
(``front_end``, harness.front_ends); what every front end does alike is in
test_browser_front_ends.py.

Cells run on a real Jupyter kernel (the demo kernel, in a Jupyter server of
.venv-lab) through the tests' own notebook controller, which reports the
kernel's outputs as VS Code's Jupyter extension does (tests/vscode/controller:
which behaviour it copies, and why, is written at its top).  The notebook is
read back as VS Code's extension host holds it (``harness.pages.vscode``).
Screenshots of each step go to build/screenshots/vscode/.
"""

from __future__ import annotations

import json

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.parametrize("front_end", ["vscode"], indirect=True)]

pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")

from harness import browser as web  # noqa: E402

if web.CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from harness import code_server  # noqa: E402
from harness import scripted_engine as scripted  # noqa: E402
from harness.demo import DEMO_NOTEBOOK, LAB_PYTHON  # noqa: E402
from harness.front_ends import (  # noqa: E402
    ANSWER_THEN_CELLS,
    IMPORT,
    LANDING,
    SILENT_ASK,
    SILENT_CELL,
    OTHER,
    OTHER_LIBRARY,
    PROGRAMS,
    QUICK_CELLS,
    SEVERAL,
    SEVERAL_ANSWERS,
)
from harness.pages import saved_outputs  # noqa: E402
from harness.pages.vscode import WAIT_MS, WAIT_S  # noqa: E402
from harness.processes import wait_for  # noqa: E402

if not code_server.CODE_SERVER.exists():
    pytest.skip("code-server is not installed (scripts/setup installs it into tests/vscode)", allow_module_level=True)
if not LAB_PYTHON.exists():
    pytest.skip("%s is missing (scripts/setup makes it)" % LAB_PYTHON, allow_module_level=True)

CODE = scripted.CODE
NOTEBOOK = DEMO_NOTEBOOK.name


@pytest.fixture
def vscode(front_end):
    """VS Code's web build (harness.front_ends.VSCode)."""
    return front_end


def test_alt_enter_puts_the_answer_between_the_cell_and_the_cell_it_added(vscode):
    page = vscode.page
    ran = page.index_of('notebook_aide.generate_code_completion("total revenue')
    before = page.texts()
    page.run(ran, "Alt+Enter", cells_after=len(before) + 2)
    page.settle()
    page.screenshot("04-alt-enter")
    after = page.texts()
    assert after[ran + 1] == ("code", CODE)
    assert after[ran + 2] == ("code", "")  # the cell Alt+Enter added
    assert after[:ran + 1] + after[ran + 3:] == before
    wait_for(lambda: page.editing_index() == ran + 1, WAIT_S, "the answer's editor")


def test_an_answer_waits_for_a_silent_cell_run_after_the_cell_that_asked(vscode):
    """The asking cell's answer takes a few seconds; meanwhile the user runs
    the next cell, which prints nothing for five seconds.  The answer goes in
    only once that run has ended."""
    page = vscode.open(LANDING)
    if not page.cells()[0]["ran"]:
        assert page.cells()[0]["text"] == IMPORT
        page.run(0)
    ran, silent = page.index_of(SILENT_ASK), page.index_of(SILENT_CELL)
    assert silent == ran + 1
    count = page.count()
    # Shift+Enter on the asking cell selected the silent one: run it too.
    page.run(ran, during=lambda: page.page.keyboard.press("Shift+Enter"))

    def landed():
        notebook = page._notebook()
        return notebook if notebook and len(notebook["cells"]) == count + 1 else None

    # The first state that holds the answer (the state is written on every change).
    cells = wait_for(landed, WAIT_S, "the answer to land", interval=0.05)["cells"]
    page.screenshot("12-answer-after-the-silent-cell")
    assert (cells[ran + 1]["type"], cells[ran + 1]["text"]) == ("code", CODE)
    assert cells[ran + 2]["text"] == SILENT_CELL and cells[ran + 2]["ended"], "the answer landed while it ran"


def test_run_all_with_quick_cells_after_an_answer_saves_every_count_on_its_own_cell(vscode):
    """VS Code's own ipynb support writes each cell's execution count into
    the cell's metadata with an edit addressed by the cell's index, made when
    it sees the cell's execution end: a cell inserted while such edits are
    under way would shift them onto their neighbours (with their ids)."""
    page = vscode.open(ANSWER_THEN_CELLS)
    page.run_all(cells_after=len(QUICK_CELLS) + 3)
    page.settle()
    page.screenshot("11-run-all-quick-cells")
    page.save()
    saved = json.loads((vscode.notebooks / ANSWER_THEN_CELLS).read_text(encoding="utf-8"))["cells"]
    assert ["".join(c["source"]) for c in saved] == [
        "from corvane.velmora_gpt_sdk import notebook_aide", "notebook_aide.display_next_cell('# the answer')",
        "# the answer", *QUICK_CELLS]
    counts = [c.get("execution_count") for c in saved]
    assert counts[2] is None, counts
    ran = counts[:2] + counts[3:]
    assert None not in ran and ran == list(range(ran[0], ran[0] + len(ran))), counts
    ids = [c.get("id") for c in saved]
    assert ids[:2] + ids[3:] == ["c%d" % i for i in range(len(QUICK_CELLS) + 2)] and ids[2] not in ids[:2] + ids[3:]


def test_each_answer_is_inserted_once_also_in_two_editors_and_after_reopening(vscode):
    page = vscode.open(NOTEBOOK)
    # A second editor of the same notebook, side by side.
    page.command("View: Split Editor Right")
    shown = page.page.locator(".tabs-container .tab", has_text=NOTEBOOK)
    wait_for(lambda: shown.count() == 2, WAIT_S, "a second editor of the notebook")
    count = page.count()
    page.run(page.index_of("notebook_aide.optimize_code("), cells_after=count + 1)
    page.settle()
    page.screenshot("06-two-editors")
    before = page.texts()
    assert len(before) == count + 1
    page.save()
    saved = saved_outputs(vscode.notebooks / NOTEBOOK)
    assert saved, "the saved notebook holds the outputs of the cells run"
    assert not [o for _, o in saved if "application/javascript" in o.get("data", {})]

    # Reloaded, then closed and opened again.  With Alt+Enter's insertions
    # the notebook's last edit before this test, a reload right after the
    # save showed the older copy below at every run; after the settle time
    # it does not.
    page.settle()
    page.reload()
    page.settle()
    if page.texts() != before:
        # Seen with code-server 4.139.1 and Debian's chromium 156: after the
        # split editor, the reloaded page shows the notebook without the
        # last inserted cell, though the file saved above holds it. Marked,
        # not hidden: the run reports it as an expected failure.
        pytest.xfail("after a reload, VS Code shows an older copy of the notebook than the one saved")
    # The Run All notebook is unsaved too: saved first, so that closing asks nothing.
    page.command("File: Save All Files")
    wait_for(lambda: not any(n["dirty"] for n in vscode.server.state()["notebooks"]), WAIT_S, "every notebook saved")
    page.command("View: Close All Editors")
    # Another notebook of the folder may have changed after the save (the
    # last run of an earlier test's notebook ending on a loaded machine):
    # closing then asks whether to save it, and that one is saved. A question
    # about this test's notebook fails the test.
    asks = page.page.locator(".monaco-dialog-box", has_text="Do you want to save the changes you made to")

    def closed():
        if shown.count() == 0:
            return True
        if asks.count():
            question = asks.first.inner_text()
            assert NOTEBOOK not in question, question
            asks.first.get_by_role("button", name="Save", exact=True).click(timeout=WAIT_MS)
        return False

    wait_for(closed, WAIT_S, "the notebook's editors to close")
    page.open()
    page.settle()
    page.screenshot("07-reopened")
    assert page.texts() == before


def test_answers_of_one_cell_land_in_the_order_they_were_given(vscode):
    page = vscode.open(SEVERAL)
    page.run(0)
    page.run(1, cells_after=6)
    page.settle()
    page.screenshot("09-several-answers")
    assert page.texts() == [
        ("code", "from corvane.velmora_gpt_sdk import notebook_aide"),
        ("markdown", "# above"),
        ("code", SEVERAL_ANSWERS),
        ("code", "# first"),
        ("code", "# second"),
        ("code", "x = 1"),
    ]


def test_other_javascript_is_left_alone(vscode):
    page = vscode.open(OTHER)
    page.run(0)
    page.run(1)
    page.settle()
    page.screenshot("08-other-library")
    cells = page.cells()
    # No answer inserted; only the empty cell Shift+Enter adds after the last one.
    assert page.texts() == [("code", "from corvane.velmora_gpt_sdk import notebook_aide"), ("code", OTHER_LIBRARY),
                            ("code", "")]
    # Its output is as the kernel sent it.
    assert [sorted(items) for items in cells[1]["outputs"]] == [["application/javascript", "text/plain"]]


# Counts, in a frame, every read of the classic Notebook's global.
_TRAP = ("() => { if (!('__jupyterReads' in window)) { window.__jupyterReads = 0;"
         " Object.defineProperty(window, 'Jupyter', {configurable: true,"
         " get() { window.__jupyterReads++; throw new ReferenceError('Jupyter is not defined'); }}); } }")


def _jupyter_reads(page) -> int:
    """The reads of `Jupyter` in the page's frames (the outputs' webviews among them) since the trap was set."""
    total = 0
    for frame in page.frames:
        try:
            total += frame.evaluate("() => window.__jupyterReads || 0")
        except Exception:  # a frame that went away meanwhile
            pass
    return total


def _set_traps(page) -> None:
    for frame in page.frames:
        try:
            frame.evaluate(_TRAP)
        except Exception:
            pass


def test_the_answers_program_never_runs(vscode):
    """VS Code renders the answer's item (as nothing), never the classic
    Notebook's program beside it, which would fail with "Jupyter is not
    defined" in the output's webview."""
    page = vscode.open(PROGRAMS)
    page.run(0)
    # A program that is not an answer, so that the outputs' webview exists.
    page.run(1)
    page.settle()
    _set_traps(page.page)
    page.run(2, cells_after=5)
    page.settle(3)
    page.screenshot("10-answer-program-not-run")
    assert page.texts()[3] == ("code", "# the answer")
    reads = _jupyter_reads(page.page)
    # What the check sees: the same kind of program, not an answer, is run.
    page.run(4)
    wait_for(lambda: _jupyter_reads(page.page) > reads, WAIT_S, "the other program to read Jupyter")
    assert reads == 0
    assert page.output_errors() == []
