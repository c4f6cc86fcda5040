// The page's list of library tracks, as much of it as Create, the queue
// panel and the player need: the tracks (handed to the player as its list),
// refresh, the rating toggle, the tracks being removed and the one-shot remix
// hand-over. State-changing calls run one after another. Page thread only.
import type { VerbResult } from '../core/renderer-prefs';
import type { GenerateRequest } from '../create/draft.svelte';
import { player, type LibraryTrack } from './player.svelte';

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
export interface LibraryBridge { library: { list: Call; rate: Call } }

export function createLibraryStore(bridge: () => LibraryBridge, onTracks: (t: LibraryTrack[]) => void = () => {}) {
  let tracks = $state.raw<LibraryTrack[]>([]);
  let error = $state<string | null>(null);
  let removing = $state.raw<ReadonlySet<string>>(new Set());
  let remix: GenerateRequest | null = null;
  let chain: Promise<unknown> = Promise.resolve();
  const serial = <T>(job: () => Promise<T>): Promise<T> => {
    const p = chain.then(job, job);
    chain = p.catch(() => undefined);
    return p;
  };

  function take(list: LibraryTrack[]) {
    tracks = list;
    onTracks(list);
  }

  return {
    get tracks() { return tracks; },
    get error() { return error; },
    isRemoving: (id: string) => removing.has(id),
    async refresh(): Promise<boolean> {
      try {
        const r = await bridge().library.list();
        if (!r.ok) {
          error = r.error;
          return false;
        }
        error = null;
        take(Array.isArray(r.data) ? (r.data as LibraryTrack[]) : []);
        return true;
      } catch (e) {
        error = e instanceof Error ? e.message : String(e);
        return false;
      }
    },
    /** Pressing the rating the track already has clears it. */
    rate(track: LibraryTrack, rating: 1 | -1): Promise<boolean> {
      return serial(async () => {
        const next = track.rating === rating ? 0 : rating;
        const r = await bridge().library.rate(track.id, next);
        if (!r.ok) {
          error = r.error;
          return false;
        }
        const updated = r.data && typeof r.data === 'object' ? (r.data as LibraryTrack) : { ...track, rating: next };
        take(tracks.map((t) => (t.id === track.id ? updated : t)));
        player.updateTrack(updated);
        return true;
      });
    },
    setRemix(request: GenerateRequest) { remix = request; },
    takeRemix(): GenerateRequest | null {
      const r = remix;
      remix = null;
      return r;
    },
  };
}
export type LibraryStore = ReturnType<typeof createLibraryStore>;

/** The page's library store; every new list goes to the player as its track list. */
export const library = createLibraryStore(
  () => (globalThis as unknown as { vorel: LibraryBridge }).vorel,
  (list) => player.updateTracks(list),
);
