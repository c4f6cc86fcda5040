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
  // Past 2^53 hundredths no decimal is left (and the product may have overflowed): the plain number text.
  if (!(a < 9007199254740992)) return String(Math.round(v));
  const whole = Math.floor(a / 100);
  return (n < 0 ? '-' : '') + whole + TAILS[a - whole * 100];
}

function writeText(buf: Uint8Array, at: number, text: string): number {
  for (let i = 0; i < text.length; i++) buf[at++] = text.charCodeAt(i);
  return at;
}

/**
 * The strokes' text for columns already fitted (see buildWaveformGeometry): one pass over the
 * buckets, the text written as bytes into one reused buffer, one string made at the end; nothing is
 * allocated per stroke or number. Numbers are written from tables of packed ASCII (one 32-bit store
 * writes up to four characters). The tables and the buffer live in this closure rather than at module
 * level: the bundler turns module constants into variables, which the optimiser cannot fold, and the
 * hot loop then reloads them on every read (a fifth of the drawing's time).
 */
const writeStrokes = (() => {
  const ascii = new TextDecoder();
  // tWhole[w], tWholeLen[w]: the digits of w, for w below 10,000. tFrac[f], tFracLen[f]: formatNumber's
  // tail for f hundredths (".5", ".25", nothing for 0). tSmall[n], tSmall5[n] (the fifth character),
  // tSmallLen[n]: the whole text of n hundredths, for n below 10,000.
  const tWhole = new Uint32Array(10000), tWholeLen = new Uint8Array(10000);
  const tFrac = new Uint32Array(100), tFracLen = new Uint8Array(100);
  const tSmall = new Uint32Array(10000), tSmall5 = new Uint8Array(10000), tSmallLen = new Uint8Array(10000);
  let filled = false;
  // Filled at the first drawing rather than at start-up: a few milliseconds, once.
  const fill = () => {
    for (let w = 0; w < 10000; w++) {
      const len = w < 10 ? 1 : w < 100 ? 2 : w < 1000 ? 3 : 4;
      let packed = 0;
      for (let i = len - 1, t = w; i >= 0; i--, t = Math.floor(t / 10)) packed |= (48 + (t % 10)) << (8 * i);
      tWhole[w] = packed >>> 0;
      tWholeLen[w] = len;
    }
    for (let f = 1; f < 100; f++) {
      const tens = 48 + Math.floor(f / 10), ones = f % 10;
      tFrac[f] = ones === 0 ? 46 | (tens << 8) : 46 | (tens << 8) | ((48 + ones) << 16);
      tFracLen[f] = ones === 0 ? 2 : 3;
    }
    for (let n = 0; n < 10000; n++) {
      const w = Math.floor(n / 100), f = n - w * 100, wl = tWholeLen[w];
      tSmall[n] = (tWhole[w] | (tFrac[f] << (8 * wl))) >>> 0;
      tSmall5[n] = wl === 2 ? tFrac[f] >>> 16 : 0;
      tSmallLen[n] = wl + tFracLen[f];
    }
    filled = true;
  };
  // Reused between drawings, so a redraw allocates only its text; a rare much larger one is not kept.
  let scratch = new Uint8Array(32 * 1024);
  let scratchView = new DataView(scratch.buffer);
  const keep = 256 * 1024;

  return (min: ArrayLike<number>, max: ArrayLike<number>, buckets: number, width: number, columns: number,
    margin: number, drawable: number, mirrored: boolean): string => {
    if (!filled) fill();
    // Locals for the loop: one read of each closure slot.
    const whole = tWhole, wholeLen = tWholeLen, frac = tFrac, fracLen = tFracLen, small = tSmall, small5 = tSmall5, smallLen = tSmallLen;
    let buf = scratch;
    let view = scratchView;
    let at = 0;
    // A column's last bucket, floor((c + 1) * buckets / columns), kept in whole numbers: quotient and remainder.
    const step = Math.floor(buckets / columns);
    const extra = buckets - step * columns;
    let to = 0;
    let rem = 0;
    // With a stroke per unit of width (as many buckets as units or more) x is c + 0.5 exactly.
    const halves = width === columns;
    for (let c = 0; c < columns; c++) {
      const from = to;
      to += step;
      rem += extra;
      if (rem >= columns) {
        rem -= columns;
        to++;
      }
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
      if (at + 75 > buf.length) {
        // 75: three of formatNumber's longest texts (24 characters) and three letters.
        const grown = new Uint8Array(Math.max(buf.length * 2, at + (columns - c) * 20 + 75));
        grown.set(buf.subarray(0, at));
        buf = grown;
        view = new DataView(grown.buffer);
      }
      // Character codes as literals, for the same reason as the closure.
      buf[at++] = 77; // M
      if (halves && c < 10000) {
        view.setUint32(at, whole[c], true);
        at += wholeLen[c];
        buf[at] = 46; // .
        buf[at + 1] = 53; // 5
        at += 2;
      } else {
        const r = Math.round((((c + 0.5) * width) / columns) * 100);
        if (r >= 0 && r < 1000000) {
          const n = r | 0;
          const w = (n / 100) | 0;
          const f = n - w * 100;
          view.setUint32(at, whole[w], true);
          at += wholeLen[w];
          view.setUint32(at, frac[f], true);
          at += fracLen[f];
        } else {
          at = writeText(buf, at, formatNumber(((c + 0.5) * width) / columns));
        }
      }
      buf[at++] = 44; // ,
      // Top and bottom lie inside the height: below 100 units they take one table read each.
      const rt = Math.round((margin + ((1 - high) * drawable) / 2) * 100);
      if (rt >= 0 && rt < 10000) {
        const n = rt | 0;
        view.setUint32(at, small[n], true);
        buf[at + 4] = small5[n];
        at += smallLen[n];
      } else {
        at = writeText(buf, at, formatNumber(margin + ((1 - high) * drawable) / 2));
      }
      buf[at++] = 86; // V
      const rb = Math.round((margin + ((1 - low) * drawable) / 2) * 100);
      if (rb >= 0 && rb < 10000) {
        const n = rb | 0;
        view.setUint32(at, small[n], true);
        buf[at + 4] = small5[n];
        at += smallLen[n];
      } else {
        at = writeText(buf, at, formatNumber(margin + ((1 - low) * drawable) / 2));
      }
    }
    if (buf !== scratch && buf.length <= keep) {
      scratch = buf;
      scratchView = view;
    }
    return ascii.decode(buf.subarray(0, at));
  };
})();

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
  const path = writeStrokes(envelope.min, envelope.max, buckets, width, columns, margin, drawable, mode === 'mirrored');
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

