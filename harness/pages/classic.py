"""The classic Notebook page in a real browser, driven through Playwright.

Cells are read back through the page's own ``Jupyter.notebook`` object; they
are run the way a user runs them, by selecting a cell in command mode and
pressing the keys (Ctrl+Enter, Shift+Enter).  Every wait is on a state the
page reaches (a cell's execution finished, a number of cells, a text shown)
and is bounded.
"""

from __future__ import annotations

from typing import Optional

from .base import WAIT_MS, NotebookPage

# Marks, inside the page, when each code cell's execution has finished:
# its reply has come back and the kernel has gone idle for its request, so
# every output of the request (and the Javascript in it) has been handled.
_INSTALL_TRACKING = """() => {
    if (window.__corvaneTracking) return;
    window.__corvaneTracking = true;
    Jupyter.notebook.events.on('finished_execute.CodeCell', (event, data) => {
        data.cell.__finishedRuns = (data.cell.__finishedRuns || 0) + 1;
    });
}"""

_READ_CELLS = """() => Jupyter.notebook.get_cells().map(cell => ({
    type: cell.cell_type,
    text: cell.get_text(),
    ran: typeof cell.input_prompt_number === 'number',
    outputs: cell.output_area ? cell.output_area.outputs.map(output => ({
        output_type: output.output_type,
        name: output.name || null,
        text: output.text === undefined ? null : output.text,
        mimetypes: Object.keys(output.data || {}),
        plain: output.data && Object.keys(output.data).length === 1 && typeof output.data['text/plain'] === 'string'
            ? output.data['text/plain'] : null,
    })) : [],
}))"""


class ClassicPage(NotebookPage):
    """The notebook of a classic Notebook 6.5 page."""

    # -- loading -------------------------------------------------------------

    def wait_until_loaded(self) -> None:
        # Loaded, outputs rendered (saved Javascript outputs of a trusted
        # notebook run while they are rendered), kernel connected and
        # answering.
        self.page.wait_for_function(
            "() => window.Jupyter && Jupyter.notebook && Jupyter.notebook._fully_loaded"
            " && Jupyter.notebook.kernel && Jupyter.notebook.kernel.info_reply"
            " && Jupyter.notebook.kernel.is_connected()",
            timeout=WAIT_MS * 2,
        )
        self.page.evaluate(_INSTALL_TRACKING)

    # -- reading -------------------------------------------------------------

    def cells(self) -> list:
        return self.page.evaluate(_READ_CELLS)

    def count(self) -> int:
        return self.page.evaluate("() => Jupyter.notebook.ncells()")

    def selected_index(self) -> int:
        return self.page.evaluate("() => Jupyter.notebook.get_selected_index()")

    def focused_index(self) -> Optional[int]:
        """Index of the cell whose element (or something inside it) has the
        keyboard focus, or None."""
        return self.page.evaluate(
            """() => {
                const active = document.activeElement;
                const cells = Jupyter.notebook.get_cells();
                for (let i = 0; i < cells.length; i++) {
                    const element = cells[i].element[0];
                    if (element === active || element.contains(active)) return i;
                }
                return null;
            }"""
        )

    def is_focused(self, index: int) -> bool:
        # The Javascript of the answer selects the cell as it inserts it:
        # nothing is left to wait for once the run has ended.
        return self.selected_index() == index and self.focused_index() == index

    def output_errors(self) -> list:
        """The messages the output areas show for Javascript outputs that
        failed when they ran."""
        return self.page.locator(".output_area .js-error").all_inner_texts()

    def trusted(self) -> bool:
        return self.page.evaluate("() => Jupyter.notebook.trusted")

    # -- editing and running -------------------------------------------------

    def insert_code_cell_below(self, index: int, text: str) -> int:
        self.page.evaluate(
            "([index, text]) => Jupyter.notebook.insert_cell_below('code', index).set_text(text)", [index, text]
        )
        return index + 1

    def select(self, index: int) -> None:
        self.page.evaluate(
            "(index) => { Jupyter.notebook.select(index); Jupyter.notebook.command_mode();"
            " Jupyter.notebook.get_cell(index).element[0].focus(); }",
            index,
        )

    def run(self, index: int, keys: str = "Control+Enter", cells_after: Optional[int] = None, during=None):
        """Run code cell ``index`` with ``keys`` and wait until its execution
        has finished (and, when given, the notebook holds ``cells_after``
        cells).  ``during`` is called while the cell runs (to answer its
        input prompts); its result is returned."""
        self.select(index)
        handle = self.page.evaluate_handle("(index) => Jupyter.notebook.get_cell(index)", index)
        runs = self.page.evaluate("(cell) => cell.__finishedRuns || 0", handle)
        self.page.keyboard.press(keys)
        result = during() if during is not None else None
        self.page.wait_for_function(
            "([cell, runs]) => (cell.__finishedRuns || 0) > runs && !cell.element.hasClass('running')",
            arg=[handle, runs],
            timeout=WAIT_MS,
        )
        handle.dispose()
        if cells_after is not None:
            self.wait_for_count(cells_after)
        return result

    def wait_for_count(self, count: int) -> None:
        self.page.wait_for_function("(count) => Jupyter.notebook.ncells() === count", arg=count, timeout=WAIT_MS)

    def wait_for_idle(self) -> None:
        self.page.wait_for_selector("#kernel_indicator_icon.kernel_idle_icon", state="attached", timeout=WAIT_MS)

    def answer_input_prompts(self, answers) -> list:
        """Type each answer into the input prompt the kernel shows, in turn
        (as a user does, pressing Enter); returns the prompt texts seen."""
        prompts = []
        for answer in answers:
            # The next prompt gets an input box of its own: wait for this one
            # to go before looking for the next.
            box = self.page.wait_for_selector("input.raw_input", state="visible", timeout=WAIT_MS)
            prompts.append(self.page.locator(".raw_input_prompt").inner_text())
            box.fill(answer)
            box.press("Enter")
            box.wait_for_element_state("hidden", timeout=WAIT_MS)
            box.dispose()
        return prompts

    def save(self) -> None:
        self.page.evaluate("() => Jupyter.notebook.save_notebook()")
        self.page.wait_for_function("() => !Jupyter.notebook.dirty", timeout=WAIT_MS)

    # -- widgets of a cell's output ------------------------------------------

    def output(self, index: int):
        """Locator of the output area of cell ``index``."""
        return self.page.locator("#notebook-container > .cell").nth(index).locator(".output_wrapper")

    # -- evidence ------------------------------------------------------------

    def _scroll_to(self, index: int) -> None:
        self.page.evaluate(
            "(index) => Jupyter.notebook.get_cell(index).element[0].scrollIntoView({block: 'center'})", index
        )

