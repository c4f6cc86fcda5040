// The waveform's analyses: the selected track's `library:analysis`, with the
// eight most recently used kept so moving between recent tracks needs no new
// call. A late answer for an earlier selection is dropped. Page thread only.
import type { VerbResult } from '../core/renderer-prefs';
import type { AnalysisState, TrackAnalysis } from './waveform';

export const CACHE_LIMIT = 8;

export function createWaveformAnalysisStore(load: (trackId: string) => Promise<VerbResult<unknown>>) {
  let state = $state.raw<AnalysisState>({ phase: 'idle' });
  let counter = 0;
  const cache = new Map<string, TrackAnalysis>(); // least to most recently used

  return {
    get state() { return state; },
    async select(trackId: string | null): Promise<void> {
      if (trackId == null) {
        if (state.phase !== 'idle') {
          counter++;
          state = { phase: 'idle' };
        }
        return;
      }
      if ((state.phase === 'loading' || state.phase === 'ready') && state.trackId === trackId) return;
      const mine = ++counter;
      const cached = cache.get(trackId);
      if (cached) {
        cache.delete(trackId);
        cache.set(trackId, cached);
        state = { phase: 'ready', trackId, analysis: cached };
        return;
      }
      state = { phase: 'loading', trackId };
      let answer: VerbResult<unknown>;
      try {
        answer = await load(trackId);
      } catch (e) {
        if (mine === counter) state = { phase: 'error', trackId, error: e instanceof Error ? e.message : String(e) };
        return;
      }
      if (mine !== counter) return;
      if (!answer.ok) {
        state = { phase: 'error', trackId, error: answer.error };
        return;
      }
      const analysis = answer.data as TrackAnalysis;
      cache.set(trackId, analysis);
      while (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value!);
      state = { phase: 'ready', trackId, analysis };
    },
  };
}
