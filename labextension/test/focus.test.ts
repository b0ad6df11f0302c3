import { strict as assert } from 'node:assert';
import { describe, it } from 'node:test';

import { Place, takesFocus } from '../src/focus';

// The user asked from cell 3; where they are when the answer lands.
const at = (place: Partial<Place>): Place => ({
  inView: true,
  asker: 3,
  active: 3,
  editing: null,
  elsewhere: false,
  untouched: false,
  ...place
});

describe('takesFocus', () => {
  const cases: Array<[string, Partial<Place>, boolean]> = [
    ['nothing pressed since Ctrl+Enter: the asking cell, command mode', { untouched: true }, true],
    ['nothing pressed since Shift+Enter selected the next cell', { untouched: true, active: 4 }, true],
    ['nothing pressed since Shift+Enter on the last cell added one in edit mode', { untouched: true, active: 4, editing: 4 }, true],
    ['back on the asking cell in command mode after moving around', { active: 3 }, true],
    ['clicked into another cell and typing there', { active: 0, editing: 0 }, false],
    ['another cell selected in command mode', { active: 5 }, false],
    ['the cell below selected by a click (Shift+Enter would leave it so)', { active: 4 }, false],
    ["typing in the asking cell's own editor", { editing: 3 }, false],
    ['on the asking cell with the focus in a text box of its output', { elsewhere: true }, false],
    ['nothing pressed, but the focus in a text entry elsewhere', { untouched: true, elsewhere: true }, false],
    ['in another notebook or document', { inView: false, untouched: true }, false]
  ];
  for (const [what, place, takes] of cases) {
    it(`${takes ? 'takes' : 'leaves'} the focus: ${what}`, () => {
      assert.equal(takesFocus(at(place)), takes);
    });
  }
});
