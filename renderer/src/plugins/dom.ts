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
