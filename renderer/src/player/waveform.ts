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

// The two-decimal tails ".01" … ".99" without trailing zeros; index 0 is none.
const TAILS = Array.from({ length: 100 }, (_, i) => (i === 0 ? '' : i % 10 === 0 ? `.${i / 10}` : i < 10 ? `.0${i}` : `.${i}`));

/** At most two decimals, no trailing zeros; negative zero and NaN read 0. */
export function formatNumber(v: number): string {
  if (!Number.isFinite(v)) return '0';
  const n = Math.round(v * 100);
  if (n === 0) return '0';
  // Whole-number arithmetic: far cheaper than a decimal conversion per value.
  const a = n < 0 ? -n : n;
  const whole = Math.floor(a / 100);
  return (n < 0 ? '-' : '') + whole + TAILS[a - whole * 100];
}

const ASCII = new TextDecoder();
const M = 77, COMMA = 44, V = 86, DOT = 46, MINUS = 45, ZERO = 48;

/** Writes the path's ASCII straight into bytes: one text is made at the end, not thousands. */
class PathWriter {
  private buf: Uint8Array;
  private at = 0;
  constructor(capacity: number) {
    this.buf = new Uint8Array(Math.max(64, capacity));
  }
  stroke(x: number, top: number, bottom: number) {
    if (this.at + 1024 > this.buf.length) {
      const grown = new Uint8Array(this.buf.length * 2 + 1024);
      grown.set(this.buf.subarray(0, this.at));
      this.buf = grown;
    }
    this.buf[this.at++] = M;
    this.num(x);
    this.buf[this.at++] = COMMA;
    this.num(top);
    this.buf[this.at++] = V;
    this.num(bottom);
  }
  /** The same text as formatNumber. */
  private num(v: number) {
    const buf = this.buf;
    let n = Number.isFinite(v) ? Math.round(v * 100) : 0;
    if (n === 0) {
      buf[this.at++] = ZERO;
      return;
    }
    if (n < 0) {
      buf[this.at++] = MINUS;
      n = -n;
    }
    let whole = Math.floor(n / 100);
    const frac = n - whole * 100;
    if (whole < 2147483648) {
      // Small whole parts (every real drawing): 32-bit integer digits.
      let w = whole | 0;
      let len = 1;
      for (let t = w; t >= 10; t = (t / 10) | 0) len++;
      for (let i = this.at + len - 1; i >= this.at; i--) {
        const q = (w / 10) | 0;
        buf[i] = ZERO + (w - q * 10);
        w = q;
      }
      this.at += len;
    } else {
      let len = 1;
      for (let t = whole; t >= 10; t = Math.floor(t / 10)) len++;
      for (let i = this.at + len - 1; i >= this.at; i--) {
        buf[i] = ZERO + (whole % 10);
        whole = Math.floor(whole / 10);
      }
      this.at += len;
    }
    if (frac !== 0) {
      const tens = (frac / 10) | 0;
      const ones = frac - tens * 10;
      buf[this.at++] = DOT;
      buf[this.at++] = ZERO + tens;
      if (ones !== 0) buf[this.at++] = ZERO + ones;
    }
  }
  text(): string {
    return ASCII.decode(this.buf.subarray(0, this.at));
  }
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
  const out = new PathWriter(columns * 24);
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
    out.stroke(((c + 0.5) * width) / columns, margin + ((1 - high) * drawable) / 2, margin + ((1 - low) * drawable) / 2);
  }
  const path = out.text();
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
