// The page's one answer to "which engine is there, and is it ready": the
// last `engine:info` the Core gave. Home's status, the rail's Create entry,
// Create and the Plugins view all read it, so they never disagree. Once
// followed it reads again every 2000 ms for as long as the page lives, ready
// engine or not: an engine pack placed in the plugins folder, or removed
// from it or from Plugins, shows in every view within one period. Any view
// may ask for a read at once (a take started or ended, an engine restarted,
// a plugin installed or removed), and another verb's answer may be taken as
// the new state (the GPU retry); neither stops the poll. Page thread only;
// lives as long as the page.
import type { VerbResult } from '../core/renderer-prefs';

export const ENGINE_POLL_MS = 2000;

type Info = (...args: unknown[]) => Promise<VerbResult<unknown>>;

export function createEngineState(info: () => Info, schedule: (fn: () => void, ms: number) => unknown = setTimeout) {
  let engine = $state.raw<Record<string, unknown> | null>(null);
  let failed = $state(false);
  let loaded = $state(false);
  let asked = 0;
  let following = false;
  let waiting = false;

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
  // or a record taken from another verb) makes sure the next read is coming.
  function keepFollowing() {
    if (!following || waiting) return;
    waiting = true;
    schedule(() => {
      waiting = false;
      void read();
    }, ENGINE_POLL_MS);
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
