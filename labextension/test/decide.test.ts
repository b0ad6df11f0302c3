import { strict as assert } from 'node:assert';
import { describe, it } from 'node:test';

import contract from '../../contract/contract.json';
import {
  CellView,
  DocumentAnswers,
  Message,
  MessageRouter,
  movesPastAsker
} from '../src/decide';

// The classic program's two fixed shapes, as the kernel side writes them (the
// reader of answers itself is tested in answer-snippet/).
const { code_below: BELOW, markdown_above: ABOVE, closing: CLOSE } = contract.answer;

// -- messages -----------------------------------------------------------------

const CLIENT = 'client-1';
let counter = 0;

function message(
  type: string,
  content: { [key: string]: unknown },
  parent: { msg_id?: string; msg_type?: string; session?: string } = {},
  extra: Partial<Message> = {}
): Message {
  return {
    channel: 'iopub',
    header: { msg_id: 'm' + ++counter, msg_type: type, session: 'kernel' },
    parent_header: parent,
    metadata: {},
    content,
    ...extra
  };
}

function request(cellId?: string, session = CLIENT): Message {
  return {
    channel: 'shell',
    header: { msg_id: 'r' + ++counter, msg_type: 'execute_request', session },
    parent_header: {},
    metadata: cellId === undefined ? {} : { cellId },
    content: { code: 'x' }
  };
}

function parentOf(msg: Message) {
  return { msg_id: msg.header.msg_id, msg_type: msg.header.msg_type, session: msg.header.session };
}

function answer(parent: Message, source = BELOW + 'print(\\`hi\\`)' + CLOSE): Message {
  return message('display_data', { data: { 'application/javascript': source }, metadata: {}, transient: { display_id: 'd' } }, parentOf(parent));
}

function commOpen(parent: Message, commId: string, state: { [key: string]: unknown }): Message {
  return message('comm_open', { comm_id: commId, target_name: 'jupyter.widget', data: { state, buffer_paths: [] } }, parentOf(parent));
}

function click(commId: string): Message {
  return {
    channel: 'shell',
    header: { msg_id: 'c' + ++counter, msg_type: 'comm_msg', session: CLIENT },
    parent_header: {},
    metadata: {},
    content: { comm_id: commId, data: { method: 'custom', content: { event: 'click' } } }
  };
}

function stream(parent: Message, text: string): Message {
  return message('stream', { name: 'stdout', text }, parentOf(parent));
}

/** A panel shown by a cell: the dropdown, the label, the text area, the button. */
function panel(router: MessageRouter, cellId: string, prefix = 'w') {
  const run = request(cellId);
  router.sent(run);
  const states = [
    { _model_name: 'DropdownModel', _options_labels: ['Select the prompt', 'Debug Code', 'Plot column data'] },
    { _model_name: 'HTMLModel', value: '<strong>OR</strong>' },
    { _model_name: 'TextareaModel', value: '' },
    { _model_name: 'ButtonModel', description: 'Submit' }
  ];
  states.forEach((state, i) => assert.equal(router.received(commOpen(run, prefix + i, state)), null));
  return { run, button: prefix + '3', textArea: prefix + '2' };
}

// -- outputs ------------------------------------------------------------------

const ITEM = 'application/vnd.corvane.answer+json';

/** An answer's output as the kernel first shows it: the item beside the program. */
function shown(id: string, text: string, place: 'below' | 'above' = 'below') {
  const cellType = place === 'below' ? 'code' : 'markdown';
  return {
    'text/plain': '<IPython.core.display.Javascript object>',
    'application/javascript': (place === 'below' ? BELOW : ABOVE) + text + CLOSE,
    [ITEM]: { cell_type: cellType, text, place, id }
  };
}

/** The same output once the kernel has replaced it by the item alone. */
function replaced(id: string, text: string, place: 'below' | 'above' = 'below') {
  return { [ITEM]: shown(id, text, place)[ITEM] };
}

