/**
 * Whether an arriving answer takes the selection and the keyboard focus, from
 * plain data about where the user is when it lands.
 *
 * An answer comes 10 to 30 seconds after the request, and the user may have
 * gone on meanwhile: clicked into another cell and typed there.  The answer
 * then lands without moving the user: the active cell, its editor's focus
 * and cursor stay where they are (./landing).  It takes them only when the
 * user is still where they asked.
 */

/** Where the user is, read just before the answer's cell goes in. */
export interface Place {
  /** The notebook view the user is in shows the answer's notebook. */
  inView: boolean;
  /** Index of the cell that asked, and of the view's active cell (-1: none). */
  asker: number;
  active: number;
  /** Index of the cell whose editor holds the focus, or null. */
  editing: number | null;
  /** The focus is in a text entry that is no cell editor of this notebook
   * (a widget's text box, a console's prompt, another document's editor). */
  elsewhere: boolean;
  /** No key was pressed and nothing clicked since the request went out: the
   * selection is where running the cell left it (Shift+Enter selects the
   * next cell, or a new one in edit mode after the last). */
  untouched: boolean;
}

/**
 * The answer takes the selection and the focus when nothing was pressed or
 * clicked since the request, or when the cell that asked is still the active
 * one in command mode; never while the focus is in a text entry elsewhere.
 */
export function takesFocus(place: Place): boolean {
  if (!place.inView || place.elsewhere) {
    return false;
  }
  return place.untouched || (place.active === place.asker && place.editing === null);
}
