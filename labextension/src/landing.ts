/**
 * How an answer's new cell lands in JupyterLab and Notebook 7 without taking
 * the user's keyboard (./focus decides whether it may take it).
 *
 * The page's key presses and clicks are followed (`followInput`), and each
 * request's time is kept (`AskTimes`), so that an answer knows whether the
 * user did anything since asking.  Just before the cell goes in, an
 * `Arrival` reads where the user is; when the answer may not take the focus,
 * it puts the user back after the insertion (the active cell, edit or command
 * mode, the focused editor, whose cursor and text CodeMirror keeps), even
 * when the cell went in above the active one, and marks the new cell for a
 * moment instead.
 */

import { Cell } from '@jupyterlab/cells';
import { Notebook, NotebookPanel } from '@jupyterlab/notebook';

import { Place, takesFocus } from './focus';

/** The mark of a cell that landed without the focus, and how long it stays. */
export const LANDED_CLASS = 'corvane-landed';
export const LANDED_MS = 3000;

const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock']);

let lastInput = -Infinity;
let following = false;

/** Starts following the page's key presses and clicks (once), and adds the
 * mark's style.  A modifier held down alone types nothing: its repeats are
 * no input. */
export function followInput(): void {
  if (following) {
    return;
  }
  following = true;
  const onKey = (event: KeyboardEvent) => {
    if (event.isTrusted && !MODIFIERS.has(event.key)) {
      lastInput = performance.now();
    }
  };
  const onPointer = (event: PointerEvent) => {
    if (event.isTrusted) {
      lastInput = performance.now();
    }
  };
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('pointerdown', onPointer, true);
  const style = document.createElement('style');
  style.textContent =
    `.jp-Notebook .jp-Cell.${LANDED_CLASS} {` +
    ' outline: 2px solid var(--jp-brand-color1, #1976d2); outline-offset: -2px; }';
  document.head.appendChild(style);
}

/** When each request went out, by the name it is found by later (a cell's id
 * for a run, a message id for a widget event); the oldest are forgotten. */
export class AskTimes {
  sent(key: string): void {
    this._times.delete(key);
    this._times.set(key, performance.now());
    if (this._times.size > 1000) {
      this._times.delete(this._times.keys().next().value as string);
    }
  }

  at(key: string | undefined): number | undefined {
    return key === undefined ? undefined : this._times.get(key);
  }

  private readonly _times = new Map<string, number>();
}

function isTextEntry(element: Element): boolean {
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) {
    return true;
  }
  if (element instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(element.type);
  }
  return element instanceof HTMLElement && element.isContentEditable;
}

/** The element with the focus, or null when nothing (the page) has it. */
function focusedElement(): Element | null {
  const focused = document.activeElement;
  return focused === null || focused === document.body ? null : focused;
}

function editingIndex(notebook: Notebook, focused: Element | null): number {
  return focused === null ? -1 : notebook.widgets.findIndex(cell => cell.editorWidget?.node.contains(focused) === true);
}

/** Where the user is when an answer lands, and what it leaves as it was. */
export class Arrival {
  /**
   * Reads where the user is, before the answer's cell goes in: `panel` is the
   * view of the notebook the user is in (null when they are in none of its
   * views), `asker` the index of the cell that asked, `askedAt` when the
   * request went out (undefined when unknown).
   */
  constructor(
    private readonly panel: NotebookPanel | null,
    asker: number,
    askedAt: number | undefined
  ) {
    const notebook = panel?.content ?? null;
    const focused = focusedElement();
    const editing = notebook === null ? -1 : editingIndex(notebook, focused);
    const place: Place = {
      inView: notebook !== null && panel!.isVisible,
      asker,
      active: notebook?.activeCellIndex ?? -1,
      editing: editing < 0 ? null : editing,
      elsewhere: focused !== null && editing < 0 && isTextEntry(focused),
      untouched: askedAt !== undefined && lastInput < askedAt
    };
    this.takesFocus = takesFocus(place);
    this._focused = focused;
    this._active = notebook?.activeCell ?? null;
    this._editing = notebook !== null && editing >= 0 ? notebook.widgets[editing] : null;
    this._mode = notebook?.mode ?? 'command';
  }

  /** Whether the answer takes the selection and the focus. */
  readonly takesFocus: boolean;

  /**
   * Once the new cell is at `index`: puts the user back where they were
   * (the insertion has shifted the active cell's index when it went in above
   * it), now and after the views have laid the new cell out, and marks the
   * new cell in every view of the notebook (`panels`).
   */
  land(index: number, panels: ReadonlyArray<NotebookPanel>): void {
    const landed = performance.now();
    this._keep(true);
    // The views lay the new cell out in the next frames; what that moves is
    // put back, but nothing the user moved themselves since.
    requestAnimationFrame(() => {
      this._keep(lastInput < landed);
      requestAnimationFrame(() => this._keep(lastInput < landed));
    });
    for (const panel of panels) {
      const cell = panel.content.widgets[index];
      if (cell !== undefined) {
        cell.addClass(LANDED_CLASS);
        window.setTimeout(() => cell.removeClass(LANDED_CLASS), LANDED_MS);
      }
    }
  }

  /** Puts back the active cell, the mode and the focus; when the user has
   * acted since (not `all`), only a focus lost to the page or to the
   * notebook itself. */
  private _keep(all: boolean): void {
    const notebook = this.panel?.content;
    if (notebook === undefined || notebook.isDisposed) {
      return;
    }
    if (all && this._active !== null) {
      const at = notebook.widgets.indexOf(this._active);
      if (at >= 0 && notebook.activeCellIndex !== at) {
        notebook.activeCellIndex = at;
      }
    }
    if (all && notebook.mode !== this._mode) {
      notebook.mode = this._mode;
    }
    const focused = this._focused;
    const now = focusedElement();
    if (focused === null || !focused.isConnected || now === focused || focused.contains(now)) {
      return;
    }
    if (!all && now !== null && now !== notebook.node) {
      return; // the focus went somewhere else: the user's doing
    }
    const editor = this._editing?.editor;
    if (editor) {
      editor.focus(); // CodeMirror puts the cursor back where its state has it
    } else if (focused instanceof HTMLElement) {
      focused.focus({ preventScroll: true });
    }
  }

  private readonly _focused: Element | null;
  private readonly _active: Cell | null;
  private readonly _editing: Cell | null;
  private readonly _mode: 'edit' | 'command';
}