describe('DocumentAnswers', () => {
  it('acts on each answer once: not again when the update replaces it, nor from another view', () => {
    const answers = new DocumentAnswers();
    const outputs: unknown[] = [{ 'text/plain': '1' }, shown('d1', 'print(`hi`)')];
    assert.deepEqual(answers.newAnswer(outputs, 1), {
      cellType: 'code', place: 'below', text: 'print(`hi`)', id: 'd1', earlierBelow: 0
    });
    outputs[1] = replaced('d1', 'print(`hi`)');
    assert.equal(answers.newAnswer(outputs, 1), null, 'the update');
    assert.equal(answers.newAnswer(outputs, 0), null, 'not an answer');
    // VS Code-like merging: only the replacement is ever seen.
    assert.equal(answers.newAnswer([replaced('d2', 'y = 2')], 0)?.text, 'y = 2');
  });

  it('leaves alone the answers a notebook held when it was opened, and answers without an id', () => {
    const answers = new DocumentAnswers();
    const saved = [replaced('old', 'x = 1'), replaced('older', '# T', 'above')];
    answers.markSeen(saved);
    assert.deepEqual([answers.newAnswer(saved, 0), answers.newAnswer(saved, 1)], [null, null]);
    const earlierVersions = [
      { 'application/javascript': BELOW + 'x = 1' + CLOSE },
      { [ITEM]: { cell_type: 'code', text: 'x = 1', place: 'below' } }
    ];
    assert.deepEqual([answers.newAnswer(earlierVersions, 0), answers.newAnswer(earlierVersions, 1)], [null, null]);
    // A new run's answer is new, also when its text is the same.
    assert.equal(answers.newAnswer([shown('new', 'x = 1')], 0)?.text, 'x = 1');
  });

  it('counts the code answers shown before in the same cell, so that they keep their call order', () => {
    const answers = new DocumentAnswers();
    const outputs = [
      replaced('a', 'one'),
      { 'text/plain': 'printed' },
      replaced('b', '# above', 'above'),
      replaced('c', 'two'),
      shown('d', 'three')
    ];
    const found = [0, 2, 3, 4].map(i => answers.newAnswer(outputs, i));
    assert.deepEqual(found.map(f => f && [f.text, f.earlierBelow]), [['one', 0], ['# above', 1], ['two', 1], ['three', 2]]);
  });
});

