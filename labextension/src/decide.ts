/**
 * What the extension decides, from plain data: which of a notebook's outputs
 * are corvane's answers not yet acted on, and, for the code-generation
 * panel, which kernel messages carry its answers and printed text.
 *
 * corvane's kernel side shows each answer as one display output holding the
 * answer as data (an item of `ANSWER_MIME` with an id of its own) beside a
 * fixed Javascript program for the classic Notebook, and replaces it at once
 * by the item alone.  The extension renders the item as nothing (it is
 * preferred to the program, which never runs here) and turns each answer
 * into a cell once: `DocumentAnswers` follows the outputs of a notebook's
 * cells as they change, and knows the answers a notebook held when it was
 * opened, so that neither the update nor a reload inserts an answer again.
 *
 * The panel's answers come from widget callbacks, whose outputs JupyterLab
 * puts in no cell: `MessageRouter` finds them among the kernel messages.  A
 * message is the panel's when its parent is a `comm_msg` of the panel's
 * Submit button, whose comm was opened by the `execute_request` of the
 * panel's cell (JupyterLab puts the cell's id into the request's metadata).
 * Only messages whose parent came from this connection (its `session`) are
 * considered, so other notebooks and consoles on the same kernel never act
 * here.
 */

import contract from '../../contract/contract.json';
import { Answer, answerOfData } from '../../answer-snippet/snippet';

export type { Answer, CellType } from '../../answer-snippet/snippet';
export { ANSWER_MIME, answerOfData, answerOfItem, readSnippet, unescapeBody } from '../../answer-snippet/snippet';

/** The parts of a Jupyter message this module reads. */
export interface Message {
  channel?: string | null;
  header: { msg_id: string; msg_type: string; session?: string };
  parent_header: { msg_id?: string; msg_type?: string; session?: string } | Record<string, never>;
  metadata?: { [key: string]: unknown };
  content: { [key: string]: any };
}

export type Action =
  /** `earlierBelow`: how many answers of the same request went below the
   * cell before this one (the new cell goes after them, in call order). */
  | ({ kind: 'insert'; cellId: string } & Found)
  | { kind: 'stream'; cellId: string; name: string; text: string }
  | { kind: 'display'; cellId: string; data: { [mime: string]: unknown } };

/** The code-generation panel's dropdown starts with these two options. */
const PANEL_OPTIONS = [contract.panel.prompt_option, contract.panel.debug_option];

interface Comm {
  cellId: string;
  /** The request that opened it. */
  request: string;
  submit: boolean;
}

/** Whether a display's data is a text and nothing else. */
function isText(data: unknown): data is { 'text/plain': string } {
  return (
    typeof data === 'object' &&
    data !== null &&
    Object.keys(data).length === 1 &&
    typeof (data as { [mime: string]: unknown })['text/plain'] === 'string'
  );
}

/** A Map that forgets its oldest entries beyond `limit`. */
class Recent<K, V> extends Map<K, V> {
  constructor(private readonly limit: number) {
    super();
  }
  set(key: K, value: V): this {
    super.set(key, value);
    if (this.size > this.limit) {
      this.delete(this.keys().next().value as K);
    }
    return this;
  }
}

const LIMIT = 10000;

/** An answer found in a cell's outputs, where it goes. */
export type Found = Answer & {
  /** How many answers shown before it in the same cell's outputs went
   * below the cell (the new cell goes after them, in call order). */
  earlierBelow: number;
};

/**
 * The answers of one notebook document that were acted on, or were already
 * in it when it was opened, by their id.  Only answers with an id (those of
 * this version's kernel side) are ever acted on.
 */
export class DocumentAnswers {
  /** Marks the answers of these outputs (each output's data) as seen: a
   * cell's outputs as the notebook opened, or as a cell came into it. */
  markSeen(outputs: ReadonlyArray<unknown>): void {
    for (const data of outputs) {
      const answer = answerOfData(data);
      if (answer !== null && answer.id !== undefined) {
        this._seen.set(answer.id, true);
      }
    }
  }

  /** The answer that output `index` of a cell now shows, when it is one not
   * seen before (it is then seen); else null. */
  newAnswer(outputs: ReadonlyArray<unknown>, index: number): Found | null {
    const answer = answerOfData(outputs[index]);
    if (answer === null || answer.id === undefined || this._seen.has(answer.id)) {
      return null;
    }
    this._seen.set(answer.id, true);
    let earlierBelow = 0;
    for (let i = 0; i < index; i++) {
      const earlier = answerOfData(outputs[i]);
      if (earlier !== null && earlier.id !== undefined && earlier.place === 'below') {
        earlierBelow++;
      }
    }
    return { ...answer, earlierBelow };
  }

  private _seen = new Recent<string, boolean>(LIMIT);
}

/**
 * Follows the messages of one kernel connection and says what the outputs
 * of the code-generation panel's Submit ask of the notebook.
 *
 * `cellOfRequest` is asked for the cell of an `execute_request` whose
 * metadata named none.
 */
export class MessageRouter {
  constructor(
    readonly clientId: string,
    private readonly cellOfRequest: (msgId: string) => string | null = () => null
  ) {}

  /** A message this connection sent. */
  sent(msg: Message): void {
    const type = msg.header.msg_type;
    if (type === 'execute_request') {
      const cellId = msg.metadata?.cellId;
      if (typeof cellId === 'string' && cellId) {
        this._requests.set(msg.header.msg_id, cellId);
      }
    } else if (type === 'comm_msg' && typeof msg.content.comm_id === 'string') {
      this._commMessages.set(msg.header.msg_id, msg.content.comm_id);
    }
  }

