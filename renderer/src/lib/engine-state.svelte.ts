// The page's one answer to "which engine is there, and is it ready": the
// last `engine:info` the Core gave. Home's status, the rail's Create entry,
// Create and the Plugins view all read it, so they never disagree. It reads
// again every 2000 ms while no check succeeded or the engine is not ready (an
// engine pack placed in the plugins folder while the program runs shows up
// within one read), also when a later read finds a ready engine gone; any
// view may ask for a read at once (a take started or ended, an engine
// restarted). Page thread only; lives as long as the page.
import type { VerbResult } from '../core/renderer-prefs';
import { homeSettled, type HomeEngine } from '../views/home-status';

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
    if (mine !== asked) return;
    if (r.ok) {
      engine = r.data && typeof r.data === 'object' ? (r.data as Record<string, unknown>) : {};
      failed = false;
    } else {
      failed = true;
    }
    loaded = true;
    keepFollowing();
  }

  // One timer at most: every read that finds the engine not ready (the
  // poll's own, or one a view asked for) makes sure the next one is coming.
  function keepFollowing() {
    if (!following || waiting || homeSettled(failed, engine as HomeEngine | null)) return;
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
    /** Starts the poll (once per page); it rests while the engine is ready. */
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
    },
  };
}
export type EngineState = ReturnType<typeof createEngineState>;

export const engineState = createEngineState(() => window.vorel.engine.info);
