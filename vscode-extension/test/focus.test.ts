import { strict as assert } from 'node:assert';
import { describe, it } from 'node:test';

import { Place, Typing, takesFocus } from '../src/focus';

// The user asked from cell 3; where they are when the answer lands.
const at = (place: Partial<Place>): Place => ({ inView: true, asker: 3, selected: 3, typed: false, ...place });

describe('takesFocus', () => {
  const cases: Array<[string, Partial<Place>, boolean]> = [
    ['still on the asking cell', {}, true],
    ['on the cell Shift+Enter selected (or added) below it', { selected: 4 }, true],
    ['another cell selected', { selected: 0 }, false],
    ['two cells below the asking one', { selected: 5 }, false],
    ['several cells selected', { selected: null }, false],
    ['on the asking cell, but typed into a cell since asking', { typed: true }, false],
    ['on the cell below, typing in it', { selected: 4, typed: true }, false],
    ['in another editor', { inView: false }, false]
  ];
  for (const [what, place, takes] of cases) {
    it(`${takes ? 'takes' : 'leaves'} the focus: ${what}`, () => {
      assert.equal(takesFocus(at(place)), takes);
    });
  }
});

describe('Typing', () => {
  it('tells typing since a time from typing before it', () => {
    const typing = new Typing();
    assert.equal(typing.since(1000), false, 'nothing typed yet');
    assert.equal(typing.since(undefined), false);
    typing.typed(900);
    assert.equal(typing.since(1000), false, 'typed before the request');
    assert.equal(typing.since(undefined), true, 'the request time unknown: any typing counts');
    typing.typed(1000);
    assert.equal(typing.since(1000), true);
    typing.typed(1500);
    assert.equal(typing.since(1200), true);
  });
});
