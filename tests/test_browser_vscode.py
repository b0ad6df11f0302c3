"""The assistant in VS Code's notebooks: the demo notebook in VS Code's web
build (code-server, from tests/vscode), with corvane's extension installed
from its .vsix, opened in Debian's chromium and driven with Playwright.

Cells run on a real Jupyter kernel (the demo kernel, in a Jupyter server of
.venv-lab) through the tests' own notebook controller, which reports the
kernel's outputs as VS Code's Jupyter extension does (tests/vscode/controller:
which behaviour it copies, and why, is written at its top).  The notebook is
read back as VS Code's extension host holds it (``harness.pages.vscode``).
Screenshots of each step go to build/screenshots/vscode/.
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.browser

pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")

from harness import browser as web  # noqa: E402

if web.CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from harness import code_server  # noqa: E402
from harness import scripted_engine as scripted  # noqa: E402
from harness.code_server import CodeServer  # noqa: E402
from harness.demo import DEMO_NOTEBOOK, LAB_PYTHON, notebook_of, store_demo_login  # noqa: E402
from harness.environment import KERNEL_NAME  # noqa: E402
from harness.pages import saved_outputs  # noqa: E402
from harness.pages.vscode import WAIT_S, VSCodePage  # noqa: E402
from harness.processes import NotebookServer, free_port, wait_for  # noqa: E402

if not code_server.CODE_SERVER.exists():
    pytest.skip("code-server is not installed (scripts/setup installs it into tests/vscode)", allow_module_level=True)
if not LAB_PYTHON.exists():
    pytest.skip("%s is missing (scripts/setup makes it)" % LAB_PYTHON, allow_module_level=True)

CODE, EXPLANATION, FIX, OPTIMIZED = scripted.CODE, scripted.EXPLANATION, scripted.FIX, scripted.OPTIMIZED
FRAME_DESCRIPTION = scripted.FRAME_DESCRIPTION
NOTEBOOK = DEMO_NOTEBOOK.name
REPO = Path(__file__).resolve().parent.parent
RUN_ALL = "run-all.ipynb"
OTHER = "other.ipynb"
OTHER_LIBRARY = "from IPython.display import Javascript, display\ndisplay(Javascript(\"element.textContent = 'ok'\"))"
SEVERAL = "several.ipynb"
PROGRAMS = "programs.ipynb"
ANSWER_THEN_CELLS = "answer-then-cells.ipynb"
# Quick cells that run, and end, right after the answer was shown.
QUICK_CELLS = ["x = %d" % i if i % 2 else "print(%d)" % i for i in range(8)]
# A program of the classic Notebook's kind that is not an answer: VS Code runs it.
FAILING_PROGRAM = "from IPython.display import Javascript, display\ndisplay(Javascript('Jupyter.notebook.x()'))"
# Answers of one cell, in the order they are given.
SEVERAL_ANSWERS = ("notebook_aide.display_next_cell('# first')\n"
                   "notebook_aide.display_previous_cell('# above')\n"
                   "notebook_aide.display_next_cell('# second')")
SHOTS = web.SCREENSHOTS / "vscode"
ANSWER_ITEM = "application/vnd.corvane.answer+json"


def _vsix(root: Path) -> Path:
    """corvane's extension packaged as scripts/release.py packages it."""
    out = root / "vsix"
    subprocess.run([str(REPO / "scripts" / "release_vsix.py"), str(out)], check=True, capture_output=True, timeout=600,
                   env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"})
    (vsix,) = out.glob("corvane-cells-*.vsix")
    return vsix


class VSCode:
    def __init__(self, page: VSCodePage, browser_page, server: CodeServer, notebooks: Path, service):
        self.page = page
        self.browser_page = browser_page
        self.server = server
        self.notebooks = notebooks
        self.service = service

    def completion_queries(self) -> list:
        return web.completion_queries(self.service)

    def open(self, name: str) -> VSCodePage:
        other = VSCodePage(self.browser_page, self.server, name, SHOTS)
        other.open()
        return other


@pytest.fixture(scope="module")
def vscode(tmp_path_factory, tenant_service):
    root = tmp_path_factory.mktemp("browser-vscode")
    vsix = _vsix(root)
    scenario, kernel_env = web.demo_kernel(root, tenant_service, scripted.ScriptedEngine())
    store_demo_login(kernel_env)
    notebooks = web.demo_notebooks(root / "notebooks", RUN_ALL)
    (notebooks / OTHER).write_text(json.dumps(notebook_of("from corvane.velmora_gpt_sdk import notebook_aide",
                                                        OTHER_LIBRARY)), encoding="utf-8")
    (notebooks / SEVERAL).write_text(json.dumps(notebook_of("from corvane.velmora_gpt_sdk import notebook_aide",
                                                          SEVERAL_ANSWERS, "x = 1")), encoding="utf-8")
    (notebooks / ANSWER_THEN_CELLS).write_text(json.dumps(notebook_of(
        "from corvane.velmora_gpt_sdk import notebook_aide", "notebook_aide.display_next_cell('# the answer')",
        *QUICK_CELLS)), encoding="utf-8")
    (notebooks / PROGRAMS).write_text(json.dumps(notebook_of(
        "from corvane.velmora_gpt_sdk import notebook_aide", FAILING_PROGRAM,
        "notebook_aide.display_next_cell('# the answer')", FAILING_PROGRAM)), encoding="utf-8")
    web.fresh_screenshots(SHOTS)
    try:
        with NotebookServer(root / "jupyter", notebooks, kernel_env, python=str(LAB_PYTHON),
                            front_end="lab") as jupyter:
            with CodeServer(root / "code-server", notebooks, vsix, jupyter.url("", with_token=False), jupyter.token,
                            KERNEL_NAME, free_port()) as server:
                with web.chromium() as browser:
                    browser_page = browser.new_page(viewport={"width": 1400, "height": 1000})
                    browser_page.set_default_timeout(30_000)
                    browser_page.goto(server.url())
                    notebook = VSCodePage(browser_page, server, NOTEBOOK, SHOTS)
                    notebook.open()
                    notebook.screenshot("01-opened")
                    notebook.run(notebook.index_of("from corvane.velmora_gpt_sdk import notebook_aide"))
                    notebook.run(notebook.index_of("import pandas as pd"))
                    notebook.screenshot("02-frame")
                    yield VSCode(notebook, browser_page, server, notebooks, tenant_service)
    finally:
        tenant_service.reset()


def _check_new_cell(page: VSCodePage, before: list, new: int, kind: str, answer: str) -> None:
    cells = page.cells()
    assert (cells[new]["type"], cells[new]["text"]) == (kind, answer)
    assert cells[new]["outputs"] == [] and not cells[new]["ran"]  # inserted, not run
    wait_for(lambda: page.editing_index() == new and page.editor_focused_in_page(), WAIT_S,
                          "the new cell's editor to have the focus")
    assert page.selected_index() == new
    # Everything else is where it was.
    assert [(c["type"], c["text"]) for i, c in enumerate(cells) if i != new] == [
        (c["type"], c["text"]) for c in before
    ]


@pytest.mark.parametrize("call, kind, place, answer", scripted.CELL_ANSWERS, ids=scripted.CELL_ANSWER_IDS)
def test_answer_becomes_a_new_focused_cell_next_to_the_cell_run(vscode, call, kind, place, answer):
    page = vscode.page
    ran = page.index_of(call)
    before = page.cells()
    # Shift+Enter selects the next cell first: the answer still lands next to
    # the cell that asked.
    page.run(ran, "Shift+Enter", cells_after=len(before) + 1)
    new = ran + 1 if place == "below" else ran
    page.screenshot("03-%s" % call.split("(")[0].split(".")[-1])
    _check_new_cell(page, before, new, kind, answer)
    assert FRAME_DESCRIPTION in vscode.completion_queries()[-1]
    # The asking cell keeps the answer as data, which the extension's
    # renderer shows as nothing.
    asked = ran if place == "below" else ran + 1
    wait_for(lambda: [ANSWER_ITEM] in page.cells()[asked]["outputs"], WAIT_S, "the answer's data in its cell")
    assert not [f for f in page.page.frames if f.locator("text=No renderer").count()]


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


def test_debug_mode_prints_the_fix_and_adds_no_cell(vscode):
    page = vscode.page
    ran = page.index_of("notebook_aide.generate_code_completion(\"KeyError")
    before = page.texts()
    page.run(ran)
    page.settle()
    page.screenshot("04-debug-mode")
    assert page.texts() == before
    assert page.stream_text(ran) == "You can try this:\n " + FIX + "\n"


def test_run_all_puts_every_answer_next_to_its_cell(vscode):
    page = vscode.open(RUN_ALL)
    before = page.cells()
    page.run_all(cells_after=len(before) + 3)
    page.settle()
    page.screenshot("05-run-all")
    after = page.texts()
    optimize = page.index_of("notebook_aide.optimize_code(")
    markdown = page.index_of("notebook_aide.generate_markdown(")
    completion = page.index_of('notebook_aide.generate_code_completion("total revenue')
    assert after[optimize + 1] == ("code", OPTIMIZED)
    assert after[markdown - 1] == ("markdown", EXPLANATION)
    assert after[completion + 1] == ("code", CODE)
    rest = [t for i, t in enumerate(after) if i not in (optimize + 1, markdown - 1, completion + 1)]
    assert rest == [(c["type"], c["text"]) for c in before]
    assert page.stream_text(page.index_of("debug_mode=True")) == "You can try this:\n " + FIX + "\n"

    # The saved file gives every cell its own count: the cells that ran the
    # counts of their runs, in order; the inserted answers, which never ran, none.
    page.save()
    saved = json.loads((vscode.notebooks / RUN_ALL).read_text(encoding="utf-8"))["cells"]
    assert [("markdown" if c["cell_type"] == "markdown" else "code", "".join(c["source"])) for c in saved] == after
    inserted = {optimize + 1, completion + 1}
    counts = [(i, c.get("execution_count")) for i, c in enumerate(saved) if c["cell_type"] == "code"]
    assert [n for i, n in counts if i in inserted] == [None, None], counts
    ran = [n for i, n in counts if i not in inserted]
    assert None not in ran and ran == sorted(ran) and len(set(ran)) == len(ran), counts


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

    # Reloaded, then closed and opened again.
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
    wait_for(lambda: shown.count() == 0, WAIT_S, "the notebook's editors to close")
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
    assert not [f for f in page.page.frames if f.locator("text=No renderer").count()]
