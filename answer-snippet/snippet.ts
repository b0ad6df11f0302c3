/**
 * corvane's answer as its kernel side shows it, read back without running it.
 *
 * Each answer is a `display_data` output holding a fixed program for the
 * classic Notebook (`application/javascript`) that inserts a code cell below
 * (or a markdown cell above) and sets its text from a template literal, and
 * beside it the answer as plain data: an item of type `ANSWER_MIME`,
 * `{"cell_type", "text", "place", "id"}`, `id` being the output's display id.
 * The kernel replaces that output at once, under the same display id, by the
 * item alone.  A front end may see either (VS Code merges output changes
 * that come close together).  Saved notebooks of earlier versions hold the
 * program alone, or an item without an id.  This module reads the answer
 * from all of them, the item first: the program
 * is recognised by its exact, fixed shape and the answer read back out of the
 * literal, character for character.  Anything of another shape (another
 * library's Javascript, a user's own) gives null.
 *
 * One source for both front-end extensions: the JupyterLab / Notebook 7 one
 * (labextension/) and the VS Code one (vscode-extension/) import it.
 */

import contract from '../contract/contract.json';

export type CellType = 'code' | 'markdown';

export interface Answer {
  cellType: CellType;
  /** Where the new cell goes, relative to the cell that asked. */
  place: 'below' | 'above';
  text: string;
  /** The answer's own id (its display id), which only the item carries. */
  id?: string;
}

// The program's fixed texts, declared once with the kernel side's
// (contract/contract.json).
const OPENINGS: ReadonlyArray<[string, Omit<Answer, 'text'>]> = [
  [contract.answer.code_below, { cellType: 'code', place: 'below' }],
  [contract.answer.markdown_above, { cellType: 'markdown', place: 'above' }]
];
const CLOSING = contract.answer.closing;

/**
 * The text of a template literal's body as corvane writes it: a backslash
 * before every backslash, backtick and "${", and "\r" for a carriage return.
 * Anything else (another escape, a bare backtick or "${", a raw carriage
 * return, which a template literal would turn into a line feed) is not
 * corvane's and gives null.
 */
export function unescapeBody(body: string): string | null {
  let text = '';
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c === '\\') {
      const next = body[i + 1];
      if (next === '\\' || next === '`') {
        text += next;
      } else if (next === 'r') {
        text += '\r';
      } else if (next === '$' && body[i + 2] === '{') {
        text += '$';
      } else {
        return null;
      }
      i++;
    } else if (c === '`' || c === '\r' || (c === '$' && body[i + 1] === '{')) {
      return null;
    } else {
      text += c;
    }
  }
  return text;
}

/** The answer held by a Javascript source of corvane's fixed shape, or null. */
export function readSnippet(source: unknown): Answer | null {
  if (typeof source !== 'string' || !source.endsWith(CLOSING)) {
    return null;
  }
  for (const [opening, answer] of OPENINGS) {
    if (source.startsWith(opening) && source.length >= opening.length + CLOSING.length) {
      const text = unescapeBody(source.slice(opening.length, source.length - CLOSING.length));
      return text === null ? null : { ...answer, text };
    }
  }
  return null;
}

/** The MIME type of the item that carries an answer as data. */
export const ANSWER_MIME = contract.answer.mime_type;

const PLACES: { [cellType: string]: Answer['place'] } = { code: 'below', markdown: 'above' };

/** The answer held by an `ANSWER_MIME` item's value, or null when it is not
 * of that shape (a code cell goes below, a markdown cell above). */
export function answerOfItem(value: unknown): Answer | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return null;
  }
  const { cell_type: cellType, text, place, id } = value as { [key: string]: unknown };
  if (typeof cellType !== 'string' || typeof text !== 'string' || !Object.prototype.hasOwnProperty.call(PLACES, cellType)) {
    return null;
  }
  if (PLACES[cellType] !== place) {
    return null;
  }
  const answer: Answer = { cellType: cellType as CellType, place: place as Answer['place'], text };
  if (typeof id === 'string' && id) {
    answer.id = id;
  }
  return answer;
}

/** The answer shown by a display output's data (its item, else its
 * program), or null. */
export function answerOfData(data: unknown): Answer | null {
  if (typeof data !== 'object' || data === null) {
    return null;
  }
  const item = (data as { [mime: string]: unknown })[ANSWER_MIME];
  if (item !== undefined) {
    return answerOfItem(item);
  }
  let source = (data as { [mime: string]: unknown })['application/javascript'];
  if (Array.isArray(source) && source.every(part => typeof part === 'string')) {
    source = source.join('');
  }
  return readSnippet(source);
}
