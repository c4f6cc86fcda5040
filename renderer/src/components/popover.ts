// The page's popovers (History, the Library's View options, the player's
// display options, the title bar's Feedback menu): one open at a time, closed by Escape (focus goes back to
// the control that opened it), by a press outside it, and when its view goes
// (App calls `closePopovers` on each change of view; an unmounted popover
// leaves on its own). A popover is its root element, holding the opener and
// the panel: a press inside the root is the popover's own.
//
// Usage in a component: `<div {@attach popover(open, () => (open = false))}>`;
// the attachment is made again whenever `open` changes, and registers the
// popover only while it is open. Page thread only; the registry lives as long
// as the page and listens on the window only while a popover is open.
import type { Attachment } from 'svelte/attachments';

/** What the registry needs of an open popover. */
export interface OpenPopover {
  /** Holds the opener and the panel; a press inside it does not close. */
  contains(target: unknown): boolean;
  /** Closes it; with `returnFocus`, focus goes back to its opener. */
  close(returnFocus: boolean): void;
}

/** The event source the registry listens on (the window in the page). */
export interface PopoverEvents {
  addEventListener(type: string, fn: (e: Event) => void, capture: boolean): void;
  removeEventListener(type: string, fn: (e: Event) => void, capture: boolean): void;
}

export function createPopoverRegistry(events: () => PopoverEvents | null) {
  let current: OpenPopover | null = null;
  let listening: PopoverEvents | null = null;

  const onKey = (e: Event) => {
    if ((e as KeyboardEvent).key !== 'Escape' || !current || e.defaultPrevented) return;
    e.preventDefault();
    const p = current;
    release(p);
    p.close(true);
  };
  // Capture: a press that some control stops from bubbling still closes.
  const onPress = (e: Event) => {
    const p = current;
    if (!p || p.contains(e.target)) return;
    release(p);
    p.close(false);
  };

  function listen() {
    const ev = events();
    if (!ev || listening) return;
    ev.addEventListener('keydown', onKey, false);
    ev.addEventListener('pointerdown', onPress, true);
    listening = ev;
  }
  function unlisten() {
    if (!listening) return;
    listening.removeEventListener('keydown', onKey, false);
    listening.removeEventListener('pointerdown', onPress, true);
    listening = null;
  }
  function release(p: OpenPopover) {
    if (current !== p) return;
    current = null;
    unlisten();
  }

  return {
    /** The popover now open: the one open before it closes (focus stays where it is). */
    opened(p: OpenPopover) {
      const before = current;
      current = p;
      if (before && before !== p) before.close(false);
      listen();
    },
    /** The popover closed or went away by its own doing. */
    closed: release,
    /** Closes the open popover, if any, leaving focus alone. */
    closeAll() {
      const p = current;
      if (!p) return;
      release(p);
      p.close(false);
    },
    get current() { return current; },
  };
}

const registry = createPopoverRegistry(() => (typeof window === 'undefined' ? null : window));

/** Closes whatever popover is open (the view changes). */
export const closePopovers = () => registry.closeAll();

/**
 * The popover behaviour on its root element while `open` is true; `close`
 * sets the component's open state to false. The opener is the root's
 * `summary` or the first element with `aria-expanded`.
 */
export function popover(open: boolean, close: () => void): Attachment<HTMLElement> {
  return (root) => {
    if (!open) return;
    const entry: OpenPopover = {
      contains: (t) => t instanceof Node && root.contains(t),
      close(returnFocus) {
        close();
        if (returnFocus) root.querySelector<HTMLElement>('summary, [aria-expanded]')?.focus();
      },
    };
    registry.opened(entry);
    return () => registry.closed(entry);
  };
}
