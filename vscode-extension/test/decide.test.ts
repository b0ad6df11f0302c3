import { strict as assert } from 'node:assert';
import { describe, it } from 'node:test';

import contract from '../../contract/contract.json';
import manifest from '../package.json';
import {
  NotebookRuns,
  Output,
  QUIET_MS,
  RunCell,
  SeenOutputs,
  SerialQueue,
  answerOfOutput,
  countsWritten,
  insertionIndex,
  outputKey
} from '../src/decide';

// The classic program's two fixed shapes, as the kernel side writes them.
const { code_below: BELOW, markdown_above: ABOVE, closing: CLOSE } = contract.answer;

const bytes = (text: string) => new TextEncoder().encode(text);

/** An output as the Jupyter extension reports a display: an item per MIME
 * type, the kernel's display id (if any) in the metadata's `transient`. */
function output(id: string, data: { [mime: string]: string | Uint8Array }, displayId?: string): Output {
  return {
    id,
    metadata: { outputType: 'display_data', metadata: {}, ...(displayId ? { transient: { display_id: displayId } } : {}) },
    items: Object.entries(data).map(([mime, value]) => ({
      mime,
      data: typeof value === 'string' ? bytes(value) : value
    }))
  };
}

const ITEM = 'application/vnd.corvane.answer+json';
/** The output once the kernel has replaced the program by the answer as data. */
const item = (id: string, value: unknown, displayId?: string) =>
  output(id, { [ITEM]: typeof value === 'string' ? value : JSON.stringify(value) }, displayId);

const answer = (id: string, body = 'print(\\`hi\\`)', opening = BELOW) =>
  output(id, { 'text/plain': '<IPython.core.display.Javascript object>', 'application/javascript': opening + body + CLOSE });

describe('answerOfOutput', () => {
  it('reads the answer out of the Javascript item, character for character', () => {
    assert.deepEqual(answerOfOutput(answer('o1')), { cellType: 'code', place: 'below', text: 'print(`hi`)' });
    assert.deepEqual(answerOfOutput(answer('o2', '# \u00e9t\u00e9 \ud83d\ude00\\r\n\\${x}', ABOVE)), {
      cellType: 'markdown',
      place: 'above',
      text: '# \u00e9t\u00e9 \ud83d\ude00\r\n${x}'
    });
  });

  it('reads the answer out of the item that replaced the program', () => {
    const text = '```python\nprint("tab\\there", r"\\d+", "${x}", `y`)\n```\n';
    assert.deepEqual(answerOfOutput(item('i1', { cell_type: 'code', text, place: 'below' })), {
      cellType: 'code', place: 'below', text
    });
    assert.deepEqual(answerOfOutput(item('i2', { cell_type: 'markdown', text: '# T', place: 'above' })), {
      cellType: 'markdown', place: 'above', text: '# T'
    });
  });

  const others: Array<[string, Output]> = [
    ['the emptied output', output('e', {})],
    ['an item that is not JSON', item('n', '{"cell_type": "code"')],
    // (what the shared reader refuses, through this extension's outputs;
    // the reader's own cases are tested in answer-snippet/)
    ['an item of another cell type', item('i', { cell_type: 'raw', text: 'x', place: 'below' })],
    ['a program with a bare backtick', answer('a', 'a`b')],
    ['a stream', output('s', { 'application/vnd.code.notebook.stdout': BELOW + 'x' + CLOSE })],
    ['the snippet as plain text only', output('t', { 'text/plain': BELOW + 'x' + CLOSE })],
    ["another library's Javascript", output('j', { 'application/javascript': "element.textContent = 'ok'" })],
    ['a snippet with code after it', output('k', { 'application/javascript': BELOW + 'x' + CLOSE + 'alert(1)' })],
    ['bytes that are not UTF-8', output('b', { 'application/javascript': new Uint8Array([0xff, 0xfe, 0x60]) })]
  ];
  for (const [what, out] of others) {
    it(`finds no answer in ${what}`, () => {
      assert.equal(answerOfOutput(out), null);
    });
  }
});

describe('insertionIndex', () => {
  it('puts code below (after what the run put there before) and markdown above the asking cell', () => {
    assert.equal(insertionIndex(3, { cellType: 'code', place: 'below', text: '', earlierBelow: 0 }), 4);
    assert.equal(insertionIndex(3, { cellType: 'code', place: 'below', text: '', earlierBelow: 2 }), 6);
    assert.equal(insertionIndex(3, { cellType: 'markdown', place: 'above', text: '', earlierBelow: 2 }), 3);
    assert.equal(insertionIndex(0, { cellType: 'markdown', place: 'above', text: '', earlierBelow: 0 }), 0);
  });
});

describe('outputKey', () => {
  it('names an output by its display id, else by its own id', () => {
    assert.equal(outputKey(output('o', {}, 'd1')), 'display:d1');
    assert.equal(outputKey(output('o', {})), 'output:o');
    assert.equal(outputKey({ items: [] }), null);
    assert.equal(outputKey({ id: 7, metadata: { transient: { display_id: '' } }, items: [] }), null);
  });

  it("names an answer by its own id, which is its display id, also where the display id was not kept", () => {
    const value = { cell_type: 'code', text: 'x', place: 'below', id: 'd7' };
    assert.equal(outputKey(item('o1', value)), 'display:d7');
    assert.equal(outputKey(item('o2', value, 'd7')), 'display:d7');
  });
});

