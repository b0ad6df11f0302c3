/**
 * What the VS Code extension decides, from plain data: is a cell output one of
 * corvane's answers, has it been acted on already, and where the new cell
 * goes.
 *
 * VS Code gives extensions no kernel messages, only each cell's outputs as the
 * notebook controller reports them (for a Jupyter kernel: one output per
 * display, holding an item per MIME type with its bytes, and the display id
 * that an update replacing the items keeps).  corvane's kernel shows each
 * answer as one output holding the answer as data (an item of `ANSWER_MIME`,
 * which this extension's renderer shows as nothing) beside a Javascript
 * program for the classic Notebook, and replaces it at once by the item
 * alone, so that no runnable program is saved; the answer is read from
 * either, with the reader the JupyterLab extension uses (../../answer-snippet),
 * and acted on once per answer.
 */

import { ANSWER_MIME, Answer, answerOfItem, readSnippet } from '../../answer-snippet/snippet';

export type { Answer, CellType } from '../../answer-snippet/snippet';

/** The parts of a VS Code `NotebookCellOutputItem` read here. */
export interface OutputItem {
  mime: string;
  data: Uint8Array;
}

/**
 * The parts of a VS Code `NotebookCellOutput` read here.  The Jupyter
 * extension keeps the kernel's display id in `metadata.transient`; `id` is
 * the output's own id, which VS Code gives every output at run time (its
 * typings do not declare it).
 */
export interface Output {
  id?: unknown;
  metadata?: { [key: string]: unknown };
  items: ReadonlyArray<OutputItem>;
}

/**
 * What names an output across changes: the id of the answer it shows (the
 * display id under which corvane shows it, which the update replacing it
 * keeps), else its display id, else its own id; null when it has none.
 */
export function outputKey(output: Output): string | null {
  const id = answerOfOutput(output)?.id;
  if (id !== undefined) {
    return 'display:' + id;
  }
  const transient = output.metadata?.transient as { display_id?: unknown } | undefined;
  if (transient && typeof transient.display_id === 'string' && transient.display_id) {
    return 'display:' + transient.display_id;
  }
  return typeof output.id === 'string' && output.id ? 'output:' + output.id : null;
}

const JAVASCRIPT = 'application/javascript';
const decoder = new TextDecoder('utf-8', { fatal: true });

function textOf(item: OutputItem): string | null {
  try {
    return decoder.decode(item.data);
  } catch {
    return null; // not UTF-8 text: not ours
  }
}

/** The answer an output shows (its item, else its program), or null for any
 * other output. */
export function answerOfOutput(output: Output): Answer | null {
  const data = output.items.find(i => i.mime === ANSWER_MIME);
  if (data !== undefined) {
    const text = textOf(data);
    if (text === null) {
      return null;
    }
    try {
      return answerOfItem(JSON.parse(text));
    } catch {
      return null; // not JSON
    }
  }
  const program = output.items.find(i => i.mime === JAVASCRIPT);
  const source = program === undefined ? null : textOf(program);
  return source === null ? null : readSnippet(source);
}

/** An answer to insert, with how many answers that the same cell's outputs
 * show before it went below that cell. */
export type Placed = Answer & { earlierBelow: number };

/** Where the new cell goes, given the asking cell's index at that moment:
 * a code answer below the cell and after the answers its run put there
 * before (in call order), a markdown answer directly above it. */
export function insertionIndex(cellIndex: number, answer: Placed): number {
  return answer.place === 'below' ? cellIndex + 1 + answer.earlierBelow : cellIndex;
}

/**
 * Remembers the outputs already seen, so that each answer is inserted once:
 * a cell's outputs are reported again on every later change of that cell
 * (another output, the update that empties the answer).  Outputs that a notebook already holds when it is
 * opened, or when the extension starts, are taken as seen: they were shown
 * in an earlier session.
 */
export class SeenOutputs {
  constructor(private readonly limit = 10000) {}

  /** The answers among a cell's `outputs` not acted on before, marking them
   * as seen. */
  newAnswers(outputs: ReadonlyArray<Output>): Placed[] {
    const answers: Placed[] = [];
    let below = 0;
    for (const output of outputs) {
      const answer = answerOfOutput(output);
      if (answer === null) {
        continue;
      }
      const key = outputKey(output);
      // Without a name it could not be told apart from itself at the next
      // change of its cell: left alone rather than inserted twice.
      if (key !== null && !this._seen.has(key)) {
        this._remember(key);
        answers.push({ ...answer, earlierBelow: below });
      }
      if (answer.place === 'below') {
        below++;
      }
    }
    return answers;
  }

  /** Marks every output as seen, answer or not. */
  markSeen(outputs: ReadonlyArray<Output>): void {
    for (const output of outputs) {
      const key = outputKey(output);
      if (key !== null) {
        this._remember(key);
      }
    }
  }

