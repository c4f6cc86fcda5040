// What every modal dialog shares beyond its frame: which open dialog answers
// the keyboard (only the top one, so Escape in a dialog opened over another
// closes that one alone), and where Tab goes so focus stays inside it.
// Plain functions over an explicit stack, so the rules are testable without
// a document; the Dialog component holds the one stack of the page.

/** The open dialogs, oldest first; the last one is on top. */
export class DialogStack<T> {
  private open: T[] = [];

  push(d: T): void {
    this.open.push(d);
  }

  /** Removes the dialog wherever it sits (dialogs may close out of order). */
  remove(d: T): void {
    const i = this.open.lastIndexOf(d);
    if (i >= 0) this.open.splice(i, 1);
  }

  isTop(d: T): boolean {
    return this.open.length > 0 && this.open[this.open.length - 1] === d;
  }

  get size(): number {
    return this.open.length;
  }
}

/**
 * Where Tab (or Shift+Tab) moves focus inside a dialog: `current` is the index
 * of the focused element among the `count` focusable ones, or -1 when the
 * focus is elsewhere (on the dialog's panel itself). Answers the index to
 * focus, or null when the browser's own move stays inside and may go ahead.
 */
export function trapTarget(count: number, current: number, backwards: boolean): number | null {
  if (count === 0) return -1;
  if (current < 0) return backwards ? count - 1 : 0;
  if (backwards && current === 0) return count - 1;
  if (!backwards && current === count - 1) return 0;
  return null;
}

/** The elements that Tab stops at, in document order. */
export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

/** The focusable elements inside `root` that a person can see. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}
