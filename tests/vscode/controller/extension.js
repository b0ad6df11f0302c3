// A notebook controller for the browser tests of corvane's VS Code extension.
//
// It runs the cells of Jupyter notebooks ("jupyter-notebook") on a kernel of a
// real Jupyter server (its REST API and kernel websocket, at the address given
// by CORVANE_TEST_JUPYTER_URL with the token CORVANE_TEST_JUPYTER_TOKEN,
// the kernel named by CORVANE_TEST_KERNEL) and reports the kernel's messages as cell outputs
// the way VS Code's Jupyter extension does for a cell it runs:
//
// - execute_input sets the execution order; the reply ends the execution
//   (success when its status is "ok") once the kernel is idle again;
// - stream text goes into the cell's last output when that is the same stream
//   (appended items), else into a new output;
// - display_data and execute_result become one output each, an item per MIME
//   type (text as UTF-8 bytes, base64 images as their bytes, JSON as its
//   text), vendor types (application/vnd.*) first, then HTML, Javascript,
//   images, Markdown and the rest, plain text last; the output's metadata
//   {outputType, metadata, transient} keeping the kernel's display id;
// - update_display_data replaces the items of the output shown under that
//   display id, and does nothing when neither has items or nothing changed;
// - clear_output clears the cell's outputs (with wait=True before the next
//   output); an error becomes an error item with the traceback as its stack;
// - Run All queues every cell at once and runs them one after another; a cell
//   that fails ends the cells queued after it;
// - an interrupt of the notebook (its cancel command) is the kernel's
//   interrupt, through the server's REST API.
//
// For the tests to read the notebooks as VS Code holds them, it also writes
// them, on every change, to the JSON file CORVANE_TEST_STATE_FILE: per open
// notebook its cells (kind, text, output MIME types, run or not, run ended
// or not), the selection of the active notebook editor, and the cell whose
// text editor is focused.
//
// All output changes go through VS Code's own cell execution API, so VS Code
// merges them as it does for the Jupyter extension (changes within about
// 10 ms of each other reach other extensions as one).  Widgets are not
// rendered: nothing here is a widget manager.
'use strict';

const vscode = require('vscode');
const crypto = require('crypto');

const SERVER = process.env.CORVANE_TEST_JUPYTER_URL || '';
const TOKEN = process.env.CORVANE_TEST_JUPYTER_TOKEN || '';
const KERNEL_NAME = process.env.CORVANE_TEST_KERNEL || 'python3';

const STATE_FILE = process.env.CORVANE_TEST_STATE_FILE || '';

const fs = require('fs');

const IMAGE = /^image\/(?!svg\+xml$)/;

// The Jupyter extension's preference among the items of one output; types it
// does not list go last.
const ITEM_ORDER = [
  /^application\/vnd\./, /^application\/vdom\./, /^application\/geo\+json$/, /^text\/html$/,
  /^application\/javascript$/, /^image\/gif$/, /^text\/latex$/, /^text\/markdown$/, /^image\/png$/,
  /^image\/svg\+xml$/, /^image\/jpeg$/, /^application\/json$/, /^text\/plain$/
];

function rankOf(item) {
  const rank = ITEM_ORDER.findIndex(pattern => pattern.test(item.mime));
  return rank < 0 ? ITEM_ORDER.length : rank;
}

/** The output items of a display's data, as the Jupyter extension makes them. */
function itemsOf(data) {
  return unsortedItemsOf(data).sort((a, b) => rankOf(a) - rankOf(b));
}

function unsortedItemsOf(data) {
  const items = [];
  for (const [mime, value] of Object.entries(data || {})) {
    if (IMAGE.test(mime) && typeof value === 'string') {
      items.push(new vscode.NotebookCellOutputItem(Buffer.from(value, 'base64'), mime));
    } else if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
      items.push(vscode.NotebookCellOutputItem.text(JSON.stringify(value), mime));
    } else {
      items.push(vscode.NotebookCellOutputItem.text(Array.isArray(value) ? value.join('') : String(value ?? ''), mime));
    }
  }
  return items;
}

function sameItems(a, b) {
  return (
    a.length === b.length &&
    a.every((item, i) => item.mime === b[i].mime && Buffer.compare(Buffer.from(item.data), Buffer.from(b[i].data)) === 0)
  );
}

