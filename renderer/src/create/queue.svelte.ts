// The page's copy of the generation queue (fed by the `queue:snapshot` event
// and by every queue verb's answer; a snapshot replaces the whole copy) and
// of what holds the GPU. One queue action at a time. Page thread only.
import type { VerbResult } from '../core/renderer-prefs';
import type { GenerateRequest } from './draft.svelte';

export type EntryStatus = 'pending' | 'running' | 'done' | 'failed' | 'cancelled' | 'interrupted';
export interface QueueEntry {
  id: string;
  request: GenerateRequest & { config?: Record<string, unknown> };
  status: EntryStatus;
  finishedAt?: number;
  job?: { status: string; progress?: number; result?: { trackId?: string } } | null;
  comparison?: { groupId: string; blindLabel: 'A' | 'B'; revealed: boolean } | null;
}
export interface QueueSnapshot {
  paused: boolean;
  pauseReason?: string | null;
  entries: QueueEntry[];
  activeId?: string | null;
  pendingCount: number;
}
export interface ResourceState { state: 'idle' | 'generating' | 'engine-mutation' | 'training'; detail: string; since?: unknown }
export interface CompareVariant { profileId: string; steps: number; guidance: number }

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
/** The part of the bridge the queue store uses. */
export interface QueueBridge {
  queue: Record<string, Call> & { onSnapshot(h: (s: QueueSnapshot) => void): () => void };
}
export interface ResourceBridge {
  resource: { state: Call; onState(h: (s: ResourceState) => void): () => void };
}

export const TERMINAL: readonly EntryStatus[] = ['done', 'failed', 'cancelled', 'interrupted'];
export const isTerminal = (e: QueueEntry) => TERMINAL.includes(e.status);

const STATUS_LABELS: Record<string, string> = {
  pending: 'Pending', running: 'Running', done: 'Done', failed: 'Failed', cancelled: 'Stopped', interrupted: 'Interrupted',
};
const JOB_LABELS: Record<string, string> = {
  queued: 'Starting', lm: 'Composing', synth: 'Rendering', finishing: 'Finishing', done: 'Done', error: 'Failed',
};

export function queueLabel(entry: QueueEntry): string {
  if (entry.status === 'running' && entry.job && JOB_LABELS[entry.job.status]) return JOB_LABELS[entry.job.status];
  return STATUS_LABELS[entry.status] ?? entry.status;
}

const present = (v: unknown) => v !== undefined && v !== null && v !== '';

export function queueDescription(entry: QueueEntry): string {
  if (entry.comparison && !entry.comparison.revealed) return 'Controlled variant hidden';
  const r = entry.request ?? ({} as GenerateRequest);
  const c = (r.config ?? {}) as Record<string, unknown>;
  const parts: string[] = [];
  if (present(r.durationSec)) parts.push(`${r.durationSec}s`);
  if (present(r.preset)) parts.push(String(r.preset));
  if (present(c.steps)) parts.push(`${c.steps} steps`);
  if (present(r.seed)) parts.push(`seed ${r.seed}`);
  if (present(c.guidance)) parts.push(`CFG ${c.guidance}`);
  if (present(c.shift)) parts.push(`shift ${c.shift}`);
  if (present(c.solver)) parts.push(String(c.solver));
  if (present(c.lmSeed)) parts.push(`LM seed ${c.lmSeed}`);
  if (present(c.synthModel)) parts.push(String(c.synthModel));
  if (present(c.adapter)) parts.push(`style ${c.adapter}` + (present(c.adapterScale) ? ` @ ${c.adapterScale}` : ''));
  return parts.join(' · ');
}

