// The mixer's page side: hidden audio elements in the document and the main
// player of the page.
import { player } from '../player/player.svelte';
import { StemMixer, type MediaElementLike, type MixerDeps } from './mixer.svelte';
import { stemUrl, type StemSet } from './stems';

export const pageMixerDeps: MixerDeps = {
  createElement(url, role) {
    const el = document.createElement('audio');
    el.preload = 'auto';
    el.hidden = true;
    el.className = 'stem-audio';
    el.dataset.role = role;
    el.src = url;
    document.body.appendChild(el);
    return el;
  },
  removeElement(el) {
    (el as unknown as HTMLAudioElement).remove();
  },
  url: (trackId, setId, role) => stemUrl(trackId, setId, role),
  mainPlaying: () => player.phase === 'playing' && player.playIntent,
  pauseMain: () => player.pause(),
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
};

export const createPageMixer = (trackId: string, set: StemSet) => new StemMixer(trackId, set, pageMixerDeps);
export type { MediaElementLike };
