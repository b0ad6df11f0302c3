/**
 * Whether an arriving answer takes the selection and the keyboard focus in
 * VS Code, from plain data about where the user is when it lands.
 *
 * An answer comes seconds after the request, and the user may have gone on
 * meanwhile: selected another cell and typed there.  The answer then goes in
 * without touching the selection or the focus (./landing).  It takes them
 * only when the user is still where they asked: on the cell that asked, or
 * on the one its run selected (Shift+Enter selects the cell below, or a new
 * one after the last), and has typed nothing in the notebook since.
 */

/** Where the user is, read just before the answer's cell goes in. */
export interface Place {
  /** The active notebook editor shows the answer's notebook. */
  inView: boolean;
  /** Index of the cell that asked. */
  asker: number;
  /** Index of the one selected cell, or null (none, or several). */
  selected: number | null;
  /** Text was typed into a cell of the notebook since the request. */
  typed: boolean;
}

export function takesFocus(place: Place): boolean {
  return (
    place.inView &&
    !place.typed &&
    place.selected !== null &&
    (place.selected === place.asker || place.selected === place.asker + 1)
  );
}

/** When text was last typed into a cell of one notebook. */
export class Typing {
  typed(now: number): void {
    this._last = now;
  }

  /** Whether anything was typed at or after `time`; when the time of the
   * request is unknown, whether anything was typed at all. */
  since(time: number | undefined): boolean {
    return this._last >= (time ?? -Infinity) && this._last > -Infinity;
  }

  private _last = -Infinity;
}
