/**
 * The JupyterLab (and Notebook 7) side of corvane: its answers become cells.
 *
 * The plugin connects ./decide to JupyterLab.  It renders corvane's answer
 * item as nothing, in the place of the classic Notebook's program that comes
 * with it.  For each open notebook document it follows the outputs of the
 * document's cells (`DocumentAnswers`) and inserts each new answer as a new
 * cell next to the cell that asked.  The panel's Submit answers through
 * widget callbacks, whose outputs reach no cell: for those it follows the
 * kernel connection's messages (`MessageRouter`), inserts the answer below
 * the panel's cell and adds the panel's printed output to that cell.  The
 * live line of a request that is out is ./progress.  It runs no code of any
 * output.
 */

import { JupyterFrontEnd, JupyterFrontEndPlugin } from '@jupyterlab/application';
import { CodeCell, ICellModel, ICodeCellModel } from '@jupyterlab/cells';
import type { IOutputAreaModel } from '@jupyterlab/outputarea';
import { INotebookModel, INotebookTracker, Notebook, NotebookPanel } from '@jupyterlab/notebook';
import { Kernel, KernelMessage } from '@jupyterlab/services';
import { DocumentRegistry } from '@jupyterlab/docregistry';
import { IRenderMime, IRenderMimeRegistry } from '@jupyterlab/rendermime';
import { Widget } from '@lumino/widgets';

import { ANSWER_MIME, Action, CellView, DocumentAnswers, Message, MessageRouter, movesPastAsker } from './decide';
import { dropFinishedLines, renderProgress } from './progress';
import { Arrival, AskTimes, followInput } from './landing';

type Context = DocumentRegistry.IContext<INotebookModel>;

/** Each output's data, in order. */
function dataOf(outputs: IOutputAreaModel): unknown[] {
  const data: unknown[] = [];
  for (let i = 0; i < outputs.length; i++) {
    data.push(outputs.get(i).data);
  }
  return data;
}

/**
 * One notebook document: several views (panels) of it share its model and
 * its kernel connection, so each answer is acted on once per document.
 */
class DocumentLink {
  constructor(
    readonly context: Context,
    private readonly tracker: INotebookTracker
  ) {
    const sessionContext = context.sessionContext;
    sessionContext.kernelChanged.connect(this._onKernelChanged, this);
    this._connect(sessionContext.session?.kernel ?? null);
    // The outputs the notebook holds once it is loaded were there before:
    // they are seen, and only those that come after are acted on.
    void context.ready.then(() => {
      if (!this._disposed) {
        this._followCells();
      }
    });
  }

  addPanel(panel: NotebookPanel): void {
    this._panels.push(panel);
  }

  /** Forgets the panel; true when no view of the document is left. */
  removePanel(panel: NotebookPanel): boolean {
    this._panels = this._panels.filter(p => p !== panel);
    return this._panels.length === 0;
  }

  dispose(): void {
    this._disposed = true;
    this._connect(null);
    this.context.sessionContext.kernelChanged.disconnect(this._onKernelChanged, this);
    this.context.model.cells.changed.disconnect(this._onCellsChanged, this);
    for (const [outputs, onChange] of this._followed) {
      outputs.changed.disconnect(onChange);
    }
    this._followed.clear();
  }

  private _followCells(): void {
    const cells = this.context.model.cells;
    for (let i = 0; i < cells.length; i++) {
      this._followCell(cells.get(i));
    }
    cells.changed.connect(this._onCellsChanged, this);
  }

  private _onCellsChanged(_: unknown, change: { type: string; newValues: ICellModel[]; oldValues: ICellModel[] }): void {
    for (const cell of change.oldValues) {
      this._unfollowCell(cell);
    }
    for (const cell of change.newValues) {
      this._followCell(cell);
    }
  }

  /** Follows the outputs of a code cell; those it has now are seen. */
  private _followCell(cell: ICellModel): void {
    if (cell.type !== 'code') {
      return;
    }
    const outputs = (cell as ICodeCellModel).outputs;
    if (this._followed.has(outputs)) {
      return;
    }
    this._answers.markSeen(dataOf(outputs));
    const onChange = (area: IOutputAreaModel, change: IOutputAreaModel.ChangedArgs) => {
      dropFinishedLines(area, change);
      if (change.type !== 'add' && change.type !== 'set') {
        return;
      }
      const data = dataOf(area);
      for (let k = 0; k < change.newValues.length; k++) {
        const found = this._answers.newAnswer(data, change.newIndex + k);
        if (found !== null) {
          void this._apply({ kind: 'insert', cellId: cell.id, ...found }, this._asks.at(cell.id));
        }
      }
    };
    outputs.changed.connect(onChange);
    this._followed.set(outputs, onChange);
  }

  private _unfollowCell(cell: ICellModel): void {
    if (cell.type !== 'code') {
      return;
    }
    const outputs = (cell as ICodeCellModel).outputs;
    const onChange = this._followed.get(outputs);
    if (onChange !== undefined) {
      outputs.changed.disconnect(onChange);
      this._followed.delete(outputs);
    }
  }

