// Reads corvane's displayed Javascript back the way the JupyterLab / Notebook 7
// extension does, with the extension's own module (its node build, the path
// given as the first argument).
//
// Reads one JSON object per line on standard input, {"source": "..."}, and
// answers one JSON line: the answer {"cellType", "place", "text"} or null.
// The answer is ASCII only, so no line separator inside a text can split it.
'use strict';

const readline = require('readline');
const { readSnippet } = require(process.argv[2]);

function ascii(value) {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', line => {
  process.stdout.write(ascii(readSnippet(JSON.parse(line).source)) + '\n');
});