export function queueTitle(entry: QueueEntry, fallback: string): string {
  return entry.comparison ? `Candidate ${entry.comparison.blindLabel} · ${fallback}` : fallback;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function createQueueStore(bridge: () => QueueBridge) {
  let snapshot = $state<QueueSnapshot | null>(null);
  let loaded = $state(false);
  let error = $state<string | null>(null);
  let pendingAction = $state<string | null>(null);
  let subscribed = false;
  let pushed = false;
  let load: Promise<boolean> | null = null;

  function accept(s: QueueSnapshot) {
    snapshot = s;
    loaded = true;
    error = null;
  }

  async function mutate(action: string, verb: string, ...args: unknown[]): Promise<boolean> {
    if (pendingAction !== null) return false;
    pendingAction = action;
    try {
      const r = await bridge().queue[verb](...args);
      if (!r.ok) {
        error = r.error;
        return false;
      }
      accept(r.data as QueueSnapshot);
      return true;
    } catch (e) {
      error = message(e);
      return false;
    } finally {
      pendingAction = null;
    }
  }

  async function firstLoad(): Promise<boolean> {
    const b = bridge();
    if (!subscribed) {
      subscribed = true;
      b.queue.onSnapshot((s) => {
        pushed = true;
        accept(s);
      });
    }
    try {
      const r = await b.queue.snapshot();
      if (r.ok) {
        if (!pushed) accept(r.data as QueueSnapshot);
        return true;
      }
      if (!pushed) {
        error = r.error;
        loaded = true;
      }
      return pushed;
    } catch (e) {
      if (!pushed) error = message(e);
      loaded = true;
      return pushed;
    }
  }

  const plain = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

  return {
    get snapshot() { return snapshot; },
    get loaded() { return loaded; },
    get error() { return error; },
    get pendingAction() { return pendingAction; },
    get entries() { return snapshot?.entries ?? []; },
    get active() { return snapshot?.entries.find((e) => e.id === snapshot?.activeId) ?? null; },
    get pending() { return (snapshot?.entries ?? []).filter((e) => e.status === 'pending'); },
    get history() { return (snapshot?.entries ?? []).filter(isTerminal).reverse(); },
    get pendingCount() { return snapshot?.pendingCount ?? 0; },
    get paused() { return snapshot?.paused ?? false; },
    get pauseReason() { return snapshot?.pauseReason ?? null; },
    initialize(): Promise<boolean> {
      if (!load) {
        const l = firstLoad().then((ok) => {
          if (!ok && load === l) load = null;
          return ok;
        });
        load = l;
      }
      return load;
    },
    enqueue: (request: GenerateRequest) => mutate('enqueue', 'enqueue', plain(request)),
    compare: (request: GenerateRequest, variant: CompareVariant) => mutate('compare', 'compare', plain(request), plain(variant)),
    edit: (id: string, request: GenerateRequest) => mutate('edit:' + id, 'edit', id, plain(request)),
    move: (id: string, toIndex: number) => mutate('move:' + id, 'move', id, toIndex),
    duplicate: (id: string) => mutate('duplicate:' + id, 'duplicate', id),
    remove: (id: string) => mutate('remove:' + id, 'remove', id),
    pause: () => mutate('pause', 'pause'),
    resume: () => mutate('resume', 'resume'),
    cancel: () => mutate('cancel', 'cancel'),
    clear: () => mutate('clear', 'clear'),
    reveal: (groupId: string) => mutate('reveal:' + groupId, 'reveal', groupId),
    discardComparison: (groupId: string) => mutate('discard:' + groupId, 'discardComparison', groupId),
  };
}
export type QueueStore = ReturnType<typeof createQueueStore>;

export function createResourceStore(bridge: () => ResourceBridge) {
  let state = $state<ResourceState | null>(null);
  let subscribed = false;
  let pushed = false;
  return {
    get state() { return state; },
    get training() { return state?.state === 'training'; },
    get detail() { return state?.detail ?? null; },
    async initialize(): Promise<void> {
      const b = bridge();
      if (!subscribed) {
        subscribed = true;
        b.resource.onState((s) => {
          pushed = true;
          state = s;
        });
      }
      try {
        const r = await b.resource.state();
        if (r.ok && !pushed) state = r.data as ResourceState;
      } catch {
        // A push repairs it.
      }
    },
  };
}

const pageBridge = () => (globalThis as unknown as { vorel: QueueBridge & ResourceBridge }).vorel;
/** The page's queue store. */
export const queue = createQueueStore(pageBridge);
/** The page's resource store. */
export const resource = createResourceStore(pageBridge);
