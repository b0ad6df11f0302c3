/**
 * Stop on corvane's live line: the line's renderer (./progress-renderer)
 * sends a message, and the notebook it is shown in is interrupted with the
 * notebook's own interrupt command (its kernel's interrupt, as the toolbar's
 * Interrupt does).
 */

import * as vscode from 'vscode';

import { STOP_MESSAGE } from './progress-renderer';

export const PROGRESS_RENDERER = 'corvane-cells.progress';

export function followStops(context: vscode.ExtensionContext): void {
  const messaging = vscode.notebooks.createRendererMessaging(PROGRESS_RENDERER);
  context.subscriptions.push(
    messaging.onDidReceiveMessage(event => {
      const message = event.message as { type?: unknown } | null;
      if (message !== null && typeof message === 'object' && message.type === STOP_MESSAGE.type) {
        void interrupt(event.editor).then(undefined, () => undefined);
      }
    })
  );
}

async function interrupt(editor: vscode.NotebookEditor): Promise<void> {
  if (vscode.window.activeNotebookEditor !== editor) {
    await vscode.window.showNotebookDocument(editor.notebook, { viewColumn: editor.viewColumn });
  }
  await vscode.commands.executeCommand('notebook.cancelExecution', editor.notebook.uri);
}
