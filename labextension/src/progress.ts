/**
 * The live line of a corvane request that is out, in JupyterLab and
 * Notebook 7.
 *
 * While the engine works, the kernel side shows one output in the asking
 * cell (or in the panel's own box) holding an item of `PROGRESS_MIME`:
 * `{id, text, stage, seconds, ...}`, renewed under its display id.  It is
 * rendered here as its text beside a Stop button, which interrupts the
 * kernel of the notebook it is shown in, as the notebook's own interrupt
 * does.  When the request ends, the kernel side replaces the item by a
 * finished one (`{id, done: true}`): that output is taken out of the cell,
 * so a saved notebook keeps nothing of the line.
 */

import type { IOutputAreaModel } from '@jupyterlab/outputarea';
import type { INotebookTracker } from '@jupyterlab/notebook';
import { IRenderMime, IRenderMimeRegistry } from '@jupyterlab/rendermime';
import { Widget } from '@lumino/widgets';

import contract from '../../contract/contract.json';

export const PROGRESS_MIME = contract.progress.mime_type;

/** The parts of the item the line shows; anything else is not looked at. */
export interface ProgressItem {
  id?: string;
  text?: string;
  done?: boolean;
}

/** The item of an output's data, or null when the output is not a line. */
export function progressOf(data: unknown): ProgressItem | null {
  if (typeof data !== 'object' || data === null) {
    return null;
  }
  const item = (data as { [mime: string]: unknown })[PROGRESS_MIME];
  return typeof item === 'object' && item !== null ? (item as ProgressItem) : null;
}

/** Whether an output's data is a finished line. */
export function isFinishedLine(data: unknown): boolean {
  return progressOf(data)?.done === true;
}

/** The text a line shows: the item's, when it is a text; else none. */
export function lineText(item: ProgressItem | null): string {
  return item !== null && item.done !== true && typeof item.text === 'string' ? item.text : '';
}

/** The line: its text (as text, never as markup) and a Stop button. */
class ProgressLine extends Widget implements IRenderMime.IRenderer {
  constructor(private readonly stop: (node: HTMLElement) => void) {
    super();
    this.addClass('corvane-progress');
    this.node.style.display = 'flex';
    this.node.style.alignItems = 'center';
    this.node.style.gap = '0.75em';
    this.node.style.padding = '2px 0';
    this._text.className = 'corvane-progress-text';
    this._button.className = 'jp-Button jp-mod-styled jp-mod-warn corvane-progress-stop';
    this._button.type = 'button';
    this._button.textContent = contract.progress.stop;
    this._button.addEventListener('click', () => this.stop(this.node));
  }

  async renderModel(model: IRenderMime.IMimeModel): Promise<void> {
    const text = lineText(progressOf(model.data));
    this._text.textContent = text;
    if (text === '') {
      this.node.replaceChildren();
    } else if (this._text.parentNode === null) {
      this.node.replaceChildren(this._text, this._button);
    }
  }

  private readonly _text = document.createElement('span');
  private readonly _button = document.createElement('button');
}

/** Interrupts the kernel of the notebook whose view holds `node`. */
function interruptKernelOf(tracker: INotebookTracker, node: HTMLElement): void {
  const panel = tracker.find(p => p.node.contains(node)) ?? tracker.currentWidget;
  void panel?.sessionContext.session?.kernel?.interrupt();
}

/** Adds the line's renderer to a registry that lacks it, ranked before
 * HTML (the classic Notebook's form of the line, which comes with it). */
export function renderProgress(rendermime: IRenderMimeRegistry, tracker: INotebookTracker): void {
  if (rendermime.getFactory(PROGRESS_MIME) !== undefined) {
    return;
  }
  const factory: IRenderMime.IRendererFactory = {
    safe: true,
    mimeTypes: [PROGRESS_MIME],
    defaultRank: -1,
    createRenderer: () => new ProgressLine(node => interruptKernelOf(tracker, node))
  };
  rendermime.addFactory(factory, factory.defaultRank);
}

/**
 * Takes a finished line out of a cell's outputs.  Called with every change
 * of the outputs; the kernel side finishes a line by replacing its output,
 * which comes as a 'set'.  The output is removed once the change has been
 * told to everyone (the output area keeps its display ids right).
 */
export function dropFinishedLines(outputs: IOutputAreaModel, change: IOutputAreaModel.ChangedArgs): void {
  if (change.type !== 'set' && change.type !== 'add') {
    return;
  }
  if (!change.newValues.some(value => isFinishedLine(value.data))) {
    return;
  }
  void Promise.resolve().then(() => {
    for (let i = outputs.length - 1; i >= 0; i--) {
      if (isFinishedLine(outputs.get(i).data)) {
        outputs.remove(i);
      }
    }
  });
}