describe('SeenOutputs', () => {
  it('acts once per display, also when an update gave it a new output', () => {
    const seen = new SeenOutputs();
    const shown = { ...answer('first'), metadata: { transient: { display_id: 'd' } } };
    assert.equal(seen.newAnswers([shown]).length, 1);
    assert.equal(seen.newAnswers([{ ...shown, id: 'replaced' }]).length, 0);
    // The update that put the item in the program's place is the same display.
    assert.equal(seen.newAnswers([item('replaced', { cell_type: 'code', text: 'print(`hi`)', place: 'below' }, 'd')]).length, 0);
  });

  it('acts once on an answer shown with its item beside the program and then replaced by the item', () => {
    const seen = new SeenOutputs();
    const value = { cell_type: 'code', text: 'from the item', place: 'below', id: 'd3' };
    const first = output('o1', {
      'text/plain': '<IPython.core.display.Javascript object>',
      'application/javascript': BELOW + 'from the program' + CLOSE,
      [ITEM]: JSON.stringify(value)
    });
    assert.deepEqual(seen.newAnswers([first]).map(a => a.text), ['from the item']);
    // Reported again as a new output without the display id: the same answer.
    assert.deepEqual(seen.newAnswers([item('o2', value)]), []);
  });

  it('acts on an answer whose program was never reported, only its item', () => {
    const seen = new SeenOutputs();
    const merged = item('m', { cell_type: 'code', text: 'x = 1', place: 'below' }, 'd2');
    assert.deepEqual(seen.newAnswers([merged]).map(a => a.text), ['x = 1']);
    assert.deepEqual(seen.newAnswers([merged]), []);
  });

  it('leaves an answer it could not tell apart at the next change alone', () => {
    const { id: _, ...nameless } = answer('x');
    assert.deepEqual(new SeenOutputs().newAnswers([nameless]), []);
  });

  it('acts on each answer once, however often its cell is reported', () => {
    const seen = new SeenOutputs();
    const printed = output('p', { 'application/vnd.code.notebook.stdout': 'hello\n' });
    assert.deepEqual(seen.newAnswers([printed, answer('a')]).map(a => a.text), ['print(`hi`)']);
    // The cell changes again: another output, then the answer is emptied.
    assert.deepEqual(seen.newAnswers([printed, answer('a'), output('q', { 'text/plain': '1' })]), []);
    assert.deepEqual(seen.newAnswers([printed, output('a', {})]), []);
    // A second answer of the same cell is a new output.
    assert.deepEqual(seen.newAnswers([printed, output('a', {}), answer('b', '2')]).map(a => a.text), ['2']);
  });

  it('counts the code answers the cell shows before each new one, reported one by one or at once', () => {
    const one = new SeenOutputs();
    const a = answer('a', 'one');
    const b = answer('b', 'two');
    assert.deepEqual(one.newAnswers([a]).map(x => x.earlierBelow), [0]);
    assert.deepEqual(one.newAnswers([a, answer('m', '# m', ABOVE), b]).map(x => [x.text, x.earlierBelow]), [
      ['# m', 1],
      ['two', 1]
    ]);
    const merged = new SeenOutputs();
    assert.deepEqual(merged.newAnswers([a, b]).map(x => x.earlierBelow), [0, 1]);
  });

  it('takes several answers reported in one change in their order', () => {
    const seen = new SeenOutputs();
    const texts = seen.newAnswers([answer('a', 'one'), answer('b', '## two', ABOVE), answer('c', 'three')]);
    assert.deepEqual(texts.map(a => [a.cellType, a.text]), [['code', 'one'], ['markdown', '## two'], ['code', 'three']]);
  });

  it('never acts on outputs a notebook held when it was opened', () => {
    const seen = new SeenOutputs();
    seen.markSeen([answer('saved'), output('other', { 'text/plain': 'x' })]);
    assert.deepEqual(seen.newAnswers([answer('saved')]), []);
    assert.equal(seen.newAnswers([answer('fresh')]).length, 1);
  });

  it('forgets the oldest ids beyond its limit', () => {
    const seen = new SeenOutputs(2);
    seen.markSeen([answer('a'), answer('b'), answer('c')]);
    assert.equal(seen.newAnswers([answer('a')]).length, 1, 'a was forgotten');
    assert.equal(seen.newAnswers([answer('c')]).length, 0);
  });
});

describe('SerialQueue', () => {
  it('runs each task after the previous one has finished, also after a failure', async () => {
    const queue = new SerialQueue();
    const log: string[] = [];
    const slow = queue.push(async () => {
      await new Promise(resolve => setTimeout(resolve, 20));
      log.push('first');
    });
    const failing = queue.push(async () => {
      log.push('second');
      throw new Error('edit refused');
    });
    const last = queue.push(async () => {
      log.push('third');
    });
    await slow;
    await assert.rejects(failing, /edit refused/);
    await last;
    assert.deepEqual(log, ['first', 'second', 'third']);
  });
});