  private _onKernelChanged(_: unknown, change: { newValue: Kernel.IKernelConnection | null }): void {
    this._connect(change.newValue);
  }

  private _connect(kernel: Kernel.IKernelConnection | null): void {
    if (this._kernel) {
      this._kernel.anyMessage.disconnect(this._onMessage, this);
    }
    this._kernel = kernel;
    this._router = kernel ? new MessageRouter(kernel.clientId, id => this._cellOfRequest(id)) : null;
    if (kernel) {
      kernel.anyMessage.connect(this._onMessage, this);
    }
  }

  private _onMessage(_: Kernel.IKernelConnection, args: Kernel.IAnyMessageArgs): void {
    const router = this._router;
    if (router === null) {
      return;
    }
    const msg = args.msg as unknown as Message;
    if (args.direction === 'send') {
      router.sent(msg);
      const cellId = msg.metadata?.cellId;
      if (msg.header.msg_type === 'execute_request' && typeof cellId === 'string') {
        this._asks.sent(cellId);
      } else if (msg.header.msg_type === 'comm_msg') {
        this._asks.sent(msg.header.msg_id);
      }
      const kernel = this._kernel;
      if (kernel !== null && msg.header.msg_type === 'comm_msg') {
        // A widget event (the panel's Submit): the widget manager logs its
        // outputs to the Log Console; what this extension shows in the
        // notebook stays out of it. The hook goes onto the message's future,
        // which exists once the sending call has returned; every output
        // reaches `received` before the future sees it.
        const msgId = msg.header.msg_id;
        void Promise.resolve().then(() => {
          kernel.registerMessageHook(msgId, output => !router.shownInNotebook(output as unknown as Message));
        });
      }
      return;
    }
    const action = router.received(msg);
    if (action !== null) {
      void this._apply(action, this._asks.at((msg.parent_header as { msg_id?: string }).msg_id));
    }
  }

  /** The cell whose output area runs request `msgId` (for requests that do
   * not name their cell). */
  private _cellOfRequest(msgId: string): string | null {
    for (const panel of this._panels) {
      for (const cell of panel.content.widgets) {
        if (cell instanceof CodeCell && cell.outputArea.future?.msg.header.msg_id === msgId) {
          return cell.model.id;
        }
      }
    }
    return null;
  }

  /** Acts on `action`; `askedAt`: when its request went out (./landing). */
  private async _apply(action: Action, askedAt: number | undefined): Promise<void> {
    const model = this.context.model;
    let index = -1;
    for (let i = 0; i < model.cells.length; i++) {
      if (model.cells.get(i).id === action.cellId) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      return; // the cell was deleted meanwhile
    }
    if (action.kind === 'stream' || action.kind === 'display') {
      const cell = model.cells.get(index);
      if (cell.type === 'code') {
        const outputs = (cell as ICodeCellModel).outputs;
        if (action.kind === 'stream') {
          outputs.add({
            output_type: 'stream',
            name: action.name,
            text: action.text
          } as KernelMessage.IStreamMsg['content'] & { output_type: 'stream' });
        } else {
          outputs.add({
            output_type: 'display_data',
            data: action.data,
            metadata: {}
          } as KernelMessage.IDisplayDataMsg['content'] & { output_type: 'display_data' });
        }
      }
      return;
    }
    const at = action.place === 'below' ? index + 1 + action.earlierBelow : index;
    const current = this.tracker.currentWidget;
    const arrival = new Arrival(current && this._panels.includes(current) ? current : null, index, askedAt);
    model.sharedModel.insertCell(at, {
      cell_type: action.cellType,
      source: action.text,
      metadata: {}
    });
    if (arrival.takesFocus) {
      await this._focus(at);
    } else {
      arrival.land(at, this._panels);
    }
  }

  /** Makes cell `index` active, in edit mode, its editor focused, in the
   * view the user is in. */
  private async _focus(index: number): Promise<void> {
    const panel = this.tracker.currentWidget;
    if (!panel || !this._panels.includes(panel)) {
      return;
    }
    const notebook = panel.content;
    notebook.deselectAll();
    notebook.activeCellIndex = index;
    notebook.mode = 'edit';
    const cell = notebook.widgets[index];
    if (!cell) {
      return;
    }
    await notebook.scrollToItem(index, 'smart');
    await cell.ready;
    if (notebook.activeCell === cell) {
      cell.editor?.focus();
    }
  }

  private _panels: NotebookPanel[] = [];
  private _kernel: Kernel.IKernelConnection | null = null;
  private _router: MessageRouter | null = null;
  private readonly _answers = new DocumentAnswers();
  private readonly _asks = new AskTimes();
  private readonly _followed = new Map<
    IOutputAreaModel,
    (area: IOutputAreaModel, change: IOutputAreaModel.ChangedArgs) => void
  >();
  private _disposed = false;
}

