"""A notebook in JupyterLab 4 or Notebook 7 in a real browser, driven
through Playwright.

The server runs with ``expose_app_in_browser``, so the page holds the
application as ``window.jupyterapp``; the notebook is read back through its
document model (the cells, their outputs), never through corvane's own
extension.  Cells are selected by clicking their prompt and run with real
key presses, the toolbar's run button or the Run menu; widgets are clicked
for real.  Every wait is on a state the page reaches and is bounded.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional

from .base import WAIT_MS, NotebookPage

# The panel of the notebook at `path`: the one the user is in when it is
# shown in several views.
_PANEL = """
const panelOf = (path) => {
    const app = window.jupyterapp;
    const current = app.shell.currentWidget;
    if (current && current.context && current.context.path === path && current.content.model) return current;
    for (const widget of app.shell.widgets('main')) {
        if (widget.context && widget.context.path === path && widget.content && widget.content.model) return widget;
    }
    return null;
};
"""


def _js(body: str) -> str:
    return "(arg) => {" + _PANEL + body + "}"


_READ_CELLS = _js("""
    const model = panelOf(arg).content.model;
    const cells = [];
    for (let i = 0; i < model.cells.length; i++) {
        const cell = model.cells.get(i);
        cells.push({
            type: cell.type,
            text: cell.sharedModel.getSource(),
            ran: cell.type === 'code' && cell.executionCount !== null && cell.executionCount !== undefined,
            outputs: cell.type === 'code' ? cell.outputs.toJSON().map(output => ({
                output_type: output.output_type,
                name: output.name || null,
                text: output.text === undefined ? null : (Array.isArray(output.text) ? output.text.join('') : output.text),
                mimetypes: Object.keys(output.data || {}),
                plain: output.data && Object.keys(output.data).length === 1 && output.data['text/plain'] !== undefined
                    ? [].concat(output.data['text/plain']).join('') : null,
            })) : [],
        });
    }
    return cells;
""")


# The class corvane's extension gives, for a moment, to a new cell that
# landed without taking the focus.
LANDED_CLASS = "corvane-landed"

# Records, from now on, the index of each cell of the notebook that gets the
# mark (window.__corvaneMarked).
_WATCH_MARKS = _js("""
    const notebook = panelOf(arg).content;
    const marked = window.__corvaneMarked = [];
    const seen = new WeakSet();
    if (window.__corvaneMarks) window.__corvaneMarks.disconnect();
    window.__corvaneMarks = new MutationObserver(() => notebook.widgets.forEach((cell, i) => {
        if (cell.node.classList.contains('%s') && !seen.has(cell.node)) { seen.add(cell.node); marked.push(i); }
    }));
    window.__corvaneMarks.observe(notebook.node, {subtree: true, childList: true, attributes: true,
                                                  attributeFilter: ['class']});
