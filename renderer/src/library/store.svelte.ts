// The page's one library store: the tracks and folders as the Core last
// answered them, the folder filter, the tracks being deleted, the last error
// and the one-shot remix hand-over. It is the only place in the page that
// changes the library: every change is one `library:*` call, run one after
// another through one serial queue (reloads coalesced in the same queue), so
// the Core sees changes in the order the user made them. Page thread only;
// lives as long as the page.
import type { VerbResult } from '../core/renderer-prefs';
import type { GenerateRequest } from '../create/draft.svelte';
import type { LibraryTrack } from '../player/player.svelte';

export type { LibraryTrack };
export interface LibraryFolder { id: string; name: string; sortOrder: number; [key: string]: unknown }
export type FolderFilter = { kind: 'all' } | { kind: 'none' } | { kind: 'folder'; id: string };

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
/** The part of the bridge the store calls. */
export interface LibraryBridge {
  library: Record<'list' | 'folders' | 'rename' | 'rate' | 'folderCreate' | 'folderRename' | 'folderRemove'
    | 'moveToFolder' | 'remove' | 'reveal' | 'dragOut', Call>;
}
/** What the store asks of the player store. */
export interface LibraryPlayer {
  readonly activeId: string | null;
  updateTrack(t: LibraryTrack): void;
  updateTracks(list: readonly LibraryTrack[]): void;
  unloadIfActive(id: string): Promise<void>;
  select(t: LibraryTrack, autoplay: boolean): void;
}

export const BEING_DELETED = 'Track is being deleted.';
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** One promise chain: each job runs after everything submitted before it, whatever their outcome. */
export function createSerialExecutor() {
  let chain: Promise<unknown> = Promise.resolve();
  return <T>(job: () => Promise<T> | T): Promise<T> => {
    const run = chain.then(job, job);
    chain = run.catch(() => undefined);
    return run;
  };
}
export type SerialExecutor = ReturnType<typeof createSerialExecutor>;