/**
 * The answer as data (`ANSWER_MIME`): already a cell of its own, so it shows
 * nothing.  Ranked before every other renderer, Javascript's included: an
 * answer's output also holds the classic Notebook's program, which is never
 * run here (it would fail with "Jupyter is not defined").
 */
class EmptyRenderer extends Widget implements IRenderMime.IRenderer {
  async renderModel(): Promise<void> {}
}

const ANSWER_ITEM: IRenderMime.IRendererFactory = {
  safe: true,
  mimeTypes: [ANSWER_MIME],
  defaultRank: -1,
  createRenderer: () => new EmptyRenderer()
};

/** Adds the answer's renderer to a registry that lacks it (each notebook
 * view has a copy of JupyterLab's, made when the view opened). */
function renderAnswers(rendermime: IRenderMimeRegistry): void {
  if (rendermime.getFactory(ANSWER_MIME) === undefined) {
    rendermime.addFactory(ANSWER_ITEM, ANSWER_ITEM.defaultRank);
  }
}

/** The link of every open notebook document, made when its first view
 * opens and dropped with its last view or the document itself. */
class DocumentLinks {
  constructor(private readonly tracker: INotebookTracker) {}

  follow(panel: NotebookPanel): void {
    renderAnswers(panel.content.rendermime);
    renderProgress(panel.content.rendermime, this.tracker);
    const context = panel.context;
    const link = this._links.get(context) ?? this._link(context);
    link.addPanel(panel);
    panel.disposed.connect(() => {
      if (link.removePanel(panel)) {
        this._drop(context);
      }
    });
  }

  private _link(context: Context): DocumentLink {
    const link = new DocumentLink(context, this.tracker);
    this._links.set(context, link);
    context.disposed.connect(() => this._drop(context));
    return link;
  }

  private _drop(context: Context): void {
    const link = this._links.get(context);
    if (link !== undefined) {
      link.dispose();
      this._links.delete(context);
    }
  }

  private readonly _links = new Map<Context, DocumentLink>();
}

/** The command of Shift+Enter and of the toolbar's run button. */
const RUN_AND_SELECT_NEXT = 'notebook:run-cell-and-select-next';

function cellView(model: ICellModel): CellView {
  const outputs: { [mime: string]: unknown }[] = [];
  if (model.type === 'code') {
    const area = (model as ICodeCellModel).outputs;
    for (let i = 0; i < area.length; i++) {
      outputs.push(area.get(i).data as { [mime: string]: unknown });
    }
  }
  return { type: model.type, outputs };
}

/**
 * Called once Shift+Enter has rendered a cell and selected the next one:
 * when that is a cell that asked for the markdown answer just rendered
 * above it, the selection moves on past it (`movesPastAsker`), as if the
 * asking cell had run too (it has).  Past the notebook's last cell that
 * means what Shift+Enter does there: a new cell below, in edit mode.
 */
async function movePastAsker(notebook: Notebook): Promise<void> {
  const model = notebook.model;
  const index = notebook.activeCellIndex;
  if (model === null || index < 0 || index >= model.cells.length) {
    return;
  }
  const above = index > 0 ? cellView(model.cells.get(index - 1)) : null;
  if (!movesPastAsker(cellView(model.cells.get(index)), above)) {
    return;
  }
  const last = index === model.cells.length - 1;
  if (last) {
    const type = notebook.notebookConfig.defaultCell;
    model.sharedModel.insertCell(index + 1, { cell_type: type, metadata: type === 'code' ? { trusted: true } : {} });
  }
  notebook.activeCellIndex = index + 1;
  await notebook.scrollToItem(index + 1, 'smart');
  if (last) {
    notebook.mode = 'edit';
    const cell = notebook.widgets[index + 1];
    await cell?.ready;
    if (cell !== undefined && notebook.activeCell === cell) {
      cell.editor?.focus();
    }
  }
}

const plugin: JupyterFrontEndPlugin<void> = {
  id: 'corvane-cells:plugin',
  description: "Puts corvane's answers into the notebook as new cells.",
  autoStart: true,
  requires: [INotebookTracker],
  optional: [IRenderMimeRegistry],
  activate: (app: JupyterFrontEnd, tracker: INotebookTracker, rendermime: IRenderMimeRegistry | null) => {
    // Outputs shown outside a notebook's own registry (a console, an output
    // view) show the answer's data as nothing too.
    if (rendermime) {
      renderAnswers(rendermime);
      renderProgress(rendermime, tracker);
    }
    followInput();
    const links = new DocumentLinks(tracker);
    // The notebooks open before the extension started, then every one opened.
    tracker.forEach(panel => links.follow(panel));
    tracker.widgetAdded.connect((_, panel) => links.follow(panel));
    // The command has moved the selection by the time this is told.
    app.commands.commandExecuted.connect((_, executed) => {
      const panel = tracker.currentWidget;
      if (executed.id === RUN_AND_SELECT_NEXT && panel !== null) {
        void movePastAsker(panel.content);
      }
    });
  }
};

export default plugin;
