// The state of a track's stems section: the stems view of the Core (polled
// every 800 ms while a job is queued or running), the installed separators
// (and, when none is, whether the catalog offers one), the selected set and
// the one-at-a-time split, cancel and remove actions. Page thread only; a
// section lives as long as its drawer (`dispose` stops both timers).
import type { VerbResult } from '../core/renderer-prefs';
import { catalogOffersSeparator, chooseSeparator, jobActive, type Separator, type StemsSnapshot, type StemsView } from './stems';

export const POLL_MS = 800;
export const CLOCK_MS = 1000;

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
export interface StemsBridge {
  stems: { track: Call; snapshot: Call; split: Call; cancel: Call; remove: Call; exportSet: Call; reveal: Call; dragOut: Call };
  catalog: { list: Call };
}

async function call(f: () => Promise<VerbResult<unknown>>): Promise<VerbResult<unknown>> {
  try {
    return await f();
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export function createStemsSection(trackId: string, bridge: () => StemsBridge, now: () => number = Date.now) {
  let view = $state.raw<StemsView | null>(null);
  let snapshot = $state.raw<StemsSnapshot | null>(null);
  let offered = $state(false);
  let loaded = $state(false);
  let error = $state<string | null>(null);
  let selectedId = $state<string | null>(null);
  let busy = $state(false);
  let current = $state(now());
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  const clockTimer = setInterval(() => (current = now()), CLOCK_MS);
  let disposed = false;

  const stopPoll = () => {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
  };

  /** Takes one answer as the stems view; a failure stops polling. */
  function accept(r: VerbResult<unknown>) {
    if (disposed) return;
    if (!r.ok) {
      error = r.error;
      stopPoll();
      return;
    }
    const next = (r.data ?? { sets: [] }) as StemsView;
    const wasActive = jobActive(view?.job);
    view = { ...next, sets: Array.isArray(next.sets) ? next.sets : [] };
    if (wasActive && !jobActive(view.job) && view.sets.length) selectedId = view.sets[0].id;
    stopPoll();
    if (jobActive(view.job)) {
      pollTimer = setTimeout(() => {
        pollTimer = null;
        void poll();
      }, POLL_MS);
    }
  }

  async function poll() {
    if (disposed) return;
    accept(await call(() => bridge().stems.track(trackId)));
  }

  async function loadSeparators() {
    const r = await call(() => bridge().stems.snapshot());
    if (disposed) return;
    if (!r.ok || !r.data) {
      // A list that cannot be read offers the install path without asking the catalog.
      snapshot = null;
      offered = true;
      return;
    }
    snapshot = r.data as StemsSnapshot;
    if (!(snapshot.providers ?? []).length) {
      const c = await call(() => bridge().catalog.list());
      offered = c.ok && catalogOffersSeparator(c.data);
    }
  }

  async function load() {
    await Promise.all([poll(), loadSeparators()]);
    if (!disposed) loaded = true;
  }

  async function action(f: () => Promise<VerbResult<unknown>>) {
    if (busy || disposed) return;
    busy = true;
    error = null;
    try {
      accept(await call(f));
    } finally {
      busy = false;
    }
  }

  async function gesture(f: () => Promise<VerbResult<unknown>>) {
    const r = await call(f);
    if (!r.ok && !disposed) error = r.error;
  }

  const separators = () => (snapshot?.providers ?? []) as Separator[];

  return {
    get view() { return view; },
    get snapshot() { return snapshot; },
    get separators() { return separators(); },
    get ready() { return separators().filter((p) => p.ready); },
    /** Whether to offer installing a separator: the catalog lists one, or the installed list could not be read. */
    get offered() { return offered; },
    get loaded() { return loaded; },
    get error() { return error; },
    get busy() { return busy; },
    get now() { return current; },
    get active() { return jobActive(view?.job); },
    /** The selected set: the chosen one while it exists, else the newest. */
    get selected() {
      const sets = view?.sets ?? [];
      return sets.find((s) => s.id === selectedId) ?? sets[0] ?? null;
    },
    select(id: string) { selectedId = id; },
    load,
    split(providerId: string | null) {
      return action(() => (providerId ? bridge().stems.split(trackId, providerId) : bridge().stems.split(trackId)));
    },
    cancel: () => action(() => bridge().stems.cancel(trackId)),
    remove: (setId: string) => action(() => bridge().stems.remove(trackId, setId)),
    exportSet: (setId: string) => gesture(() => bridge().stems.exportSet(trackId, setId)),
    reveal: (setId: string, role: string) => gesture(() => bridge().stems.reveal(trackId, setId, role)),
    dragOut: (setId: string, role: string) => gesture(() => bridge().stems.dragOut(trackId, setId, role)),
    dispose() {
      disposed = true;
      stopPoll();
      clearInterval(clockTimer);
    },
  };
}

export type StemsSection = ReturnType<typeof createStemsSection>;
export { chooseSeparator };