/** Coalesces reload requests: requests made while a run is queued or running cost at most one more load. */
export function createRefreshExecutor(load: () => Promise<void>, enqueue: SerialExecutor) {
  let requested = 0;
  let active: Promise<void> | null = null;
  return (): Promise<void> => {
    requested++;
    if (active) return active;
    const run = enqueue(async () => {
      let handled = 0;
      try {
        while (handled < requested) {
          handled = requested;
          await load();
        }
      } finally {
        active = null;
      }
    });
    active = run;
    return run;
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const sortFolders = (list: LibraryFolder[]) => [...list].sort((a, b) => (Number(a.sortOrder) || 0) - (Number(b.sortOrder) || 0));

export function createLibraryStore(bridge: () => LibraryBridge, player: LibraryPlayer) {
  let tracks = $state.raw<LibraryTrack[]>([]);
  let folders = $state.raw<LibraryFolder[]>([]);
  let loaded = $state(false);
  let error = $state<string | null>(null);
  let removingIds = $state.raw<readonly string[]>([]);
  let folderFilter = $state.raw<FolderFilter>({ kind: 'all' });
  let remixPrefill: GenerateRequest | null = null;

  const enqueueState = createSerialExecutor();
  const removing = (id: string) => removingIds.includes(id);
  const lib = () => bridge().library;

  function setTracks(list: LibraryTrack[]) {
    tracks = list;
    player.updateTracks(list);
  }

  async function loadLibrary(): Promise<void> {
    try {
      const [t, f] = await Promise.all([lib().list(), lib().folders()]);
      if (t.ok) setTracks(Array.isArray(t.data) ? (t.data as LibraryTrack[]) : []);
      if (f.ok) folders = Array.isArray(f.data) ? (f.data as LibraryFolder[]) : [];
      error = !t.ok ? t.error : !f.ok ? f.error : null;
      const filter = folderFilter;
      if (filter.kind === 'folder' && !folders.some((x) => x.id === filter.id)) folderFilter = { kind: 'all' };
    } catch (e) {
      error = errorText(e);
    } finally {
      loaded = true;
    }
  }
  const refreshLibrary = createRefreshExecutor(loadLibrary, enqueueState);

  /** Replaces a known record with the answer's; answers whether it did. */
  function apply(r: VerbResult<unknown>): boolean {
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (isRecord(r.data) && typeof r.data.id === 'string') {
      const rec = r.data as LibraryTrack;
      if (tracks.some((t) => t.id === rec.id)) {
        tracks = tracks.map((t) => (t.id === rec.id ? rec : t));
        player.updateTrack(rec);
      }
    }
    error = null;
    return true;
  }

  function applyFolder(data: unknown) {
    if (!isRecord(data) || typeof data.id !== 'string') return null;
    const rec = data as LibraryFolder;
    const at = folders.findIndex((f) => f.id === rec.id);
    folders = sortFolders(at >= 0 ? folders.map((f) => (f.id === rec.id ? rec : f)) : [...folders, rec]);
    error = null;
    return rec;
  }

  /** Runs a call in the queue; a thrown call lands in `error` and answers `fallback`. */
  const guarded = <T>(fallback: T, job: () => Promise<T>) =>
    enqueueState(async () => {
      try {
        return await job();
      } catch (e) {
        error = errorText(e);
        return fallback;
      }
    });

  return {
    get tracks() { return tracks; },
    get folders() { return folders; },
    get folderFilter() { return folderFilter; },
    get loaded() { return loaded; },
    get error() { return error; },
    isRemoving: removing,

    refresh: () => refreshLibrary(),
    selectFolder(filter: FolderFilter) { folderFilter = filter; },

    /** Null on success, else the failure text for the row. */
    rename(id: string, name: string): Promise<string | null> {
      if (removing(id)) return Promise.resolve(BEING_DELETED);
      return enqueueState(async () => {
        if (removing(id)) return BEING_DELETED;
        try {
          const r = await lib().rename(id, name);
          if (!r.ok) return r.error;
          apply(r);
          return null;
        } catch (e) {
          return errorText(e);
        }
      });
    },
    /** Pressing the rating the track already has (read when its turn comes) clears it. */
    rate(id: string, rating: 1 | -1): Promise<void> {
      if (removing(id)) return Promise.resolve();
      return guarded(undefined, async () => {
        if (removing(id)) return;
        const current = tracks.find((t) => t.id === id)?.rating;
        apply(await lib().rate(id, current === rating ? 0 : rating));
      });
    },
    createFolder(name: string): Promise<LibraryFolder | null> {
      return guarded(null, async () => {
        const r = await lib().folderCreate(name);
        if (!r.ok) {
          error = r.error;
          return null;
        }
        return applyFolder(r.data);
      });
    },
    /** Null on success, else the failure text for the row. */
    renameFolder(id: string, name: string): Promise<string | null> {
      return enqueueState(async () => {
        try {
          const r = await lib().folderRename(id, name);
          if (!r.ok) return r.error;
          applyFolder(r.data);
          return null;
        } catch (e) {
          return errorText(e);
        }
      });
    },
    removeFolder(id: string): Promise<boolean> {
      return guarded(false, async () => {
        const r = await lib().folderRemove(id);
        if (!r.ok) {
          error = r.error;
          return false;
        }
        const d = isRecord(r.data) ? r.data : {};
        if (Array.isArray(d.folders)) folders = d.folders as LibraryFolder[];
        if (Array.isArray(d.tracks)) setTracks(d.tracks as LibraryTrack[]);
        error = null;
        const filter = folderFilter;
        if (filter.kind === 'folder' && filter.id === id) folderFilter = { kind: 'none' };
        return true;
      });
    },
    /** `folderId` null moves the track to No folder. */
    moveToFolder(id: string, folderId: string | null): Promise<boolean> {
      if (removing(id)) return Promise.resolve(false);
      return guarded(false, async () => {
        if (removing(id)) return false;
        const r = folderId == null ? await lib().moveToFolder(id) : await lib().moveToFolder(id, folderId);
        return apply(r);
      });
    },
    remove(id: string): Promise<boolean> {
      if (removing(id)) return Promise.resolve(false);
      removingIds = [...removingIds, id];
      const remembered = tracks.find((t) => t.id === id) ?? null;
      const held = player.activeId === id;
      const unload = player.unloadIfActive(id);
      const restore = () => {
        const rec = tracks.find((t) => t.id === id) ?? remembered;
        if (held && player.activeId === null && rec) player.select(rec, false);
      };
      return enqueueState(async () => {
        try {
          try {
            await unload;
          } catch (e) {
            error = errorText(e);
            restore();
            return false;
          }
          let r: VerbResult<unknown>;
          try {
            r = await lib().remove(id);
          } catch (e) {
            error = errorText(e);
            restore();
            return false;
          }
          if (!r.ok) {
            error = r.error;
            restore();
            return false;
          }
          setTracks(tracks.filter((t) => t.id !== id));
          error = null;
          return true;
        } finally {
          removingIds = removingIds.filter((x) => x !== id);
        }
      });
    },
    reveal(id: string): Promise<void> {
      if (removing(id)) return Promise.resolve();
      return guarded(undefined, async () => {
        if (removing(id)) return;
        const r = await lib().reveal(id);
        error = r.ok ? null : r.error;
      });
    },
    /** Not queued: the native drag starts while the pointer is down. */
    dragOut(id: string) {
      if (removing(id)) return;
      void lib().dragOut(id).catch(() => undefined);
    },
    setRemix(prefill: GenerateRequest) { remixPrefill = prefill; },
    takeRemix(): GenerateRequest | null {
      const r = remixPrefill;
      remixPrefill = null;
      return r;
    },
  };
}
export type LibraryStore = ReturnType<typeof createLibraryStore>;