/** One kernel of the server, with its websocket. */
class Kernel {
  static async start() {
    const response = await fetch(SERVER + '/api/kernels', {
      method: 'POST',
      headers: { Authorization: 'token ' + TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: KERNEL_NAME })
    });
    if (!response.ok) {
      throw new Error('the Jupyter server did not start a kernel: ' + response.status);
    }
    const kernel = new Kernel((await response.json()).id);
    await kernel._connect();
    return kernel;
  }

  constructor(id) {
    this.id = id;
    this.session = crypto.randomUUID();
    /** msg_id of a request -> the handler of the messages it caused */
    this.handlers = new Map();
  }

  _connect() {
    const url =
      SERVER.replace(/^http/, 'ws') +
      '/api/kernels/' + this.id + '/channels?session_id=' + this.session + '&token=' + encodeURIComponent(TOKEN);
    this.socket = new WebSocket(url);
    this.socket.onmessage = event => {
      const msg = JSON.parse(event.data);
      const handler = msg.parent_header && this.handlers.get(msg.parent_header.msg_id);
      if (handler) {
        handler(msg);
      }
    };
    return new Promise((resolve, reject) => {
      this.socket.onopen = () => resolve();
      this.socket.onerror = () => reject(new Error('the kernel websocket did not open'));
    });
  }

  request(msgType, content, handler) {
    const msgId = crypto.randomUUID();
    this.handlers.set(msgId, handler);
    this.socket.send(
      JSON.stringify({
        header: { msg_id: msgId, username: 'tests', session: this.session, msg_type: msgType, version: '5.3', date: new Date().toISOString() },
        parent_header: {},
        metadata: {},
        content,
        channel: 'shell',
        buffers: []
      })
    );
    return msgId;
  }

  /** The kernel's interrupt, as the server's REST API gives it. */
  async interrupt() {
    await fetch(SERVER + '/api/kernels/' + this.id + '/interrupt', { method: 'POST', headers: { Authorization: 'token ' + TOKEN } });
  }

  async shutdown() {
    this.socket.close();
    await fetch(SERVER + '/api/kernels/' + this.id, { method: 'DELETE', headers: { Authorization: 'token ' + TOKEN } }).catch(() => undefined);
  }
}

/** Runs one cell; resolves to false when it failed. */
function runCell(kernel, execution) {
  return new Promise(resolve => {
    execution.start(Date.now());
    execution.clearOutput().then(undefined, () => undefined);
    let replied = false;
    let idle = false;
    let success = false;
    let lastStream = null; // { name, output }
    let clearBeforeNext = false;
    const displays = kernel.displays;

    const append = output => {
      if (clearBeforeNext) {
        clearBeforeNext = false;
        execution.clearOutput();
      }
      execution.appendOutput([output]);
    };
    const display = (content, outputType) => {
      const items = itemsOf(content.data);
      const metadata = { outputType, metadata: content.metadata || {} };
      if (outputType === 'execute_result') {
        metadata.executionCount = content.execution_count;
      }
      if (content.transient && Object.keys(content.transient).length) {
        metadata.transient = content.transient;
      }
      const output = new vscode.NotebookCellOutput(items, metadata);
      const displayId = content.transient && content.transient.display_id;
      if (typeof displayId === 'string') {
        displays.set(displayId, { output, items });
      }
      lastStream = null;
      append(output);
    };

    const msgId = kernel.request(
      'execute_request',
      { code: execution.cell.document.getText(), silent: false, store_history: true, user_expressions: {}, allow_stdin: false, stop_on_error: true },
      msg => {
        const content = msg.content;
        switch (msg.header.msg_type) {
          case 'execute_input':
            execution.executionOrder = content.execution_count;
            break;
          case 'stream': {
            const item = (content.name === 'stderr' ? vscode.NotebookCellOutputItem.stderr : vscode.NotebookCellOutputItem.stdout)(content.text);
            if (lastStream && lastStream.name === content.name && !clearBeforeNext) {
              execution.appendOutputItems([item], lastStream.output);
            } else {
              const output = new vscode.NotebookCellOutput([item], { outputType: 'stream' });
              lastStream = { name: content.name, output };
              append(output);
            }
            break;
          }
          case 'display_data':
            display(content, 'display_data');
            break;
          case 'execute_result':
            display(content, 'execute_result');
            break;
          case 'update_display_data': {
            const shown = displays.get(content.transient && content.transient.display_id);
            const items = itemsOf(content.data);
            if (!shown || (shown.items.length === 0 && items.length === 0) || sameItems(shown.items, items)) {
              break;
            }
            execution.replaceOutputItems(items, shown.output);
            shown.items = items;
            break;
          }
          case 'clear_output':
            lastStream = null;
            if (content.wait) {
              clearBeforeNext = true;
            } else {
              execution.clearOutput();
            }
            break;
          case 'error':
            lastStream = null;
            append(
              new vscode.NotebookCellOutput(
                [vscode.NotebookCellOutputItem.error({ name: content.ename, message: content.evalue, stack: (content.traceback || []).join('\n') })],
                { outputType: 'error' }
              )
            );
            break;
          case 'execute_reply':
            replied = true;
            success = content.status === 'ok';
            break;
          case 'status':
            idle = idle || content.execution_state === 'idle';
            break;
        }
        if (replied && idle) {
          kernel.handlers.delete(msgId);
          execution.end(success, Date.now());
          resolve(success);
        }
      }
    );
  });
}

