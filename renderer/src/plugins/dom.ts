// Small element builders shared by the cards the Plugins view writes as
// plain elements. Main thread only.

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export const badge = (text: string, tone: string, variant: string) => el('span', `badge ui-badge ${tone} ${variant}`, text);

/** A small button of the shared button classes. */
export function button(text: string, variant: string, key: string, disabled: boolean): HTMLButtonElement {
  const b = el('button', `btn ui-btn sm ${variant}`, text);
  b.type = 'button';
  b.dataset.action = key;
  b.disabled = disabled;
  return b;
}

/**
 * Swaps `current` for `next` and keeps the keyboard where it was: on the
 * button of the same action in `next`, else its first button.
 */
export function replaceKeepingFocus(current: HTMLElement, next: HTMLElement) {
  const focused = current.contains(document.activeElement) ? (document.activeElement as HTMLElement).dataset.action : undefined;
  current.replaceWith(next);
  if (focused !== undefined) {
    ((next.querySelector(`button[data-action="${CSS.escape(focused)}"]`) ?? next.querySelector('button')) as HTMLElement | null)?.focus();
  }
}

/**
 * Brings an optional part of `parent` in line: `next` takes the place of
 * `current` (keeping the keyboard, as above), goes in before `before` when
 * there was none, or `current` goes when there is no `next`. Returns the part
 * now in place.
 */
export function putPart(parent: HTMLElement, current: HTMLElement | null, next: HTMLElement | null, before: Node | null): HTMLElement | null {
  if (current && next) replaceKeepingFocus(current, next);
  else if (current) current.remove();
  else if (next) parent.insertBefore(next, before);
  return next;
}

/** The enabled action button a click landed on, if any. */
export function actionButton(e: Event): HTMLButtonElement | null {
  const b = (e.target as Element | null)?.closest?.('button[data-action]') as HTMLButtonElement | null;
  return b && !b.disabled ? b : null;
}