describe('countsWritten', () => {
  const cell = (summary: RunCell['summary'], count?: unknown, code = true): RunCell => ({
    code,
    summary,
    metadata: count === undefined ? {} : { execution_count: count }
  });
  const cases: Array<[string, RunCell[], boolean]> = [
    ['no cell has run', [cell(undefined), cell(undefined, null)], true],
    ['an ended run whose count is written', [cell({ executionOrder: 3, success: true }, 3)], true],
    ['a failed run whose count is written', [cell({ executionOrder: 4, success: false }, 4)], true],
    ['an ended run whose count is not written yet', [cell({ executionOrder: 3, success: true }, null)], false],
    ['an ended run that still has the count of its last run', [cell({ executionOrder: 5, success: true }, 2)], false],
    ['a run under way (its count is written when it ends)', [cell({ executionOrder: 6 }, null)], true],
    ['a markdown cell', [cell({ executionOrder: 1, success: true }, null, false)], true]
  ];
  for (const [what, cells, written] of cases) {
    it(`${written ? 'holds' : 'does not hold'} for ${what}`, () => {
      assert.equal(countsWritten(cells), written);
    });
  }
});

describe('NotebookRuns', () => {
  it('lets an answer in once no cell runs and every count is written', () => {
    const runs = new NotebookRuns<string>();
    runs.reported([{ cell: 'a', executionSummary: { executionOrder: 1 } }, { cell: 'b' }], [], 1000);
    assert.equal(runs.settled(true, 1100), false, 'a runs');
    runs.reported([{ cell: 'b', executionSummary: {} }], [], 1200);
    runs.reported([{ cell: 'a', executionSummary: { executionOrder: 1, success: true } }], [], 1300);
    assert.equal(runs.settled(true, 1400), false, 'b was queued and started');
    runs.reported([{ cell: 'b', executionSummary: { executionOrder: 2, success: false } }], [], 1500);
    assert.equal(runs.settled(false, 1600), false, "b's count not written yet");
    assert.equal(runs.settled(true, 1600), true);
  });

  it('holds it back while a started cell runs, however long it is silent', () => {
    const runs = new NotebookRuns<string>();
    runs.reported([{ cell: 'sleeping', executionSummary: { executionOrder: 1 } }], [], 1000);
    assert.equal(runs.settled(true, 1000 + 30 * QUIET_MS), false);
    runs.reported([{ cell: 'sleeping', executionSummary: { executionOrder: 1, success: true } }], [], 70000);
    assert.equal(runs.settled(true, 70001), true);
  });

  it('takes a run that reports its end time and no success flag (cancelled once started) as ended', () => {
    const runs = new NotebookRuns<string>();
    runs.reported([{ cell: 'c', executionSummary: { executionOrder: 2 } }], [], 1000);
    runs.reported([{ cell: 'c', executionSummary: { executionOrder: 2, timing: { startTime: 1000, endTime: 1500 } } }], [], 1500);
    assert.equal(runs.settled(true, 1501), true);
  });

  it('lets it in past a cell that looks queued after a quiet while, and forgets removed cells', () => {
    const runs = new NotebookRuns<string>();
    runs.reported([{ cell: 'skipped', executionSummary: {} }], [], 1000);
    assert.equal(runs.settled(true, 1000 + QUIET_MS - 1), false);
    assert.equal(runs.settled(false, 1000 + QUIET_MS), true);
    const removed = new NotebookRuns<string>();
    removed.reported([{ cell: 'x', executionSummary: { executionOrder: 3 } }], [], 5000);
    removed.reported([], ['x'], 5100);
    assert.equal(removed.settled(true, 5200), true);
  });

  it("knows when each cell's latest run began", () => {
    const runs = new NotebookRuns<string>();
    assert.equal(runs.begunAt('a'), undefined);
    runs.reported([{ cell: 'a', executionSummary: {} }], [], 1000);
    runs.reported([{ cell: 'a', executionSummary: { executionOrder: 1 } }], [], 1200);
    assert.equal(runs.begunAt('a'), 1000, 'queued, then started: one run');
    runs.reported([{ cell: 'a', executionSummary: { executionOrder: 1, success: true } }], [], 1300);
    runs.reported([{ cell: 'a', executionSummary: {} }], [], 2000);
    assert.equal(runs.begunAt('a'), 2000, 'run again');
  });
});

describe('package.json', () => {
  it('declares its renderers for the MIME types of the items the kernel shows: the answer, the live line', () => {
    // VS Code reads the renderer's MIME types from the manifest alone.
    assert.deepEqual(
      manifest.contributes.notebookRenderer.map(renderer => renderer.mimeTypes),
      [[contract.answer.mime_type], [contract.progress.mime_type]]
    );
  });

  it('puts the answer item and the live line first in the display order, before the Javascript and HTML beside them', () => {
    assert.deepEqual(manifest.contributes.configurationDefaults['notebook.displayOrder'], [
      contract.answer.mime_type,
      contract.progress.mime_type
    ]);
  });
});
