/**
 * The JupyterLab (and Notebook 7) side of corvane: its answers become cells.
 *
 * The plugin only connects `MessageRouter` (./decide) to JupyterLab: for
 * each open notebook document it follows the messages of the document's
 * kernel connection, and when the router names an action it inserts the
 * answer as a new cell next to the cell that asked, or adds the panel's
 * printed output to the panel's cell.  It runs no code of any output and
 * changes nothing in how outputs are shown.
 */

import { JupyterFrontEnd, JupyterFrontEndPlugin } from '@jupyterlab/application';
import { CodeCell, ICellModel, ICodeCellModel } from '@jupyterlab/cells';
import { INotebookModel, INotebookTracker, Notebook, NotebookPanel } from '@jupyterlab/notebook';
import { Kernel, KernelMessage } from '@jupyterlab/services';
import { DocumentRegistry } from '@jupyterlab/docregistry';
import { IRenderMime, IRenderMimeRegistry } from '@jupyterlab/rendermime';
import { PanelLayout, Widget } from '@lumino/widgets';

import { ANSWER_MIME, Action, CellView, Message, MessageRouter, answerOfData, movesPastAsker } from './decide';

type Context = DocumentRegistry.IContext<INotebookModel>;

/**
 * One notebook document: several views (panels) of it share its model and
 * its kernel connection, so each message is acted on once per document.
 */
class DocumentLink {
  constructor(
    readonly context: Context,
    private readonly tracker: INotebookTracker
  ) {
    const sessionContext = context.sessionContext;
    sessionContext.kernelChanged.connect(this._onKernelChanged, this);
    this._connect(sessionContext.session?.kernel ?? null);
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
    this._connect(null);
    this.context.sessionContext.kernelChanged.disconnect(this._onKernelChanged, this);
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
      void this._apply(action);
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

  private async _apply(action: Action): Promise<void> {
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
    if (action.kind === 'stream') {
      const cell = model.cells.get(index);
      if (cell.type === 'code') {
        (cell as ICodeCellModel).outputs.add({
          output_type: 'stream',
          name: action.name,
          text: action.text
        } as KernelMessage.IStreamMsg['content'] & { output_type: 'stream' });
      }
      return;
    }
    const at = action.place === 'below' ? index + 1 + action.earlierBelow : index;
    model.sharedModel.insertCell(at, {
      cell_type: action.cellType,
      source: action.text,
      metadata: {}
    });
    await this._focus(at);
  }

  /** Makes cell `index` active, in edit mode, its editor focused, in the
   * view the user is in (or the last one opened). */
  private async _focus(index: number): Promise<void> {
    const current = this.tracker.currentWidget;
    const panel =
      current && this._panels.includes(current) ? current : this._panels[this._panels.length - 1];
    if (!panel) {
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
}

const JAVASCRIPT = 'application/javascript';

/**
 * Shows corvane's answers as nothing, and every other Javascript output as
 * JupyterLab's own renderer does.  The answer's program is for the classic
 * Notebook (run here, it would fail with "Jupyter is not defined"); the
 * kernel replaces it at once by the answer as data, which shows nothing
 * either (`EmptyRenderer`).
 */
class AnswerHidingRenderer extends Widget implements IRenderMime.IRenderer {
  constructor(
    private readonly options: IRenderMime.IRendererOptions,
    private readonly original: IRenderMime.IRendererFactory
  ) {
    super();
    this.layout = new PanelLayout();
  }

  async renderModel(model: IRenderMime.IMimeModel): Promise<void> {
    if (answerOfData(model.data) !== null) {
      return;
    }
    if (this._inner === null) {
      this._inner = this.original.createRenderer(this.options);
      (this.layout as PanelLayout).addWidget(this._inner);
    }
    return this._inner.renderModel(model);
  }

  private _inner: IRenderMime.IRenderer | null = null;
}

/** The answer as data (`ANSWER_MIME`): already a cell of its own. */
class EmptyRenderer extends Widget implements IRenderMime.IRenderer {
  async renderModel(): Promise<void> {}
}

const ANSWER_ITEM: IRenderMime.IRendererFactory = {
  safe: true,
  mimeTypes: [ANSWER_MIME],
  defaultRank: 100,
  createRenderer: () => new EmptyRenderer()
};

const hiding = new WeakSet<IRenderMime.IRendererFactory>();

/** Puts AnswerHidingRenderer in the place of the Javascript renderer of a
 * notebook view's own registry (each view has a copy of JupyterLab's). */
function hideAnswers(rendermime: IRenderMimeRegistry): void {
  if (rendermime.getFactory(ANSWER_MIME) === undefined) {
    rendermime.addFactory(ANSWER_ITEM);
  }
  const original = rendermime.getFactory(JAVASCRIPT);
  if (original === undefined || hiding.has(original)) {
    return; // Javascript outputs are not shown at all, or already here
  }
  const factory: IRenderMime.IRendererFactory = {
    safe: original.safe,
    mimeTypes: [JAVASCRIPT],
    defaultRank: original.defaultRank,
    createRenderer: options => new AnswerHidingRenderer(options, original)
  };
  hiding.add(factory);
  rendermime.addFactory(factory, rendermime.getRank(JAVASCRIPT));
}

/** The link of every open notebook document, made when its first view
 * opens and dropped with its last view or the document itself. */
class DocumentLinks {
  constructor(private readonly tracker: INotebookTracker) {}

  follow(panel: NotebookPanel): void {
    hideAnswers(panel.content.rendermime);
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
    if (rendermime && rendermime.getFactory(ANSWER_MIME) === undefined) {
      rendermime.addFactory(ANSWER_ITEM);
    }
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