""" % LANDED_CLASS)


class LabPage(NotebookPage):
    """The notebook at ``path`` of a JupyterLab 4 or Notebook 7 page
    (``front_end`` "lab" or "notebook")."""

    def __init__(self, page, path: str, screenshot_dir: Optional[Path] = None, front_end: str = "lab"):
        super().__init__(page, screenshot_dir)
        self.path = path
        self.front_end = front_end

    def _eval(self, body: str, arg=None):
        return self.page.evaluate(_js(body), [self.path, arg] if arg is not None else self.path)

    # -- loading -------------------------------------------------------------

    def wait_until_loaded(self) -> None:
        self.page.wait_for_function(
            _js("""
                if (!window.jupyterapp) return false;
                const panel = panelOf(arg);
                if (!panel || !panel.context.isReady) return false;
                const kernel = panel.sessionContext.session && panel.sessionContext.session.kernel;
                return !!kernel && kernel.connectionStatus === 'connected' && kernel.status === 'idle'
                    && panel.content.widgets.length === panel.content.model.cells.length;
            """),
            arg=self.path,
            timeout=WAIT_MS * 2,
        )

    # -- reading -------------------------------------------------------------

    def cells(self) -> list:
        return self.page.evaluate(_READ_CELLS, self.path)

    def count(self) -> int:
        return self._eval("return panelOf(arg).content.model.cells.length;")

    def active_index(self) -> int:
        return self._eval("return panelOf(arg).content.activeCellIndex;")

    def editor_focused_index(self) -> Optional[int]:
        """Index of the cell whose editor has the keyboard focus, or None."""
        return self._eval("""
            const active = document.activeElement;
            const widgets = panelOf(arg).content.widgets;
            for (let i = 0; i < widgets.length; i++) {
                const editor = widgets[i].node.querySelector('.cm-content');
                if (editor && (editor === active || editor.contains(active))) return i;
            }
            return null;
        """)

    def typing_in(self, index: int) -> bool:
        """Cell ``index`` is the active cell, in edit mode, its editor
        holding the keyboard focus (now, without waiting)."""
        return (self.active_index() == index and self.editor_focused_index() == index
                and self._eval("return panelOf(arg).content.mode;") == "edit")

    def watch_marks(self) -> None:
        """From now on, records each cell that gets the mark of an answer
        that landed without the focus (``marked()``: their indices then)."""
        self.page.evaluate(_WATCH_MARKS, self.path)

    def marked(self) -> list:
        return self.page.evaluate("() => window.__corvaneMarked")

    def is_focused(self, index: int) -> bool:
        # JupyterLab moves the focus into the new cell's editor a moment
        # after the cell shows.
        self.page.wait_for_function(
            "() => document.activeElement && document.activeElement.closest('.cm-content')", timeout=10_000
        )
        return self.active_index() == index and self.editor_focused_index() == index

    def output_errors(self) -> list:
        """What this notebook's outputs show of a Javascript output that
        failed or of data no renderer was found for."""
        return self._eval("""
            return Array.from(panelOf(arg).node.querySelectorAll('.jp-OutputArea-output'))
                .map(node => node.textContent)
                .filter(text => /Javascript Error|No renderer could be found/.test(text));
        """)

    def rendered(self, index: int) -> bool:
        """Whether markdown cell ``index`` shows its rendered text."""
        return self._eval("return panelOf(arg[0]).content.widgets[arg[1]].rendered;", index)

    def execution_count(self, index: int) -> Optional[int]:
        return self._eval("return panelOf(arg[0]).content.model.cells.get(arg[1]).executionCount;", index)

    def kernel_id(self) -> str:
        return self._eval("return panelOf(arg).sessionContext.session.kernel.id;")

    def cell_node(self, index: int):
        """Locator of the element of cell ``index`` in this notebook's view
        (marked for the test by the cell's id)."""
        cell_id = self._eval(
            "const widget = panelOf(arg[0]).content.widgets[arg[1]];"
            " widget.node.dataset.testCell = widget.model.id; return widget.model.id;",
            index,
        )
        return self.page.locator("[data-test-cell='%s']" % cell_id)

    def output_text(self, index: int) -> str:
        return self.cell_node(index).locator(".jp-Cell-outputArea").inner_text()

    # -- editing and running -------------------------------------------------

    def insert_code_cell_below(self, index: int, text: str) -> int:
        self._eval(
            "const [index, text] = arg[1]; panelOf(arg[0]).content.model.sharedModel.insertCell("
            "index + 1, {cell_type: 'code', source: text, metadata: {}});",
            [index, text],
        )
        return index + 1

    def delete_cells(self, start: int, stop: int) -> None:
        """Deletes cells ``start`` to ``stop`` (not included), as a test
        leaves the notebook it shares with the others."""
        self._eval("const [start, stop] = arg[1]; panelOf(arg[0]).content.model.sharedModel.deleteCellRange(start, stop);",
                   [start, stop])

    def activate(self) -> None:
        """Brings this notebook to the front: its tab in JupyterLab, its
        browser tab in Notebook 7."""
        self.page.bring_to_front()
        self._eval("const panel = panelOf(arg); if (window.jupyterapp.shell.currentWidget !== panel)"
                   " window.jupyterapp.shell.activateById(panel.id);")
        self.page.wait_for_function(_js("return window.jupyterapp.shell.currentWidget === panelOf(arg);"),
                                    arg=self.path, timeout=WAIT_MS)

    def select(self, index: int) -> None:
        """Selects cell ``index`` as a user does: scrolled into view, a click
        on its prompt (command mode)."""
        self._click(index, ".jp-InputPrompt",
                    "const p = panelOf(arg[0]); return p.content.activeCellIndex === arg[1] && p.content.mode === 'command';")

    def click_editor(self, index: int) -> None:
        """Clicks into the editor of cell ``index``, as a user does to type
        there, and waits until it has the focus."""
        self._click(index, ".cm-content", """
            const [path, index] = arg;
            const notebook = panelOf(path).content;
            const editor = notebook.widgets[index].node.querySelector('.cm-content');
            return notebook.activeCellIndex === index && notebook.mode === 'edit'
                && !!editor && editor.contains(document.activeElement);
        """)

    def _click(self, index: int, selector: str, done: str) -> None:
        """Clicks the element ``selector`` of cell ``index``, scrolled into
        view, and waits until ``done`` (a function body of [path, index])."""
        self.activate()
        self._eval("panelOf(arg[0]).content.scrollToItem(arg[1], 'center');", index)
        target = self.cell_node(index).locator(selector).first
        target.wait_for(state="visible", timeout=WAIT_MS)
        target.click()
        self.page.wait_for_function(_js(done), arg=[self.path, index], timeout=WAIT_MS)

    def _cell_id(self, index: int) -> str:
        return self._eval("return panelOf(arg[0]).content.model.cells.get(arg[1]).id;", index)

    def _runs(self, cell_id: str) -> int:
        return self._eval(
            "const cells = panelOf(arg[0]).content.model.cells;"
            " for (let i = 0; i < cells.length; i++) if (cells.get(i).id === arg[1]) return cells.get(i).executionCount || 0;"
            " return null;",
            cell_id,
        )

    def wait_for_run(self, cell_id: str, runs_before: int) -> None:
        """Until cell ``cell_id`` has been run again (it may have moved: an
        answer is inserted above it) and its kernel is idle."""
        self.page.wait_for_function(
            _js("""
                const [path, [id, before]] = arg;
                const panel = panelOf(path);
                const cells = panel.content.model.cells;
                let cell = null;
                for (let i = 0; i < cells.length; i++) if (cells.get(i).id === id) cell = cells.get(i);
                const kernel = panel.sessionContext.session.kernel;
                return !!cell && (cell.executionCount || 0) !== before && cell.executionState === 'idle'
                    && kernel.status === 'idle';
            """),
            arg=[self.path, [cell_id, runs_before]],
            timeout=WAIT_MS,
        )

    def run(self, index: int, keys: str = "Control+Enter", cells_after: Optional[int] = None, during=None):
        """Run code cell ``index`` with ``keys`` and wait until it has run
        (and, when given, the notebook holds ``cells_after`` cells).
        ``during`` is called while the cell runs."""
        self.select(index)
        cell_id = self._cell_id(index)
        runs = self._runs(cell_id)
        self.page.keyboard.press(keys)
        result = during() if during is not None else None
        self.wait_for_run(cell_id, runs)
        if cells_after is not None:
            self.wait_for_count(cells_after)
        return result

    def run_with_button(self, index: int, cells_after: int) -> None:
        self.select(index)
        cell_id = self._cell_id(index)
        runs = self._runs(cell_id)
        self.page.locator(
            "jp-button[data-command='notebook:run-cell-and-select-next']:visible, "
            "button[data-command='notebook:run-cell-and-select-next']:visible"
        ).first.click()
        self.wait_for_run(cell_id, runs)
        self.wait_for_count(cells_after)

    def run_all(self, cells_after: int) -> None:
        """Run > Run All Cells, from the menu bar."""
        self.page.locator(".lm-MenuBar-itemLabel", has_text=re.compile(r"^Run$")).first.click()
        self.page.locator(".lm-Menu-itemLabel", has_text=re.compile(r"^Run All Cells$")).first.click()
        self.wait_for_count(cells_after)
        self.wait_for_idle()

    def wait_for_count(self, count: int) -> None:
        self.page.wait_for_function(
            _js("return panelOf(arg[0]).content.model.cells.length === arg[1];"),
            arg=[self.path, count],
            timeout=WAIT_MS,
        )

    def wait_for_idle(self) -> None:
        self.page.wait_for_function(
            _js("""
                const panel = panelOf(arg);
                const kernel = panel.sessionContext.session.kernel;
                if (kernel.status !== 'idle') return false;
                for (let i = 0; i < panel.content.model.cells.length; i++) {
                    const cell = panel.content.model.cells.get(i);
                    if (cell.type === 'code' && cell.executionState === 'running') return false;
                }
                return true;
            """),
            arg=self.path,
            timeout=WAIT_MS,
        )

    def save(self) -> None:
        self._eval("return panelOf(arg).context.save();")
        self.page.wait_for_function(_js("return !panelOf(arg).context.model.dirty;"), arg=self.path, timeout=WAIT_MS)

    # -- widgets of a cell's output ------------------------------------------

    def output(self, index: int):
        # The cell's own output area: a widget of its output (an Output
        # widget in the panel, which shows the live line of its request)
        # has one of its own inside.
        return self.cell_node(index).locator(".jp-Cell-outputArea")

    # -- evidence ------------------------------------------------------------

    def _scroll_to(self, index: int) -> None:
        self._eval("return panelOf(arg[0]).content.scrollToItem(arg[1], 'center');", index)
        self.page.wait_for_timeout(300)  # the scroll animation
