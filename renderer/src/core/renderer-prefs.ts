// Shared by the main script and the boot module: verb results, the native
// channel lists, the shell host lookup and the preference storage that
// mirrors a few keys into the Core. Everything here runs on the page's one
// event loop.

/** What every bridge call resolves to; calls never reject. */
export type VerbResult<T = unknown> = { ok: true; data: T } | { ok: false; error: string };

export const ok = <T>(data: T): VerbResult<T> => ({ ok: true, data });
export const err = <T = never>(error: string): VerbResult<T> => ({ ok: false, error });

/** The text of a caught value: an error's message, a string itself, else its string form. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

/** Channels only the desktop shell can perform. */
export const NATIVE_ONLY_CHANNELS = [
  'window:minimize',
  'window:toggleMaximize',
  'window:isMaximized',
  'window:close',
  'storage:choose-location',
  'storage:restart-to-apply',
  'update:install',
  'adapters:import-from-dialog',
  'adapters:run-compatibility-proof',
  'training:scanFolder',
  'library:dragOut',
  'stems:drag-out',
  'stems:export',
  'processors:export-benchmark',
] as const;

/** Channels the shell performs when present; a plain browser sends them to the Core. */
export const NATIVE_OPTIONAL_CHANNELS = [
  'library:reveal',
  'stems:reveal',
  'adapters:reveal',
  'adapters:reveal-compatibility-proof',
  'feedback:open',
] as const;

export const NATIVE_CHANNELS: readonly string[] = [...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS];

/** The native channels the shell forwards to `core_gesture`. */
export const GESTURE_CHANNELS: readonly string[] = NATIVE_CHANNELS.filter((c) => !c.startsWith('window:'));

export const GESTURE_COMMAND = 'core_gesture';
export const MAXIMIZE_EVENT = 'window:maximize-change';

/** The window shell's scripting interface, as the desktop window injects it. */
export interface ShellHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

/** The shell host when the page runs inside the desktop window, else null. */
export function findShellHost(target: unknown = globalThis): ShellHost | null {
  const host = (target as { __VOREL_SHELL__?: unknown } | null)?.__VOREL_SHELL__ as Partial<ShellHost> | undefined;
  if (!host || typeof host !== 'object') return null;
  if (typeof host.invoke !== 'function' || typeof host.listen !== 'function') return null;
  return host as ShellHost;
}

/** The page keys whose values are mirrored into the Core, in sync order. */
export const CORE_PREF_KEYS = ['vorel.display.v1', 'vorel.skin', 'vorel.skin.overrides'] as const;
export const PREFS_SYNC_TIMEOUT_MS = 2000;

export interface PrefsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The Core side of the mirrored keys. */
export interface PrefsBackend {
  /** Every mirrored value the Core holds (text values only); null when it cannot be read. */
  get(): Promise<Record<string, string> | null>;
  /** Stores one value; rejects with the verb's error text. */
  set(key: string, value: string): Promise<void>;
}

type Caller = (channel: string, ...args: unknown[]) => Promise<VerbResult>;

/** The Core backend over a verb caller. */
export function corePrefsBackend(call: Caller): PrefsBackend {
  return {
    async get() {
      const r = await call('renderer-prefs:get');
      if (!r.ok) return null;
      const d = r.data;
      if (!d || typeof d !== 'object' || Array.isArray(d)) return null;
      const out: Record<string, string> = {};
      for (const [k, v] of Object.entries(d as Record<string, unknown>)) if (typeof v === 'string') out[k] = v;
      return out;
    },
    async set(key, value) {
      const r = await call('renderer-prefs:set', key, value);
      if (!r.ok) throw new Error(r.error);
    },
  };
}

let backend: PrefsBackend | null = null;
let chain: Promise<void> = Promise.resolve();
// Writes waiting behind the one in flight, by key: a later write of the same
// key replaces the waiting one (a colour drag writes on every move).
const waiting = new Map<string, { value: string }>();

function localStore(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const isMirrored = (key: string) => (CORE_PREF_KEYS as readonly string[]).includes(key);

function queueCoreWrite(target: PrefsBackend, key: string, value: string): void {
  const pending = waiting.get(key);
  if (pending) {
    pending.value = value;
    return;
  }
  const slot = { value };
  waiting.set(key, slot);
  chain = chain.then(async () => {
    waiting.delete(key);
    try {
      await target.set(key, slot.value);
    } catch {
      // A failed mirror write is dropped; the local value stays.
    }
  });
}

/** Resolves once every mirrored write queued so far has been sent. */
export function prefsWritesSettled(): Promise<void> {
  return chain;
}

const mirroredStorage: PrefsStorage = {
  getItem(key) {
    return localStore()?.getItem(key) ?? null;
  },
  setItem(key, value) {
    if (isMirrored(key) && backend) queueCoreWrite(backend, key, value);
    localStore()?.setItem(key, value);
  },
};

/** The storage page parts keep their settings in. */
export function prefsStorage(): PrefsStorage {
  if (!backend) {
    const ls = localStore();
    if (ls) return ls;
    return { getItem: () => null, setItem: () => {} };
  }
  return mirroredStorage;
}

export function setPrefsBackend(next: PrefsBackend | null): void {
  backend = next;
  waiting.clear();
  chain = Promise.resolve();
}

/** The start-up sync: the Core's values win; local values the Core lacks are sent to it. True when a local value changed. */
export async function syncPrefsFromCore(from: PrefsBackend): Promise<boolean> {
  let remote: Record<string, string> | null;
  try {
    remote = await from.get();
  } catch {
    return false;
  }
  if (!remote) return false;
  const ls = localStore();
  let changed = false;
  for (const key of CORE_PREF_KEYS) {
    let local: string | null = null;
    try {
      local = ls?.getItem(key) ?? null;
    } catch {
      local = null;
    }
    const value = remote[key];
    if (typeof value === 'string') {
      if (value !== local) {
        try {
          ls?.setItem(key, value);
        } catch {
          // Local storage refused: the Core value still counts as news.
        }
        changed = true;
      }
    } else if (local !== null) {
      queueCoreWrite(from, key, local);
    }
  }
  return changed;
}
