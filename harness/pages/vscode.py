"""A notebook in VS Code's web build (code-server, ``harness.code_server``)
in a real browser, driven through Playwright.

The notebook is read back as VS Code's extension host holds it: the tests'
notebook controller writes every open notebook to a JSON file on each change
(cells, output MIME types, stdout, the selection, the cell whose editor has
the focus), never through corvane's extension.  Cells are reached and run
with real key presses; every wait is on a state VS Code reaches and is
bounded.
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable, Optional

from ..code_server import CodeServer
from ..processes import wait_for
from .base import WAIT_MS, NotebookPage

WAIT_S = WAIT_MS / 1000

# The text corvane's extension shows, for a moment, in the status bar of a
# new cell that landed without taking the focus.
LANDED_TEXT = "New answer"

# Records, from now on, the index of each cell row that shows the mark
# (window.__corvaneMarked).
_WATCH_MARKS = """() => {
    const marked = window.__corvaneMarked = [];
    if (window.__corvaneMarks) window.__corvaneMarks.disconnect();
    const scan = () => {
        for (const row of document.querySelectorAll('.notebook-editor .monaco-list-row')) {
            const index = Number(row.getAttribute('data-index'));
            if (!marked.includes(index) && Array.from(row.querySelectorAll('.cell-status-item'))
                    .some(item => item.textContent.includes('%s'))) marked.push(index);
        }
    };
    window.__corvaneMarks = new MutationObserver(scan);
    window.__corvaneMarks.observe(document.body, {subtree: true, childList: true, characterData: true});
}""" % LANDED_TEXT


def retried(action: Callable[[], None], done: Callable[[], object], what: str, attempts: int = 3,
            timeout: float = WAIT_S) -> None:
    """Does `action`, then waits for `done()` (a share of `timeout`), again
    while it stays false, up to `attempts` times; the last wait's
    TimeoutError is raised.  For a key press or a click that a loaded
    machine once let reach no editor: made again only while nothing it
    causes has shown."""
    for attempt in range(attempts):
        action()
        try:
            wait_for(done, timeout / attempts, what)
            return
        except TimeoutError:
            if attempt == attempts - 1:
                raise


class VSCodePage(NotebookPage):
    """The notebook `name` (a file of the open folder) in code-server's page."""

    def __init__(self, page, server: CodeServer, name: str, screenshot_dir: Optional[Path] = None):
        super().__init__(page, screenshot_dir)
        self.server = server
        self.name = name
        self.path = str(server.folder / name)

    # -- reading -------------------------------------------------------------

    def _notebook(self) -> Optional[dict]:
        for notebook in self.server.state()["notebooks"]:
            if notebook["path"] == self.path:
                return notebook
        return None

    def notebook(self) -> dict:
        return wait_for(self._notebook, WAIT_S, "VS Code to hold " + self.name)

    def cells(self) -> list:
        """Each cell as ``{"type", "text", "outputs", "stdout", "ran",
        "ended"}`` ("ended": its last run has ended), an output as the list
        of its items' MIME types."""
        return self.notebook()["cells"]

    def count(self) -> int:
        return len(self.cells())

    def stream_text(self, index: int, name: str = "stdout") -> str:
        assert name == "stdout", "only stdout is read back"
        return self.cells()[index]["stdout"]

    def selected_index(self) -> Optional[int]:
        selections = self.notebook()["selections"]
        return selections[0][0] if selections and selections[0][1] == selections[0][0] + 1 else None

    def editing_index(self) -> int:
        return self.notebook()["editing"]

    def output_types(self, index: int) -> list:
        return self.cells()[index]["outputs"]

    def is_focused(self, index: int) -> bool:
        # VS Code gives the new cell's editor the focus a moment after the
        # cell shows.
        wait_for(lambda: self.editing_index() == index and self.editor_focused_in_page(), WAIT_S,
                 "the editor of cell %d to have the focus" % index)
        return self.selected_index() == index

    def focused_row(self) -> Optional[int]:
        """Index of the cell row whose text editor holds the page's focus."""
        return self.page.evaluate(
            "() => { const a = document.activeElement; const row = a && a.closest('.monaco-list-row');"
            " return row && a.closest('.monaco-editor') ? Number(row.getAttribute('data-index')) : null; }")

    def typing_in(self, index: int) -> bool:
        """Cell ``index`` is the selected cell and its text editor holds the
        keyboard focus (now, without waiting)."""
        return self.selected_index() == index and self.editing_index() == index and self.focused_row() == index

    def watch_marks(self) -> None:
        """From now on, records each cell that shows the mark of an answer
        that landed without the focus (``marked()``: their indices then)."""
        self.page.evaluate(_WATCH_MARKS)

    def marked(self) -> list:
        return self.page.evaluate("() => window.__corvaneMarked")

    def output_errors(self) -> list:
        """The outputs' webviews that show "No renderer" for an output's data."""
        return [frame.url for frame in self.page.frames if frame.locator("text=No renderer").count()]

    def editor_focused_in_page(self) -> bool:
        """The page's focus is in the text editor of the focused cell row."""
        return self.page.evaluate(
            "() => { const a = document.activeElement; const row = a && a.closest('.monaco-list-row.focused');"
            " return !!row && !!a.closest('.monaco-editor') && !!row.querySelector('.monaco-editor.focused'); }")

    # -- waiting ---------------------------------------------------------------

    def wait_for_count(self, count: int, timeout: float = WAIT_S) -> None:
        wait_for(lambda: self._notebook() and len(self._notebook()["cells"]) == count, timeout,
                  "%d cells in %s" % (count, self.name))

    def wait_until_ran(self, text: str, timeout: float = WAIT_S) -> None:
        """Waits until the cell holding `text` has run (wherever insertions
        have moved it)."""
        wait_for(lambda: self._notebook() and any(c["ran"] for c in self._notebook()["cells"] if c["text"] == text),
                  timeout, "the cell %r to run" % text[:40])

    # -- acting ----------------------------------------------------------------

    def open(self, url: Optional[str] = None) -> None:
        """Opens the notebook from Quick Open, as a user would (after going
        to `url` when given)."""
        if url is not None:
            self.page.goto(url)
        self.page.wait_for_selector(".monaco-workbench .part.editor", timeout=WAIT_S * 3000)
        self.page.keyboard.press("Control+p")
        box = self.page.locator(".quick-input-widget input >> visible=true").first
        box.wait_for(timeout=WAIT_MS)
        self.page.keyboard.type(self.name)
        wait_for(lambda: box.input_value() == self.name, WAIT_S, "Quick Open to hold %r" % self.name)
        # Picked by a click: the first row may still be a recently opened file.
        self.page.locator(".quick-input-list .monaco-list-row[aria-label*='%s']" % self.name).first.click(
            timeout=WAIT_MS)
        self.page.locator(".tab.active", has_text=self.name).first.wait_for(timeout=WAIT_MS)
        self.wait_until_loaded()

    def reload(self) -> None:
        """Reloads the page; the notebooks are read again only once the new
        extension host has written them."""
        self.server.state_file.unlink(missing_ok=True)
        self.page.reload()
        self.wait_until_loaded()

    def wait_until_loaded(self) -> None:
        self.page.wait_for_selector(".notebook-editor .monaco-list-row", state="attached", timeout=WAIT_S * 3000)
        self.notebook()
        # The tests' controller is the kernel the notebook will run on.
        self.page.locator(".notebook-editor [aria-label*='tests kernel'] >> visible=true").first.wait_for(
            timeout=WAIT_S * 1000)

    def command(self, title: str) -> None:
        """Runs a command from the command palette, typed as a user would,
        then picked from the list with a click (the first row need not be
        that command)."""
        self.page.keyboard.press("Control+Shift+P")
        box = self.page.locator(".quick-input-widget input >> visible=true").first
        box.wait_for(timeout=WAIT_MS)
        self.page.keyboard.type(title)
        wait_for(lambda: box.input_value() == ">" + title, WAIT_S, "the palette to hold %r" % title)
        self.page.locator(".quick-input-list .monaco-list-row", has_text=title).first.click(timeout=WAIT_MS)

    def go_to(self, index: int) -> None:
        """Makes cell `index` the focused cell, with the keyboard: the first
        cell, then Down arrow presses (in command mode).  On a loaded
        machine, with two editors of the notebook, the presses once went to
        an editor that was not focused yet and the selection stayed where it
        was: the presses are made again from the first cell."""

        def press():
            # The tab of the notebook's editor gives the notebook the focus
            # (and brings it to the front, where another editor was).
            self._click_tab(self.page.locator(".tab", has_text=self.name).first)
            self.page.keyboard.press("Escape")
            self.page.keyboard.press("Control+Home")
            for _ in range(index):
                self.page.keyboard.press("ArrowDown")

        retried(press, lambda: self.selected_index() == index, "cell %d to be selected" % index)

    def click_editor(self, index: int) -> None:
        """Clicks into the text editor of cell `index`, as a user does to
        type there, and waits until it has the focus."""
        # The notebooks opened before keep their (hidden) editors in the page.
        row = self.page.locator(".notebook-editor .monaco-list-row[data-index='%d'] >> visible=true" % index).first
        row.locator(".monaco-editor .view-lines").first.click(timeout=WAIT_MS)
        wait_for(lambda: self.editing_index() == index and self.focused_row() == index, WAIT_S,
                 "the editor of cell %d to have the focus" % index)

    def run(self, index: int, keys: str = "Shift+Enter", cells_after: Optional[int] = None, during=None):
        """Runs cell `index` with `keys` pressed in command mode: Shift+Enter
        (run, then select the next cell) or Alt+Enter (run, then insert an
        empty cell below).  VS Code's web build binds Ctrl+Enter to inserting
        a cell in command mode and to a new line in the cell's editor.
        ``during`` is called once the key has reached the cell, before the
        waits; its result is returned."""
        text = self.cells()[index]["text"]
        count = self.count()

        def press():
            self.go_to(index)
            self.page.keyboard.press(keys)

        # Either key moves the selection off the cell at once (Alt+Enter by
        # the cell it inserts). On a loaded machine with two editors of the
        # notebook, the key once reached no editor after the selection had:
        # it is pressed again only when nothing moved.
        retried(press, lambda: self._moved(index, text, count), "the run key to reach cell %d" % index)
        result = during() if during is not None else None
        if cells_after is not None:
            self.wait_for_count(cells_after)
        self.wait_until_ran(text)
        return result

    def _moved(self, index: int, text: str, count: int) -> bool:
        notebook = self._notebook()
        if not notebook:
            return False
        selections = notebook["selections"]
        return (len(notebook["cells"]) != count or not selections or selections[0][0] != index
                or any(c["ran"] for c in notebook["cells"] if c["text"] == text))

    def _click_tab(self, tab) -> None:
        """Clicks an editor's tab and takes the mouse off the tabs: a tab left
        under the mouse shows its file's path in a hover, which under a long
        temporary folder lies over the notebook's toolbar (Run All), and a
        hover under the mouse stays open."""
        tab.click()
        self._mouse_on_the_cells()

    def _mouse_on_the_cells(self) -> None:
        box = self.page.locator(".notebook-editor").first.bounding_box()
        if box is not None:
            self.page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] - 8)

    def run_all(self, cells_after: Optional[int] = None) -> None:
        self._mouse_on_the_cells()
        self.page.get_by_role("button", name="Run All").first.click()
        if cells_after is not None:
            self.wait_for_count(cells_after, timeout=WAIT_S * 2)

    def save(self) -> None:
        """Ctrl+S with the notebook's editor focused.  On a loaded machine a
        single Ctrl+S after an answer landed once left the notebook unsaved
        for 30 s (the key reached no editor): the notebook's tab is clicked
        first, and the key pressed again while the notebook stays unsaved."""

        def press():
            self._click_tab(self.page.locator(".tab.active", has_text=self.name).first)
            self.page.keyboard.press("Control+s")

        retried(press, lambda: not self.notebook()["dirty"], "the notebook to be saved")

    def _scroll_to(self, index: int) -> None:
        pass  # the screenshots show the notebook as the steps left it
