// A stand-in for the classic notebook front end, for the tests of the cells
// the assistant inserts.
//
// Reads one JSON object per line on standard input, {"source": "..."}: the
// Javascript the kernel displayed. Runs it as the front end does, as a
// script that sees a global `Jupyter.notebook`, and answers one JSON line:
// {"events": [...], "error": null | "text"}, the calls the source made in
// order: {"call": "insert_cell_below" | "insert_cell_above", "args": [...]},
// {"call": "set_text", "text": ..., "type": typeof text, "cell": n} and
// {"call": "focus_cell", "cell": n}, where n counts the cells inserted.
// The answer is ASCII only, so no line separator inside a text can split it.
'use strict';

const readline = require('readline');
const vm = require('vm');

function run(source) {
  const events = [];
  let cells = 0;
  function newCell(call, args) {
    const cell = ++cells;
    events.push({call, args});
    return {
      set_text(text) {
        events.push({call: 'set_text', text, type: typeof text, cell});
      },
      focus_cell() {
        events.push({call: 'focus_cell', cell});
      },
    };
  }
  const Jupyter = {
    notebook: {
      insert_cell_below(...args) {
        return newCell('insert_cell_below', args);
      },
      insert_cell_above(...args) {
        return newCell('insert_cell_above', args);
      },
    },
  };
  try {
    vm.runInNewContext(source, {Jupyter});
    return {events, error: null};
  } catch (e) {
    return {events, error: String(e)};
  }
}

function asciiJson(value) {
  return JSON.stringify(value).replace(
      /[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

const lines = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
lines.on('line', (line) => {
  const {source} = JSON.parse(line);
  process.stdout.write(asciiJson(run(source)) + '\n');
});
