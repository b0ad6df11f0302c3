/**
 * The notebook renderer of corvane's live line (an item of the progress
 * type): the text of the request that is out and a Stop button.
 *
 * While the engine works, the kernel side shows the line in the asking cell
 * and renews it under its display id; Stop asks the extension (through the
 * renderer's messaging, ./progress) to interrupt the notebook's kernel, as
 * the notebook's own interrupt does.  A finished line (`done`) shows
 * nothing: VS Code lets no extension take an output out of a cell, so its
 * output stays, empty.  The text is set as text, never as markup.
 */

import contract from '../../contract/contract.json';

// The parts of the DOM and of the renderer API used here (the extension is
// built without the DOM's types).
interface Element {
  textContent: string | null;
  className: string;
  type?: string;
  style: { [property: string]: string };
  replaceChildren(...nodes: Element[]): void;
  addEventListener(type: string, listener: () => void): void;
}
declare const document: { createElement(tag: string): Element };

interface OutputItem {
  json(): unknown;
}

interface RendererContext {
  postMessage?(message: unknown): void;
}

/** The message Stop sends to the extension. */
export const STOP_MESSAGE = { type: 'interrupt' };

/** The text a line shows ('' for a finished one or anything else). */
export function lineText(item: unknown): string {
  if (typeof item !== 'object' || item === null) {
    return '';
  }
  const { text, done } = item as { text?: unknown; done?: unknown };
  return done !== true && typeof text === 'string' ? text : '';
}

export const activate = (context: RendererContext) => ({
  renderOutputItem(item: OutputItem, element: Element): void {
    const text = lineText(item.json());
    if (text === '') {
      element.replaceChildren();
      return;
    }
    const line = document.createElement('div');
    line.className = 'corvane-progress';
    line.style.display = 'flex';
    line.style.alignItems = 'center';
    line.style.gap = '0.75em';
    const shown = document.createElement('span');
    shown.textContent = text;
    const stop = document.createElement('button');
    stop.type = 'button';
    stop.className = 'corvane-progress-stop';
    stop.textContent = contract.progress.stop;
    stop.addEventListener('click', () => context.postMessage?.(STOP_MESSAGE));
    line.replaceChildren(shown, stop);
    element.replaceChildren(line);
  },
  disposeOutputItem(): void {}
});