  private _remember(key: string): void {
    this._seen.add(key);
    if (this._seen.size > this.limit) {
      this._seen.delete(this._seen.values().next().value as string);
    }
  }

  private readonly _seen = new Set<string>();
}

/**
 * Runs tasks one after another, in the order given: each edit reads the
 * notebook as the previous one left it (an index read before an earlier
 * insertion was applied would put the answer on the wrong side of its cell).
 * A task that fails does not stop the ones after it.
 */
export class SerialQueue {
  push(task: () => Promise<void>): Promise<void> {
    const run = this._tail.then(task);
    this._tail = run.catch(() => undefined);
    return run;
  }

  private _tail: Promise<void> = Promise.resolve();
}

/** The parts of a VS Code `NotebookCellExecutionSummary` read here. */
export interface Summary {
  executionOrder?: number;
  success?: boolean;
  timing?: { startTime: number; endTime: number };
}

/** Whether a summary is that of a run that has ended: with its success
 * flag, or with its end time (a run cancelled once it had started). */
export function ended(summary: Summary): boolean {
  return typeof summary.success === 'boolean' || summary.timing !== undefined;
}

/** The parts of a cell that `countsWritten` reads. */
export interface RunCell {
  code: boolean;
  summary?: Summary;
  /** The cell's metadata, where VS Code's ipynb support keeps `execution_count`. */
  metadata: { [key: string]: unknown };
}

/**
 * Whether the execution count of every code cell whose run has ended is
 * written into its metadata, where the saved notebook takes it from.
 */
export function countsWritten(cells: ReadonlyArray<RunCell>): boolean {
  return cells.every(
    cell =>
      !cell.code ||
      cell.summary?.executionOrder === undefined ||
      typeof cell.summary.success !== 'boolean' ||
      cell.metadata.execution_count === cell.summary.executionOrder
  );
}

/**
 * How long a notebook must have been without change before an answer goes
 * in while a cell looks queued: a queued cell and one whose run was
 * cancelled before it started (or a skipped one, after a failed cell of Run
 * All) look alike, with neither an execution order nor an end.
 */
export const QUIET_MS = 2000;

/**
 * When an answer may be inserted into a notebook.  It never goes in while a
 * cell of the notebook runs, silent or not: VS Code reports a run as it
 * starts (a summary without success flag nor end, an execution order once
 * the kernel began it) and again as it ends.  A cell that started running
 * holds answers back until its end is reported.  A cell that looks queued
 * holds them back until the notebook has been quiet for `QUIET_MS`: the
 * next queued cell starts at once when the one before ends.
 *
 * VS Code's ipynb support also writes each cell's execution count into the
 * cell's metadata with an edit addressed by the cell's index, made when it
 * sees the cell's run end and applied a moment later: a cell inserted
 * meanwhile shifts that edit onto the neighbouring cell (with its id), and
 * the saved notebook then gives cells the counts of others, or none.  So an
 * answer also waits until every ended run's count is written (or the quiet
 * while has passed).
 *
 * `Cell` is whatever names a cell across change events (VS Code's cell
 * objects are kept for as long as their cells exist).
 */
export class NotebookRuns<Cell> {
  /** The summaries a change event reports (its `cellChanges`), and the cells
   * it removed, at time `now` (ms). */
  reported(changes: ReadonlyArray<{ cell: Cell; executionSummary?: Summary }>, removed: ReadonlyArray<Cell>, now: number): void {
    this._changed = now;
    for (const change of changes) {
      const summary = change.executionSummary;
      if (summary === undefined) {
        continue;
      }
      if (ended(summary)) {
        this._running.delete(change.cell);
        this._queued.delete(change.cell);
      } else {
        if (!this._running.has(change.cell) && !this._queued.has(change.cell)) {
          this._begun.set(change.cell, now);
        }
        if (summary.executionOrder === undefined || summary.executionOrder === null) {
          this._queued.add(change.cell);
        } else {
          this._queued.delete(change.cell);
          this._running.add(change.cell);
        }
      }
    }
    for (const cell of removed) {
      this._running.delete(cell);
      this._queued.delete(cell);
      this._begun.delete(cell);
    }
  }

  /** Whether an answer may go in at time `now`, given whether every ended
   * run's count is written. */
  settled(written: boolean, now: number): boolean {
    if (this._running.size > 0) {
      return false;
    }
    return (this._queued.size === 0 && written) || now - this._changed >= QUIET_MS;
  }

  /** When the cell's latest run was first reported (queued or started), or
   * undefined when none was seen. */
  begunAt(cell: Cell): number | undefined {
    return this._begun.get(cell);
  }

  private _changed = 0;
  private readonly _running = new Set<Cell>();
  private readonly _queued = new Set<Cell>();
  private readonly _begun = new Map<Cell, number>();
}
