/**
 * How an answer's new cell lands in a VS Code notebook without taking the
 * user's keyboard (./focus decides whether it may take it).
 *
 * The typing in each notebook's cells is followed (`Landing.follow`).  When
 * the answer may take the focus, the new cell is selected and its editor
 * focused, as before; otherwise the cell goes in and the selection stays on
 * the cells it was on (put back when the insertion moved it), the focused
 * editor keeps the focus, and the new cell shows a mark in its status bar for
 * a moment (`LANDED_MS`).
 */

import * as vscode from 'vscode';

import { Placed, insertionIndex } from './decide';
import { Place, Typing, takesFocus } from './focus';

export const LANDED_MS = 3000;
/** The mark's text in the new cell's status bar. */
export const LANDED_TEXT = '$(sparkle) New answer';

const CELL_SCHEME = 'vscode-notebook-cell';

export class Landing implements vscode.NotebookCellStatusBarItemProvider {
  /** Follows the typing in notebooks of `notebookType` and shows the marks
   * in their cells' status bars. */
  follow(notebookType: string): vscode.Disposable[] {
    return [
      vscode.workspace.onDidChangeTextDocument(event => {
        if (event.document.uri.scheme === CELL_SCHEME && event.contentChanges.length > 0) {
          this._typingOf(event.document.uri.path).typed(Date.now());
        }
      }),
      vscode.notebooks.registerNotebookCellStatusBarItemProvider(notebookType, this),
      this._changed
    ];
  }

  private readonly _changed = new vscode.EventEmitter<void>();
  readonly onDidChangeCellStatusBarItems: vscode.Event<void> = this._changed.event;

  provideCellStatusBarItems(cell: vscode.NotebookCell): vscode.NotebookCellStatusBarItem[] {
    if (!this._marked.has(cell)) {
      return [];
    }
    const item = new vscode.NotebookCellStatusBarItem(LANDED_TEXT, vscode.NotebookCellStatusBarAlignment.Left);
    item.tooltip = 'This answer arrived while you were working elsewhere';
    return [item];
  }

  /**
   * Inserts the answer next to `cell`, where that cell is now; `askedAt`:
   * when the cell's run was first reported (undefined when unknown).
   */
  async insert(cell: vscode.NotebookCell, answer: Placed, askedAt: number | undefined): Promise<void> {
    const notebook = cell.notebook;
    if (notebook.isClosed || cell.index < 0) {
      return; // closed, or the cell was deleted meanwhile
    }
    const active = vscode.window.activeNotebookEditor;
    const editor = active !== undefined && active.notebook === notebook ? active : undefined;
    const selections = editor?.selections ?? [];
    const single = selections.length === 1 && selections[0].end === selections[0].start + 1;
    const place: Place = {
      inView: editor !== undefined,
      asker: cell.index,
      selected: single ? selections[0].start : null,
      typed: this._typingOf(notebook.uri.path).since(askedAt)
    };
    const takes = takesFocus(place);
    // The cells of the selection, to put it back on them.
    const selected = selections.map(range => notebook.getCells(range));
    const at = insertionIndex(cell.index, answer);
    const data =
      answer.cellType === 'code'
        ? new vscode.NotebookCellData(vscode.NotebookCellKind.Code, answer.text, cell.document.languageId)
        : new vscode.NotebookCellData(vscode.NotebookCellKind.Markup, answer.text, 'markdown');
    const edit = new vscode.WorkspaceEdit();
    edit.set(notebook.uri, [vscode.NotebookEdit.insertCells(at, [data])]);
    if (!(await vscode.workspace.applyEdit(edit))) {
      return;
    }
    if (takes) {
      // Not waited for: the next answer's edit does not depend on it.
      void focusCell(notebook, at).then(undefined, () => undefined);
      return;
    }
    if (editor !== undefined) {
      const kept = selected
        .filter(cells => cells.length > 0 && cells[0].index >= 0)
        .map(cells => new vscode.NotebookRange(cells[0].index, cells[cells.length - 1].index + 1));
      const now = editor.selections;
      if (kept.length > 0 && (kept.length !== now.length || kept.some((range, i) => range.start !== now[i].start || range.end !== now[i].end))) {
        editor.selections = kept;
      }
    }
    this._mark(notebook.cellAt(at));
  }

  private _mark(cell: vscode.NotebookCell): void {
    this._marked.add(cell);
    this._changed.fire();
    setTimeout(() => {
      this._marked.delete(cell);
      this._changed.fire();
    }, LANDED_MS);
  }

  /** The typing of the notebook at `path` (a cell's document has its
   * notebook's path). */
  private _typingOf(path: string): Typing {
    let typing = this._typing.get(path);
    if (typing === undefined) {
      typing = new Typing();
      this._typing.set(path, typing);
    }
    return typing;
  }

  private readonly _marked = new Set<vscode.NotebookCell>();
  private readonly _typing = new Map<string, Typing>();
}

/** Selects cell `index` in the active editor, which shows the notebook, and
 * focuses the cell's text editor. */
async function focusCell(notebook: vscode.NotebookDocument, index: number): Promise<void> {
  const editor = vscode.window.activeNotebookEditor;
  if (editor === undefined || editor.notebook !== notebook) {
    return;
  }
  const range = new vscode.NotebookRange(index, index + 1);
  editor.selections = [range];
  editor.revealRange(range, vscode.NotebookEditorRevealType.InCenterIfOutsideViewport);
  await vscode.commands.executeCommand('notebook.cell.edit');
}
