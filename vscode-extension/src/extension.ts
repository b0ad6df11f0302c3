/**
 * The VS Code side of corvane: its answers become cells of the notebook.
 *
 * The extension only connects ./decide to VS Code's notebook API: it follows
 * the output changes of every open Jupyter notebook, and for each answer
 * shown it inserts the answer as a new cell next to the cell whose output
 * holds it (a code cell below, a markdown cell above), selects that cell and
 * focuses its editor, once no cell of the notebook runs (`NotebookRuns`).
 * Stop on the live line of a request that is out is ./progress.  It runs no
 * code of any output and changes no output.
 */

import * as vscode from 'vscode';

import { NotebookRuns, Output, Placed, SeenOutputs, SerialQueue, countsWritten, insertionIndex } from './decide';
import { followStops } from './progress';

const NOTEBOOK_TYPE = 'jupyter-notebook';

export function activate(context: vscode.ExtensionContext): void {
  // The Stop of a request's live line.
  followStops(context);
  const seen = new SeenOutputs();
  const edits = new SerialQueue();
  const runs = new WeakMap<vscode.NotebookDocument, NotebookRuns<vscode.NotebookCell>>();
  const runsOf = (notebook: vscode.NotebookDocument) => {
    let found = runs.get(notebook);
    if (found === undefined) {
      found = new NotebookRuns<vscode.NotebookCell>();
      runs.set(notebook, found);
    }
    return found;
  };
  const follows = (notebook: vscode.NotebookDocument) => notebook.notebookType === NOTEBOOK_TYPE;
  const markOpened = (notebook: vscode.NotebookDocument) => {
    if (follows(notebook)) {
      for (const cell of notebook.getCells()) {
        seen.markSeen(cell.outputs as ReadonlyArray<Output>);
      }
    }
  };

  vscode.workspace.notebookDocuments.forEach(markOpened);
  context.subscriptions.push(
    vscode.workspace.onDidOpenNotebookDocument(markOpened),
    vscode.workspace.onDidChangeNotebookDocument(event => {
      if (!follows(event.notebook)) {
        return;
      }
      const notebookRuns = runsOf(event.notebook);
      notebookRuns.reported(event.cellChanges, event.contentChanges.flatMap(change => change.removedCells), Date.now());
      for (const change of event.cellChanges) {
        if (change.outputs === undefined) {
          continue;
        }
        for (const answer of seen.newAnswers(change.outputs as ReadonlyArray<Output>)) {
          void edits.push(async () => {
            await settled(change.cell.notebook, notebookRuns);
            await insertAnswer(change.cell, answer);
          });
        }
      }
    })
  );
}

export function deactivate(): void {}

/** Resolves once an answer may go into `notebook` (see `NotebookRuns`). */
async function settled(notebook: vscode.NotebookDocument, notebookRuns: NotebookRuns<vscode.NotebookCell>): Promise<void> {
  while (!notebook.isClosed) {
    const cells = notebook.getCells().map(cell => ({
      code: cell.kind === vscode.NotebookCellKind.Code,
      summary: cell.executionSummary,
      metadata: cell.metadata
    }));
    if (notebookRuns.settled(countsWritten(cells), Date.now())) {
      return;
    }
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}

/** Inserts the answer next to `cell`, where that cell is now. */
async function insertAnswer(cell: vscode.NotebookCell, answer: Placed): Promise<void> {
  const notebook = cell.notebook;
  if (notebook.isClosed || cell.index < 0) {
    return; // closed, or the cell was deleted meanwhile
  }
  const at = insertionIndex(cell.index, answer);
  const data =
    answer.cellType === 'code'
      ? new vscode.NotebookCellData(vscode.NotebookCellKind.Code, answer.text, cell.document.languageId)
      : new vscode.NotebookCellData(vscode.NotebookCellKind.Markup, answer.text, 'markdown');
  const edit = new vscode.WorkspaceEdit();
  edit.set(notebook.uri, [vscode.NotebookEdit.insertCells(at, [data])]);
  if (await vscode.workspace.applyEdit(edit)) {
    // Not waited for: the next answer's edit does not depend on it.
    void focusCell(notebook, at).then(undefined, () => undefined);
  }
}

/** Selects cell `index` in the editor the user is in (or another one showing
 * the notebook) and, in the active editor, focuses the cell's text editor. */
async function focusCell(notebook: vscode.NotebookDocument, index: number): Promise<void> {
  const active = vscode.window.activeNotebookEditor;
  const editor =
    active && active.notebook === notebook
      ? active
      : vscode.window.visibleNotebookEditors.find(e => e.notebook === notebook);
  if (editor === undefined) {
    return;
  }
  const range = new vscode.NotebookRange(index, index + 1);
  editor.selections = [range];
  editor.revealRange(range, vscode.NotebookEditorRevealType.InCenterIfOutsideViewport);
  if (editor === vscode.window.activeNotebookEditor) {
    await vscode.commands.executeCommand('notebook.cell.edit');
  }
}
