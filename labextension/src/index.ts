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
import { CodeCell, ICodeCellModel } from '@jupyterlab/cells';
import { INotebookModel, INotebookTracker, NotebookPanel } from '@jupyterlab/notebook';
import { Kernel, KernelMessage } from '@jupyterlab/services';
import { DocumentRegistry } from '@jupyterlab/docregistry';

import { Action, Message, MessageRouter } from './decide';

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
    const at = action.place === 'below' ? index + 1 : index;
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

const plugin: JupyterFrontEndPlugin<void> = {
  id: 'corvane-cells:plugin',
  description: "Puts corvane's answers into the notebook as new cells.",
  autoStart: true,
  requires: [INotebookTracker],
  activate: (app: JupyterFrontEnd, tracker: INotebookTracker) => {
    const links = new Map<Context, DocumentLink>();
    tracker.widgetAdded.connect((_, panel) => {
      const context = panel.context;
      let link = links.get(context);
      if (link === undefined) {
        link = new DocumentLink(context, tracker);
        links.set(context, link);
        context.disposed.connect(() => {
          link!.dispose();
          links.delete(context);
        });
      }
      link.addPanel(panel);
      panel.disposed.connect(() => {
        if (link!.removePanel(panel)) {
          link!.dispose();
          links.delete(context);
        }
      });
    });
  }
};

export default plugin;
