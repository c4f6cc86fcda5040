// The page's one library store, shared by Create, the queue panel, the player
// and the Library view; every new list goes to the player as its track list.
import { createLibraryStore, type LibraryBridge } from '../library/store.svelte';
import { player } from './player.svelte';

export const library = createLibraryStore(() => (globalThis as unknown as { vorel: LibraryBridge }).vorel, player);
export type { LibraryStore } from '../library/store.svelte';
