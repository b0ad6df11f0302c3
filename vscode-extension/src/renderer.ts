/**
 * The notebook renderer of corvane's answer item: it shows nothing.
 *
 * Once an answer's program has been shown, the kernel replaces that output
 * by the answer as data (an item of `ANSWER_MIME`), which the extension turns
 * into a new cell.  Without a renderer VS Code would print "No renderer could
 * be found" under the cell that asked; the answer is already in its own cell.
 */

interface RendererElement {
  replaceChildren(): void;
}

export const activate = () => ({
  renderOutputItem(_item: unknown, element: RendererElement): void {
    element.replaceChildren();
  },
  disposeOutputItem(): void {}
});