/**
 * The time under a pointer at `clientX` on a seek rail whose box starts at
 * `left` and is `width` wide: the whole width spans the track, so the time
 * the hover tip shows is the time a press there seeks to. Null without a
 * length or a width.
 */
export function timeAtPointer(clientX: number, left: number, width: number, durationSec: number | null): number | null {
  if (durationSec == null || !(durationSec > 0) || !(width > 0) || !Number.isFinite(clientX) || !Number.isFinite(left)) return null;
  return Math.min(1, Math.max(0, (clientX - left) / width)) * durationSec;
}

/**
 * Where the played part of a rail `width` CSS pixels wide ends at `progress`
 * (0..1), to whole device pixels (`scale` of them per CSS pixel): the playhead
 * and the played drawing change only when that pixel does, not on every frame
 * of the clock.
 */
export function playedOffset(progress: number, width: number, scale = 1): number {
  if (!(width > 0) || !Number.isFinite(progress)) return 0;
  const s = scale > 0 && Number.isFinite(scale) ? scale : 1;
  return Math.round(Math.min(1, Math.max(0, progress)) * width * s) / s;
}

/** The arrow keys' step on the seek bar, in seconds. */
export const SEEK_STEP_SEC = 5;
/** Page Up and Page Down step this share of the length. */
export const SEEK_PAGE_SHARE = 0.1;

/**
 * Where a key moves the seek bar from `timeSec`: the arrows by 5 s, Page Up
 * and Page Down by a tenth of the length, Home and End to the ends; null
 * for any other key or without a length.
 */
export function seekKeyTime(key: string, timeSec: number, durationSec: number | null): number | null {
  if (durationSec == null || !(durationSec > 0)) return null;
  const from = Number.isFinite(timeSec) ? Math.min(durationSec, Math.max(0, timeSec)) : 0;
  const page = durationSec * SEEK_PAGE_SHARE;
  let to: number;
  switch (key) {
    case 'ArrowRight': case 'ArrowUp': to = from + SEEK_STEP_SEC; break;
    case 'ArrowLeft': case 'ArrowDown': to = from - SEEK_STEP_SEC; break;
    case 'PageUp': to = from + page; break;
    case 'PageDown': to = from - page; break;
    case 'Home': to = 0; break;
    case 'End': to = durationSec; break;
    default: return null;
  }
  return Math.min(durationSec, Math.max(0, to));
}
