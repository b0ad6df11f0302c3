/**
 * The VS Code side of corvane: its answers become cells of the notebook.
 *
 * The extension only connects ./decide to VS Code's notebook API: it follows
 * the output changes of every open Jupyter notebook, and for each answer
 * shown it inserts the answer as a new cell next to the cell whose output
 * holds it (a code cell below, a markdown cell above), once no cell of the
 * notebook runs (`NotebookRuns`); the new cell takes the selection and the
 * focus only when the user is still where they asked (./landing).  Stop on
 * the live line of a request that is out is ./progress.  It runs no code of
 * any output and changes no output.
 */

import * as vscode from 'vscode';

import { NotebookRuns, Output, SeenOutputs, SerialQueue, countsWritten } from './decide';
import { Landing } from './landing';
import { followStops } from './progress';

const NOTEBOOK_TYPE = 'jupyter-notebook';

export function activate(context: vscode.ExtensionContext): void {
  // The Stop of a request's live line.
  followStops(context);
  const seen = new SeenOutputs();
  const edits = new SerialQueue();
  const landing = new Landing();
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
    ...landing.follow(NOTEBOOK_TYPE),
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
            await landing.insert(change.cell, answer, notebookRuns.begunAt(change.cell));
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