/** Writes every open notebook as VS Code holds it to STATE_FILE. */
function writeState() {
  if (!STATE_FILE) {
    return;
  }
  const active = vscode.window.activeNotebookEditor;
  const focused = vscode.window.activeTextEditor && vscode.window.activeTextEditor.document;
  const notebooks = vscode.workspace.notebookDocuments.map(notebook => ({
    path: notebook.uri.fsPath,
    dirty: notebook.isDirty,
    cells: notebook.getCells().map(cell => ({
      type: cell.kind === vscode.NotebookCellKind.Markup ? 'markdown' : 'code',
      text: cell.document.getText(),
      outputs: cell.outputs.map(output => output.items.map(item => item.mime)),
      stdout: cell.outputs
        .flatMap(output => output.items)
        .filter(item => item.mime === 'application/vnd.code.notebook.stdout')
        .map(item => Buffer.from(item.data).toString('utf-8'))
        .join(''),
      ran: cell.executionSummary !== undefined && cell.executionSummary.executionOrder !== undefined,
      ended: cell.executionSummary !== undefined && typeof cell.executionSummary.success === 'boolean'
    })),
    selections: active && active.notebook === notebook ? active.selections.map(r => [r.start, r.end]) : null,
    editing: focused ? notebook.getCells().findIndex(cell => cell.document === focused) : -1
  }));
  const temporary = STATE_FILE + '.tmp';
  fs.writeFileSync(temporary, JSON.stringify({ at: Date.now(), notebooks }));
  fs.renameSync(temporary, STATE_FILE);
}

function activate(context) {
  const controller = vscode.notebooks.createNotebookController('corvane-tests-kernel', 'jupyter-notebook', 'Python 3 (tests kernel)');
  controller.supportedLanguages = ['python'];
  controller.supportsExecutionOrder = true;
  const kernels = new Map(); // notebook uri -> Promise<Kernel>
  const queues = new Map(); // notebook uri -> Promise of the cells run so far

  const kernelOf = notebook => {
    const key = notebook.uri.toString();
    if (!kernels.has(key)) {
      const started = Kernel.start().then(kernel => {
        kernel.displays = new Map();
        return kernel;
      });
      kernels.set(key, started);
    }
    return kernels.get(key);
  };

  // Interrupt (the notebook's Stop, and what an extension asks for with the
  // notebook's cancel command): the kernel's interrupt, as the Jupyter
  // extension does; the cell running ends with the kernel's reply.
  controller.interruptHandler = async notebook => {
    const kernel = kernels.get(notebook.uri.toString());
    if (kernel) {
      await (await kernel).interrupt();
    }
  };

  controller.executeHandler = (cells, notebook) => {
    // Queued at once, as the Jupyter extension does, then run in order.
    const executions = cells.map(cell => controller.createNotebookCellExecution(cell));
    const key = notebook.uri.toString();
    const previous = queues.get(key) || Promise.resolve();
    const run = previous.then(async () => {
      const kernel = await kernelOf(notebook);
      for (let i = 0; i < executions.length; i++) {
        if (!(await runCell(kernel, executions[i]))) {
          for (const skipped of executions.slice(i + 1)) {
            skipped.start();
            skipped.end(undefined);
          }
          break;
        }
      }
    });
    queues.set(key, run.catch(() => undefined));
    return run;
  };

  const prefer = notebook => {
    if (notebook.notebookType === 'jupyter-notebook') {
      controller.updateNotebookAffinity(notebook, vscode.NotebookControllerAffinity.Preferred);
    }
  };
  vscode.workspace.notebookDocuments.forEach(prefer);
  writeState();
  context.subscriptions.push(
    controller,
    vscode.workspace.onDidOpenNotebookDocument(prefer),
    vscode.workspace.onDidOpenNotebookDocument(writeState),
    vscode.workspace.onDidChangeNotebookDocument(writeState),
    vscode.workspace.onDidSaveNotebookDocument(writeState),
    vscode.workspace.onDidCloseNotebookDocument(writeState),
    vscode.window.onDidChangeNotebookEditorSelection(writeState),
    vscode.window.onDidChangeActiveNotebookEditor(writeState),
    vscode.window.onDidChangeActiveTextEditor(writeState),
    vscode.workspace.onDidCloseNotebookDocument(notebook => {
      const kernel = kernels.get(notebook.uri.toString());
      kernels.delete(notebook.uri.toString());
      if (kernel) {
        kernel.then(k => k.shutdown(), () => undefined);
      }
    }),
    {
      dispose: () => {
        for (const kernel of kernels.values()) {
          kernel.then(k => k.shutdown(), () => undefined);
        }
      }
    }
  );
}

function deactivate() {}

module.exports = { activate, deactivate };