  /** A message received on the IOPub channel; what to do, or null. */
  received(msg: Message): Action | null {
    const parent = msg.parent_header as Message['parent_header'] & { msg_id?: string };
    if (msg.channel !== 'iopub' || parent.session !== this.clientId || !parent.msg_id) {
      return null;
    }
    switch (msg.header.msg_type) {
      case 'comm_open':
        this._opened(msg, parent.msg_id, parent.msg_type);
        return null;
      case 'comm_close':
        this._comms.delete(msg.content.comm_id);
        return null;
      case 'display_data': {
        // An answer of a cell run is in that cell's outputs: DocumentAnswers.
        if (parent.msg_type !== 'comm_msg' || this._handled.has(msg.header.msg_id)) {
          return null;
        }
        const answer = answerOfData(msg.content.data);
        if (answer === null) {
          // A text the panel's Submit shows (the "Debug Code" answer, as the
          // kernel side shows it) belongs under the panel, as its prints do.
          const data = msg.content.data;
          const comm = this._commOfMessage(parent.msg_id, parent.msg_type);
          if (comm === null || !comm.submit || !this._panels.has(comm.request) || !isText(data)) {
            return null;
          }
          this._handled.set(msg.header.msg_id, true);
          this._shown.set(msg.header.msg_id, true);
          return { kind: 'display', cellId: comm.cellId, data };
        }
        const cellId = this._cellOf(parent.msg_id, parent.msg_type);
        if (cellId === null) {
          return null;
        }
        this._handled.set(msg.header.msg_id, true);
        this._shown.set(msg.header.msg_id, true);
        const earlierBelow = this._below.get(parent.msg_id) ?? 0;
        if (answer.place === 'below') {
          this._below.set(parent.msg_id, earlierBelow + 1);
        }
        return { kind: 'insert', cellId, earlierBelow, ...answer };
      }
      case 'stream': {
        // What the panel's Submit prints (its "Debug Code" answer) belongs
        // under the panel; JupyterLab gives widget callbacks no output area.
        const comm = this._commOfMessage(parent.msg_id, parent.msg_type);
        if (comm === null || !comm.submit || !this._panels.has(comm.request)) {
          return null;
        }
        const { name, text } = msg.content;
        if (typeof name !== 'string' || typeof text !== 'string') {
          return null;
        }
        this._shown.set(msg.header.msg_id, true);
        return { kind: 'stream', cellId: comm.cellId, name, text };
      }
      default:
        return null;
    }
  }

  /**
   * Whether `received` turned this output into a new cell or into output of
   * the panel's cell. JupyterLab's widget manager logs every output of a
   * widget callback to the Log Console as a warning; such an output is
   * already shown in the notebook and is kept out of the log, while any
   * other output (another library's, or an answer no cell was found for)
   * is logged as before.
   */
  shownInNotebook(msg: Message): boolean {
    return this._shown.has(msg.header.msg_id);
  }

  private _opened(msg: Message, request: string, requestType?: string): void {
    const commId = msg.content.comm_id;
    const cellId = requestType === 'execute_request' ? this._cellOf(request, requestType) : null;
    if (typeof commId !== 'string' || cellId === null) {
      return;
    }
    const state = (msg.content.data && msg.content.data.state) || {};
    const labels = state._options_labels;
    if (
      state._model_name === 'DropdownModel' &&
      Array.isArray(labels) &&
      PANEL_OPTIONS.every((option, i) => labels[i] === option)
    ) {
      this._panels.set(request, true);
    }
    const submit = state._model_name === 'ButtonModel' && state.description === contract.panel.submit;
    this._comms.set(commId, { cellId, request, submit });
  }

  private _commOfMessage(msgId: string, msgType?: string): Comm | null {
    if (msgType !== 'comm_msg') {
      return null;
    }
    const commId = this._commMessages.get(msgId);
    return (commId !== undefined && this._comms.get(commId)) || null;
  }

  private _cellOf(msgId: string, msgType?: string): string | null {
    if (msgType === 'execute_request') {
      let cellId = this._requests.get(msgId);
      if (cellId === undefined) {
        const found = this.cellOfRequest(msgId);
        if (found === null) {
          return null;
        }
        cellId = found;
        this._requests.set(msgId, cellId);
      }
      return cellId;
    }
    const comm = this._commOfMessage(msgId, msgType);
    return comm === null ? null : comm.cellId;
  }

  private _requests = new Recent<string, string>(LIMIT);
  private _commMessages = new Recent<string, string>(LIMIT);
  private _comms = new Recent<string, Comm>(LIMIT);
  private _panels = new Recent<string, boolean>(LIMIT);
  private _handled = new Recent<string, boolean>(LIMIT);
  private _shown = new Recent<string, boolean>(LIMIT);
  private _below = new Recent<string, number>(LIMIT);
}

/** The parts of a cell that `movesPastAsker` reads. */
export interface CellView {
  type: string;
  /** Each output's data (`display_data`, `execute_result`); others, {}. */
  outputs: ReadonlyArray<{ [mime: string]: unknown }>;
}

/**
 * After Shift+Enter ("run and select next") selected `landed`, right below
 * `above`: whether the selection moves on past `landed`.  It does when
 * `landed` is a cell that asked for a markdown answer above itself and
 * `above` is a markdown cell: Shift+Enter rendered the answer, and the next
 * Shift+Enter would otherwise send the same request again.  The answer of
 * `landed` is read from its outputs, so this holds after a reload too.
 */
export function movesPastAsker(landed: CellView, above: CellView | null): boolean {
  if (landed.type !== 'code' || above === null || above.type !== 'markdown') {
    return false;
  }
  return landed.outputs.some(data => {
    const answer = answerOfData(data);
    return answer !== null && answer.place === 'above' && answer.cellType === 'markdown';
  });
}
