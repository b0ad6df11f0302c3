import { strict as assert } from 'node:assert';
import { describe, it } from 'node:test';

import contract from '../../contract/contract.json';
import { ANSWER_MIME, Answer, answerOfData, answerOfItem, readSnippet, unescapeBody } from '../snippet';

// The program's fixed texts, as the kernel side writes them.
const { code_below: CODE_BELOW, markdown_above: MARKDOWN_ABOVE, closing: CLOSING } = contract.answer;

const code = (text: string): Answer => ({ cellType: 'code', place: 'below', text });
const markdown = (text: string): Answer => ({ cellType: 'markdown', place: 'above', text });

interface Case<T> {
  what: string;
  given: T;
  read: Answer | null;
}

function table<T>(name: string, read: (given: T) => Answer | null, cases: Array<Case<T>>): void {
  describe(name, () => {
    for (const { what, given, read: expected } of cases) {
      it(what, () => assert.deepEqual(read(given), expected));
    }
  });
}

// A template literal's body as the kernel escapes it, and the text it holds;
// null where the body is not one the kernel writes.
const BODIES: Array<{ what: string; body: string; text: string | null }> = [
  { what: 'plain text', body: 'x = 1', text: 'x = 1' },
  { what: 'nothing', body: '', text: '' },
  { what: 'escaped backticks', body: 'a\\`b\\`', text: 'a`b`' },
  { what: 'an escaped backslash before n', body: "print('a\\\\nb')", text: "print('a\\nb')" },
  { what: 'an escaped placeholder beside plain dollars', body: '\\${x} and $x and $ {y}', text: '${x} and $x and $ {y}' },
  { what: 'a backslash, then an escaped placeholder', body: '\\\\\\${x}', text: '\\${x}' },
  { what: 'escaped carriage returns', body: 'line 1\\r\nline 2\\rline 3\n', text: 'line 1\r\nline 2\rline 3\n' },
  { what: 'line separators, accents and astral characters', body: '\u2028\u2029\u00e9 \ud83d\ude00', text: '\u2028\u2029\u00e9 \ud83d\ude00' },
  { what: 'a lone dollar', body: '$', text: '$' },
  { what: 'a dollar before an escaped backslash and a brace', body: '$\\\\{', text: '$\\{' },
  { what: 'a final escaped backslash', body: 'ends with \\\\', text: 'ends with \\' },
  { what: 'a bare backtick', body: 'a`b', text: null },
  { what: 'a bare placeholder', body: '${x}', text: null },
  { what: 'an escape the kernel never writes', body: 'a\\nb', text: null },
  { what: 'an escaped dollar without a brace', body: '\\$x', text: null },
  { what: 'a raw carriage return', body: 'a\rb', text: null },
  { what: 'a lone backslash at the end', body: 'a\\', text: null }
];

describe('unescapeBody', () => {
  for (const { what, body, text } of BODIES) {
    it(`${what}: ${JSON.stringify(body)}`, () => assert.equal(unescapeBody(body), text));
  }
});

table<unknown>('readSnippet', readSnippet, [
  ...BODIES.map(({ what, body, text }) => ({
    what: `code below, ${what}`,
    given: CODE_BELOW + body + CLOSING,
    read: text === null ? null : code(text)
  })),
  ...BODIES.map(({ what, body, text }) => ({
    what: `markdown above, ${what}`,
    given: MARKDOWN_ABOVE + body + CLOSING,
    read: text === null ? null : markdown(text)
  })),
  { what: "another library's program", given: "element.textContent = 'ok'", read: null },
  { what: 'a number', given: 42, read: null },
  { what: 'a list of lines', given: [CODE_BELOW, 'x', CLOSING], read: null },
  { what: 'code after the program', given: CODE_BELOW + 'x' + CLOSING + 'alert(1);', read: null },
  { what: 'code before the program', given: 'alert(1);' + CODE_BELOW + 'x' + CLOSING, read: null },
  { what: 'another indentation', given: CODE_BELOW.replace('        var', '       var') + 'x' + CLOSING, read: null },
  { what: 'another kind of cell', given: CODE_BELOW.replace("'code'", "'raw'") + 'x' + CLOSING, read: null },
  { what: 'the opening alone', given: CODE_BELOW, read: null },
  { what: 'the closing cut short', given: MARKDOWN_ABOVE + CLOSING.slice(1), read: null },
  { what: 'the closing alone', given: CLOSING, read: null }
]);

