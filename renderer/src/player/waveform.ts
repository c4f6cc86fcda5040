// Waveform geometry: a peak envelope into one vector path of vertical strokes
// (at most one per unit of width, whatever the number of buckets), the share
// of leading and trailing silence, and whether a track's analysis may be drawn
// for what the media element loaded. Pure functions.

export interface PeakEnvelope { min: ArrayLike<number>; max: ArrayLike<number> }
export interface WaveformGeometry { width: number; height: number; columns: number; path: string }
export type WaveformMode = 'peaks' | 'mirrored' | 'timeline';
export interface AudibleBounds { classification: string; startFrame?: number | null; endFrameExclusive?: number | null }
export interface TrackAnalysis {
  peaks?: { min: number[]; max: number[] };
  audible?: AudibleBounds;
  source?: { frames?: number; sampleRateHz?: number; durationSec?: number };
}
export type AnalysisState =
  | { phase: 'idle' }
  | { phase: 'loading'; trackId: string }
  | { phase: 'ready'; trackId: string; analysis: TrackAnalysis }
  | { phase: 'error'; trackId: string; error: string };

/** At most two decimals, no trailing zeros; negative zero and NaN read 0. */
export function formatNumber(v: number): string {
  if (!Number.isFinite(v)) return '0';
  const r = Math.round(v * 100) / 100;
  if (r === 0) return '0';
  return String(Number(r.toFixed(2)));
}

export function buildWaveformGeometry(
  envelope: PeakEnvelope,
  measuredWidth: number,
  measuredHeight: number,
  mode: WaveformMode = 'peaks',
  margin = 2,
): WaveformGeometry | null {
  if (mode === 'timeline') return null;
  if (!Number.isFinite(measuredWidth) || !Number.isFinite(measuredHeight) || !Number.isFinite(margin)) return null;
  const width = Math.round(measuredWidth);
  const height = Math.round(measuredHeight);
  const buckets = envelope.min.length;
  if (width <= 0 || height <= 0 || buckets === 0 || envelope.max.length !== buckets || margin < 0 || 2 * margin >= height) return null;
  const columns = Math.min(width, buckets);
  const drawable = height - 2 * margin;
  const mirrored = mode === 'mirrored';
  const { min, max } = envelope;
  let path = '';
  for (let c = 0; c < columns; c++) {
    const from = Math.floor((c * buckets) / columns);
    const to = Math.floor(((c + 1) * buckets) / columns);
    let low = 1;
    let high = -1;
    for (let b = from; b < to; b++) {
      const lo = min[b];
      const hi = max[b];
      if (lo < low) low = lo;
      if (hi > high) high = hi;
    }
    if (mirrored) {
      const m = Math.max(Math.abs(low), Math.abs(high));
      low = -m;
      high = m;
    }
    const x = ((c + 0.5) * width) / columns;
    const top = margin + ((1 - high) * drawable) / 2;
    const bottom = margin + ((1 - low) * drawable) / 2;
    path += 'M' + formatNumber(x) + ',' + formatNumber(top) + 'V' + formatNumber(bottom);
  }
  return { width, height, columns, path };
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function silenceRegions(bounds: AudibleBounds | null | undefined, frames: number): { leadingRatio: number; trailingRatio: number } {
  if (!bounds || !Number.isInteger(frames) || frames <= 0 || bounds.classification === 'indeterminate') return { leadingRatio: 0, trailingRatio: 0 };
  if (bounds.classification === 'silent') return { leadingRatio: 1, trailingRatio: 0 };
  const start = bounds.startFrame ?? 0;
  const end = bounds.endFrameExclusive ?? frames;
  return { leadingRatio: clamp01(start / frames), trailingRatio: clamp01((frames - end) / frames) };
}

export function analysisMatchesBrowser(analysis: TrackAnalysis, browserDurationSec: number | null | undefined): boolean {
  if (browserDurationSec == null || !Number.isFinite(browserDurationSec)) return false;
  const src = analysis.source;
  if (!src || typeof src.durationSec !== 'number' || typeof src.sampleRateHz !== 'number' || !(src.sampleRateHz > 0)) return false;
  return Math.abs(browserDurationSec - src.durationSec) <= 1 / src.sampleRateHz + 0.000001;
}

export function waveformAnalysisDisplay(
  state: AnalysisState,
  trackId: string | null | undefined,
  loadedDurationSec: number | null | undefined,
): { analysis: TrackAnalysis | null; label: string | null } {
  if (!trackId) return { analysis: null, label: null };
  if (state.phase === 'ready' && state.trackId === trackId) {
    if (loadedDurationSec == null || !Number.isFinite(loadedDurationSec)) return { analysis: null, label: 'Preparing waveform' };
    return analysisMatchesBrowser(state.analysis, loadedDurationSec)
      ? { analysis: state.analysis, label: null }
      : { analysis: null, label: 'Waveform unavailable' };
  }
  if (state.phase === 'error' && state.trackId === trackId) return { analysis: null, label: 'Waveform unavailable' };
  return { analysis: null, label: 'Analyzing waveform' };
}
