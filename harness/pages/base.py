"""What every notebook page object does the same way, whatever the front
end: loading and reloading, reading the cells back, finding a cell by its
text, the panel's widgets in a cell's output, screenshots.

A front end's page object (``ClassicPage``, ``LabPage``, ``VSCodePage``)
gives the rest: ``wait_until_loaded()``, ``cells()`` (each ``{"type",
"text", "outputs", "ran"}``, an output ``{"output_type", "name", "text",
"mimetypes"}``; "ran" when the cell has been run), ``count()``,
``run(index, keys, cells_after=None, during=None)``, ``output(index)`` (a
Playwright locator of the cell's output area), ``is_focused(index)``,
``output_errors()`` and ``_scroll_to(index)``; JupyterLab's and VS Code's
also ``click_editor(index)``, ``typing_in(index)``, ``watch_marks()`` and
``marked()`` (the cells an answer landed in without taking the focus).
``live_lines()`` and ``stop_line()`` read and stop the live line of a
request that is out.
Every wait is on a state the page reaches and is bounded by ``WAIT_MS``.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Optional

WAIT_MS = 30_000


class Panel:
    """The assistant's panel in a cell's output: the drop-down of requests,
    the text area and the Submit button (Playwright locators)."""

    def __init__(self, output):
        self.output = output
        self.dropdown = output.locator("select")
        self.text_area = output.locator("textarea")
        self.submit = output.locator("button", has_text="Submit")

    def choose(self, title: str) -> None:
        self.dropdown.select_option(value=title)


class NotebookPage:
    """A notebook open in a browser page (Playwright's ``page``); screenshots
    go to ``screenshot_dir`` when given."""

    def __init__(self, page, screenshot_dir: Optional[Path] = None):
        self.page = page
        self.screenshot_dir = screenshot_dir

    # -- loading -------------------------------------------------------------

    def open(self, url: str) -> None:
        self.page.goto(url)
        self.wait_until_loaded()

    def reload(self) -> None:
        self.page.reload()
        self.wait_until_loaded()

    def wait_until_loaded(self) -> None:
        raise NotImplementedError

    # -- reading -------------------------------------------------------------

    def cells(self) -> list:
        raise NotImplementedError

    def count(self) -> int:
        raise NotImplementedError

    def output_types(self, index: int) -> list:
        """The MIME types of each output of cell ``index``."""
        return [output["mimetypes"] for output in self.cells()[index]["outputs"]]

    def texts(self) -> list:
        """(type, text) of every cell."""
        return [(c["type"], c["text"]) for c in self.cells()]

    def index_of(self, fragment: str, cell_type: str = "code") -> int:
        """Index of the one cell of ``cell_type`` whose text holds ``fragment``."""
        found = [
            i for i, cell in enumerate(self.cells()) if cell["type"] == cell_type and fragment in cell["text"]
        ]
        if len(found) != 1:
            raise AssertionError("%d %s cells hold %r" % (len(found), cell_type, fragment))
        return found[0]

    def stream_text(self, index: int, name: str = "stdout") -> str:
        return "".join(
            output["text"]
            for output in self.cells()[index]["outputs"]
            if output["output_type"] == "stream" and output["name"] == name
        )

    def shown_text(self, index: int) -> str:
        """What cell `index` shows as text, in order: what it printed to
        stdout and its displays of a text alone."""
        return "".join(
            output["text"] if output["output_type"] == "stream" else output.get("plain") or ""
            for output in self.cells()[index]["outputs"]
            if output["output_type"] != "stream" or output["name"] == "stdout"
        )

    # -- running -------------------------------------------------------------

    def run(self, index: int, keys: str = "Control+Enter", cells_after: Optional[int] = None, during=None):
        raise NotImplementedError

    def output(self, index: int):
        raise NotImplementedError

    def is_focused(self, index: int) -> bool:
        """Cell ``index`` is the selected cell and has the keyboard focus
        (in its editor, where the front end puts it there), once the page
        has moved it."""
        raise NotImplementedError

    def output_errors(self) -> list:
        """What the page shows of outputs it failed to show or to run (an
        error of their Javascript, no renderer for their data)."""
        raise NotImplementedError

    def settle(self, seconds: float = 1.5) -> None:
        """Time for anything still on its way (a late second insertion) to show."""
        self.page.wait_for_timeout(seconds * 1000)

    def check_new_cell(self, before: list, new: int, cell_type: str, text: str) -> None:
        """Asserts what the user sees once an answer has landed: cell ``new``
        holds it and has not run, it is the selected cell and has the
        keyboard focus, and the other cells are those of ``before``
        (``cells()`` read before the answer came), in their order."""
        cells = self.cells()
        assert (cells[new]["type"], cells[new]["text"]) == (cell_type, text)
        assert cells[new]["outputs"] == [] and not cells[new]["ran"]  # inserted, not run
        assert self.is_focused(new)
        assert [(c["type"], c["text"]) for i, c in enumerate(cells) if i != new] == [
            (c["type"], c["text"]) for c in before
        ]

    def open_panel(self, index: int, keys: str = "Control+Enter") -> Panel:
        """Runs the cell that shows the panel and returns the panel once its
        drop-down shows."""
        self.run(index, keys)
        panel = Panel(self.output(index))
        panel.dropdown.wait_for(state="visible")
        return panel

    # -- a request's live line ----------------------------------------------

    def live_lines(self) -> list:
        """The texts of the live lines the page shows now (a request that is
        out), in any of its frames: VS Code renders outputs in a webview."""
        texts = []
        for frame in self.page.frames:
            try:
                texts += [t for t in frame.locator(".corvane-progress").all_inner_texts() if t.strip()]
            except Exception:  # a frame that went away meanwhile
                continue
        return texts

    def stop_line(self) -> None:
        """Clicks the Stop of the live line shown (in whichever frame)."""
        for frame in self.page.frames:
            try:
                button = frame.locator(".corvane-progress button")
                if button.count():
                    button.first.click()
                    return
            except Exception:
                continue
        raise AssertionError("no live line with a Stop is shown")

    # -- evidence ------------------------------------------------------------

    def _scroll_to(self, index: int) -> None:
        raise NotImplementedError

    def screenshot(self, name: str, index: Optional[int] = None) -> Optional[Path]:
        """A picture of the page, with cell ``index`` (when given) scrolled
        to the middle; the notebook scrolls inside its own pane, so a
        full-page picture would show no more."""
        if self.screenshot_dir is None:
            return None
        if index is not None:
            self._scroll_to(index)
        self.screenshot_dir.mkdir(parents=True, exist_ok=True)
        path = self.screenshot_dir / (re.sub(r"[^A-Za-z0-9_.-]+", "-", name) + ".png")
        self.page.screenshot(path=str(path))
        return path


def saved_outputs(path: Path) -> list:
    """Every output of the saved notebook file, as (cell index, output)."""
    notebook = json.loads(Path(path).read_text(encoding="utf-8"))
    return [
        (index, output)
        for index, cell in enumerate(notebook["cells"])
        for output in cell.get("outputs", [])
    ]