table<unknown>('answerOfItem', answerOfItem, [
  { what: 'a code cell below', given: { cell_type: 'code', text: 'x', place: 'below' }, read: code('x') },
  { what: 'a markdown cell above', given: { cell_type: 'markdown', text: '# T', place: 'above' }, read: markdown('# T') },
  { what: 'with its id', given: { cell_type: 'code', text: 'x', place: 'below', id: 'd1' }, read: { ...code('x'), id: 'd1' } },
  { what: 'an empty id left out', given: { cell_type: 'code', text: 'x', place: 'below', id: '' }, read: code('x') },
  { what: 'an id that is no text left out', given: { cell_type: 'code', text: 'x', place: 'below', id: 7 }, read: code('x') },
  { what: 'empty text', given: { cell_type: 'markdown', text: '', place: 'above' }, read: markdown('') },
  { what: 'a markdown cell below', given: { cell_type: 'markdown', text: '# T', place: 'below' }, read: null },
  { what: 'a code cell above', given: { cell_type: 'code', text: 'x', place: 'above' }, read: null },
  { what: 'no place', given: { cell_type: 'code', text: 'x' }, read: null },
  { what: 'no text', given: { cell_type: 'code', place: 'below' }, read: null },
  { what: 'a raw cell', given: { cell_type: 'raw', text: 'x', place: 'below' }, read: null },
  { what: 'an inherited cell type', given: { cell_type: 'toString', text: 'x', place: undefined }, read: null },
  { what: 'text that is no text', given: { cell_type: 'code', text: 7, place: 'below' }, read: null },
  { what: 'the item as JSON text', given: '{"cell_type": "code", "text": "x", "place": "below"}', read: null },
  { what: 'a list', given: ['code', 'x', 'below'], read: null },
  { what: 'null', given: null, read: null }
]);

const PROGRAM = CODE_BELOW + 'program' + CLOSING;

table<unknown>('answerOfData', answerOfData, [
  { what: 'the program', given: { 'text/plain': '<Javascript>', 'application/javascript': PROGRAM }, read: code('program') },
  { what: 'the program as a list of lines', given: { 'application/javascript': [CODE_BELOW, 'a\n', 'b', CLOSING] }, read: code('a\nb') },
  { what: 'a list with a part that is no text', given: { 'application/javascript': [CODE_BELOW, 1, CLOSING] }, read: null },
  { what: 'the item', given: { [ANSWER_MIME]: { cell_type: 'markdown', text: '# T', place: 'above' } }, read: markdown('# T') },
  {
    what: 'the item first, beside the program',
    given: { 'application/javascript': PROGRAM, [ANSWER_MIME]: { cell_type: 'code', text: 'item', place: 'below', id: 'd2' } },
    read: { ...code('item'), id: 'd2' }
  },
  {
    what: 'a malformed item, never the program beside it',
    given: { 'application/javascript': PROGRAM, [ANSWER_MIME]: { cell_type: 'code', text: 'item', place: 'above' } },
    read: null
  },
  { what: 'the program as plain text only', given: { 'text/plain': PROGRAM }, read: null },
  { what: 'no data', given: {}, read: null },
  { what: 'null', given: null, read: null },
  { what: 'a text', given: PROGRAM, read: null }
]);

describe('ANSWER_MIME', () => {
  it("is corvane's own answer type, the one the VS Code renderer declares", () => assert.equal(ANSWER_MIME, 'application/vnd.corvane.answer+json'));
});
