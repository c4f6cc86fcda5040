// The page's one answer to "which engine is there, and is it ready": the
// last `engine:info` the Core gave. Home's status, the rail's Create entry,
// Create and the Plugins view all read it, so they never disagree. Once
// followed it reads again every 2000 ms for as long as the page lives, ready
// engine or not: an engine pack placed in the plugins folder, or removed
// from it or from Plugins, shows in every view within one period. While the
// document is hidden (the window minimised or covered) the poll rests, and
// it reads at once when the document shows again. Any view may ask for a
// read at once (a take started or ended, an engine restarted, a plugin
// installed or removed), and another verb's answer may be taken as the new
// state (the GPU retry); neither stops the poll. Page thread only; lives as
// long as the page.
import type { VerbResult } from '../core/renderer-prefs';

export const ENGINE_POLL_MS = 2000;

type Info = (...args: unknown[]) => Promise<VerbResult<unknown>>;

/** Whether the page is out of sight, and a way to hear when that changes. */
export interface PageVisibility {
  hidden(): boolean;
  onChange(fn: () => void): void;
}
const documentVisibility: PageVisibility = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  onChange: (fn) => {
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', fn);
  },
};

export function createEngineState(info: () => Info, schedule: (fn: () => void, ms: number) => unknown = setTimeout,
                                  visibility: PageVisibility = documentVisibility) {
  let engine = $state.raw<Record<string, unknown> | null>(null);
  let failed = $state(false);
  let loaded = $state(false);
  let asked = 0;
  let following = false;
  // The number of the poll's pending timer (0: none); a timer whose number
  // has moved on reads nothing.
  let timer = 0;
  let timers = 0;

  /** One read; a read asked later wins over an earlier one that answers after it. */
  async function read(): Promise<void> {
    const mine = ++asked;
    let r: VerbResult<unknown>;
    try {
      r = await info()();
    } catch (e) {
      r = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    // A later read or a record taken meanwhile is newer; the poll goes on either way.
    if (mine !== asked) {
      keepFollowing();
      return;
    }
    if (r.ok) {
      engine = r.data && typeof r.data === 'object' ? (r.data as Record<string, unknown>) : {};
      failed = false;
    } else {
      failed = true;
    }
    loaded = true;
    keepFollowing();
  }

  // One timer at most: every answer (the poll's own, one a view asked for,
  // or a record taken from another verb) makes sure the next read is coming,
  // unless the page is hidden; showing it again reads at once.
  function keepFollowing() {
    if (!following || timer !== 0 || visibility.hidden()) return;
    const mine = ++timers;
    timer = mine;
    schedule(() => {
      if (timer !== mine) return;
      timer = 0;
      if (!visibility.hidden()) void read();
    }, ENGINE_POLL_MS);
  }
  function shown() {
    if (!following || visibility.hidden()) return;
    timer = 0;
    void read();
  }

  return {
    /** The last successful answer (an empty record when the Core answered none); null before one. */
    get info() { return engine; },
    /** The last read failed. */
    get failed() { return failed; },
    /** At least one read has answered. */
    get loaded() { return loaded; },
    /** An engine is installed (the last successful answer names one). */
    get installed() { return engine != null && typeof engine.id === 'string' && engine.id !== ''; },
    read,
    /** Starts the poll (once per page); it runs as long as the page. */
    follow() {
      if (following) return;
      following = true;
      visibility.onChange(shown);
      void read();
    },
    /** Takes an engine record another verb answered (the GPU retry answers the new state). */
    set(next: Record<string, unknown>) {
      asked++;
      engine = next;
      failed = false;
      loaded = true;
      keepFollowing();
    },
  };
}
export type EngineState = ReturnType<typeof createEngineState>;

export const engineState = createEngineState(() => window.vorel.engine.info);