describe('MessageRouter', () => {
  it("leaves a cell run's answers to the cell's outputs", () => {
    const router = new MessageRouter(CLIENT);
    const run = request('cell-a');
    router.sent(run);
    assert.equal(router.received(answer(run)), null);
    assert.equal(router.shownInNotebook(answer(run)), false);
  });

  it('ignores what another connection, another channel or another output caused', () => {
    const router = new MessageRouter(CLIENT);
    const { button } = panel(router, 'panel-cell');
    const ours = click(button);
    const theirs = click(button);
    theirs.header.session = 'client-2';
    router.sent(ours);
    assert.equal(router.received(answer(theirs)), null, 'another notebook or console on the kernel');
    assert.equal(router.received({ ...answer(ours), channel: 'shell' }), null);
    assert.equal(router.received(message('display_data', { data: { 'application/javascript': "element.textContent = 'ok'" } }, parentOf(ours))), null);
    assert.equal(router.received(message('display_data', { data: { 'application/javascript': BELOW + 'x' + CLOSE } })), null, 'no parent');
    const item = { [ITEM]: { cell_type: 'code', text: 'from the item', place: 'below', id: 'd9' } };
    assert.equal((router.received(message('display_data', { data: item }, parentOf(ours))) as { text: string }).text, 'from the item');
  });

  it('asks for the cell of a request that did not name it, and keeps the answer', () => {
    const asked: string[] = [];
    const router = new MessageRouter(CLIENT, id => {
      asked.push(id);
      return id === unnamed.header.msg_id ? 'cell-c' : null;
    });
    const unnamed = request();
    const unknown = request();
    router.sent(unnamed);
    router.received(commOpen(unnamed, 'b1', { _model_name: 'ButtonModel', description: 'Submit' }));
    router.received(commOpen(unnamed, 'b2', { _model_name: 'ButtonModel', description: 'Submit' }));
    router.received(commOpen(unknown, 'b3', { _model_name: 'ButtonModel', description: 'Submit' }));
    const clicks = ['b1', 'b2', 'b3'].map(click);
    clicks.forEach(c => router.sent(c));
    assert.equal((router.received(answer(clicks[0])) as { cellId: string }).cellId, 'cell-c');
    assert.equal((router.received(answer(clicks[1])) as { cellId: string }).cellId, 'cell-c');
    assert.deepEqual(asked, [unnamed.header.msg_id, unknown.header.msg_id]);
    assert.equal(router.received(answer(clicks[2])), null);
  });

  it("puts the panel's answer below the panel's cell and its printed text into that cell", () => {
    const router = new MessageRouter(CLIENT);
    const { button } = panel(router, 'panel-cell');
    router.sent(request('elsewhere'));
    const submit = click(button);
    router.sent(submit);
    assert.deepEqual(router.received(answer(submit)), {
      kind: 'insert',
      cellId: 'panel-cell',
      earlierBelow: 0,
      cellType: 'code',
      place: 'below',
      text: 'print(`hi`)'
    });
    const debug = click(button);
    router.sent(debug);
    const printed = stream(debug, 'You can try this:\n');
    assert.deepEqual(router.received(printed), {
      kind: 'stream',
      cellId: 'panel-cell',
      name: 'stdout',
      text: 'You can try this:\n'
    });
    // The debugging answer as the kernel shows it: a display of its text.
    const fix = message('display_data', { data: { 'text/plain': 'You can try this:\n fix\n' }, metadata: {} }, parentOf(debug));
    assert.deepEqual(router.received(fix), {
      kind: 'display',
      cellId: 'panel-cell',
      data: { 'text/plain': 'You can try this:\n fix\n' }
    });
    assert.equal(router.received(fix), null, 'the same message again');
    assert.equal(router.shownInNotebook(fix), true);
  });

  it('keeps out of the Log Console only the outputs it shows in the notebook', () => {
    const router = new MessageRouter(CLIENT);
    const { button } = panel(router, 'panel-cell');
    const submit = click(button);
    router.sent(submit);
    const shown = answer(submit);
    const printed = stream(submit, 'You can try this:\n');
    const theirs = message('display_data', { data: { 'image/png': 'iVBOR', 'text/plain': '<Figure>' } }, parentOf(submit));
    const run = request('widgets-cell');
    router.sent(run);
    router.received(commOpen(run, 'other-button', { _model_name: 'ButtonModel', description: 'Run' }));
    const other = click('other-button');
    router.sent(other);
    const otherPrinted = stream(other, 'a callback of another library\n');
    const outputs = [shown, printed, theirs, otherPrinted];
    outputs.forEach(msg => router.received(msg));
    assert.deepEqual(outputs.map(m => router.shownInNotebook(m)), [true, true, false, false]);
    // An answer no cell was found for is not shown, so it stays in the log.
    const unknownComm = click('restored-after-reload');
    router.sent(unknownComm);
    const lost = answer(unknownComm);
    assert.equal(router.received(lost), null);
    assert.equal(router.shownInNotebook(lost), false);
  });

  it("leaves other widgets' output where JupyterLab puts it", () => {
    const router = new MessageRouter(CLIENT);
    const run = request('widgets-cell');
    router.sent(run);
    router.received(commOpen(run, 'other-button', { _model_name: 'ButtonModel', description: 'Submit' }));
    const other = click('other-button');
    router.sent(other);
    assert.equal(router.received(stream(other, 'a callback of another library\n')), null);
    assert.equal(router.received(message('display_data', { data: { 'text/plain': 'a figure' } }, parentOf(other))), null);
    // ...but a snippet of ours that such a click shows is still ours.
    assert.equal((router.received(answer(other)) as { cellId: string }).cellId, 'widgets-cell');

    const { textArea, button } = panel(router, 'panel-cell');
    const typed = click(textArea);
    router.sent(typed);
    assert.equal(router.received(stream(typed, 'not the button\n')), null);
    const unknownComm = click('restored-after-reload');
    router.sent(unknownComm);
    assert.equal(router.received(answer(unknownComm)), null);

    router.received(message('comm_close', { comm_id: button }, parentOf(run)));
    const late = click(button);
    router.sent(late);
    assert.equal(router.received(stream(late, 'closed\n')), null);
  });

  it('does not follow comms of another connection', () => {
    const router = new MessageRouter(CLIENT);
    const theirs = request('their-cell', 'client-2');
    router.received(commOpen(theirs, 'b', { _model_name: 'ButtonModel', description: 'Submit' }));
    const submit = click('b');
    router.sent(submit);
    assert.equal(router.received(answer(submit)), null);
  });
});

describe('movesPastAsker', () => {
  const item = (cell_type: string, place: string) => ({
    'application/vnd.corvane.answer+json': { cell_type, text: '# Title', place }
  });
  const asker = (...outputs: Array<{ [mime: string]: unknown }>): CellView => ({ type: 'code', outputs });
  const markdown: CellView = { type: 'markdown', outputs: [] };
  const code: CellView = { type: 'code', outputs: [] };
  const cases: Array<[string, CellView, CellView | null, boolean]> = [
    ['a cell that asked for a markdown answer, below it', asker(item('markdown', 'above')), markdown, true],
    ['the same, its answer still as the program', asker({ 'application/javascript': ABOVE + '# T' + CLOSE }), markdown, true],
    ['among other outputs', asker({ 'text/plain': '1' }, item('markdown', 'above')), markdown, true],
    ['a cell whose answer went below it', asker(item('code', 'below')), markdown, false],
    ['a markdown answer, but a code cell above', asker(item('markdown', 'above')), code, false],
    ['the first cell', asker(item('markdown', 'above')), null, false],
    ['a cell without an answer', asker({ 'text/plain': '1' }), markdown, false],
    ['a markdown cell', { type: 'markdown', outputs: [] }, markdown, false]
  ];
  for (const [what, landed, above, moves] of cases) {
    it(`${moves ? 'moves past' : 'stays on'} ${what}`, () => {
      assert.equal(movesPastAsker(landed, above), moves);
    });
  }
});
