import { describe, expect, it } from 'vitest';
import { analysisMatchesBrowser, buildWaveformGeometry, formatNumber, playedOffset, seekKeyTime, silenceRegions, timeAtPointer, waveformAnalysisDisplay } from '../src/player/waveform';

const flat = (n: number, lo = -0.5, hi = 0.5) => ({ min: new Array(n).fill(lo), max: new Array(n).fill(hi) });
const strokes = (path: string) => path.split('M').filter(Boolean);

describe('buildWaveformGeometry', () => {
  it('one stroke per column, each over its buckets', () => {
    const g = buildWaveformGeometry(flat(1000), 200, 40)!;
    expect([g.width, g.height, g.columns, strokes(g.path).length]).toEqual([200, 40, 200, 200]);
    expect(buildWaveformGeometry(flat(50), 200, 40)!.columns).toBe(50);
  });

  it('a column keeps the extremes of its buckets', () => {
    const env = { min: [0, -1, 0, 0, -0.2], max: [0.5, 0, 0, 0.2, 0.6] };
    // 5 buckets on width 2: column 0 covers buckets 0..1, column 1 covers 2..4.
    expect(buildWaveformGeometry(env, 2, 12, 'peaks', 1)!.path).toBe('M0.5,3.5V11M1.5,3V7');
  });

  it('mirrored mode makes each column symmetric', () => {
    expect(buildWaveformGeometry({ min: [-0.2], max: [0.6] }, 1, 12, 'mirrored', 1)!.path).toBe('M0.5,3V9');
  });

  it.each([
    ['timeline mode', flat(10), 100, 40, 'timeline', 2],
    ['height 4, margin 2', flat(10), 100, 4, 'peaks', 2],
    ['no buckets', flat(0), 100, 40, 'peaks', 2],
    ['lengths differ', { min: [0, 0], max: [0] }, 100, 40, 'peaks', 2],
    ['width rounds to 0', flat(10), 0.4, 40, 'peaks', 2],
    ['negative margin', flat(10), 100, 40, 'peaks', -1],
    ['width not finite', flat(10), NaN, 40, 'peaks', 2],
  ])('%s gives null', (_n, env, w, h, mode, m) => {
    expect(buildWaveformGeometry(env as never, w as number, h as number, mode as never, m as number)).toBeNull();
  });

  it('margin 1.5 on height 4 leaves a drawable height of 1', () => {
    expect(buildWaveformGeometry({ min: [-1], max: [1] }, 1, 4, 'peaks', 1.5)!.path).toBe('M0.5,1.5V2.5');
  });

  it.each([[0.5, '0.5'], [10.125, '10.13'], [-0, '0'], [NaN, '0'], [3, '3'], [1.1, '1.1'], [-0.001, '0'], [1234.5678, '1234.57'], [-7.005, '-7'], [1e307, '1e+307']])('formatNumber(%j) = %s', (v, want) =>
    expect(formatNumber(v)).toBe(want));
});

describe('silence and display', () => {
  it.each([
    [{ classification: 'audible', startFrame: 4800, endFrameExclusive: 43200 }, 48000, 0.1, 0.1],
    [{ classification: 'silent' }, 48000, 1, 0],
    [{ classification: 'indeterminate', startFrame: 4800 }, 48000, 0, 0],
    [{ classification: 'audible' }, 48000, 0, 0],
    [{ classification: 'audible', startFrame: 4800 }, 0, 0, 0],
    [{ classification: 'audible', startFrame: 96000, endFrameExclusive: 96000 }, 48000, 1, 0],
  ])('%j over %j frames: %j, %j', (b, frames, lead, trail) => {
    const r = silenceRegions(b, frames);
    expect(r.leadingRatio).toBeCloseTo(lead, 12);
    expect(r.trailingRatio).toBeCloseTo(trail, 12);
  });

  const analysis = { source: { durationSec: 180, sampleRateHz: 48000, frames: 8640000 } };
  it('a 48 kHz analysis of 180 s matches 180.00002 s and not 180.0001 s', () => {
    expect(analysisMatchesBrowser(analysis, 180.00002)).toBe(true);
    expect(analysisMatchesBrowser(analysis, 180.0001)).toBe(false);
    expect(analysisMatchesBrowser(analysis, undefined)).toBe(false);
  });

  it.each([
    [{ phase: 'ready', trackId: 't', analysis }, null, 180, null, null],
    [{ phase: 'ready', trackId: 't', analysis }, 't', null, null, 'Preparing waveform'],
    [{ phase: 'ready', trackId: 't', analysis }, 't', 180, analysis, null],
    [{ phase: 'ready', trackId: 't', analysis }, 't', 181, null, 'Waveform unavailable'],
    [{ phase: 'error', trackId: 't', error: 'x' }, 't', 180, null, 'Waveform unavailable'],
    [{ phase: 'loading', trackId: 't' }, 't', 180, null, 'Analyzing waveform'],
    [{ phase: 'ready', trackId: 'other', analysis }, 't', 180, null, 'Analyzing waveform'],
  ])('%j for %j at %j', (state, id, duration, drawn, label) => {
    expect(waveformAnalysisDisplay(state as never, id as string | null, duration as number | null)).toEqual({ analysis: drawn, label });
  });
});

describe('path text', () => {
  // The plain reading of the geometry rules, number by number through formatNumber.
  const reference = (env: { min: ArrayLike<number>; max: ArrayLike<number> }, w: number, hgt: number, mode: string, margin: number) => {
    const n = env.min.length;
    const cols = Math.min(w, n);
    const drawable = hgt - 2 * margin;
    let want = '';
    for (let c = 0; c < cols; c++) {
      let lo = 1;
      let hi = -1;
      for (let b = Math.floor((c * n) / cols); b < Math.floor(((c + 1) * n) / cols); b++) {
        if (env.min[b] < lo) lo = env.min[b];
        if (env.max[b] > hi) hi = env.max[b];
      }
      if (mode === 'mirrored') [lo, hi] = [-Math.max(Math.abs(lo), Math.abs(hi)), Math.max(Math.abs(lo), Math.abs(hi))];
      want += `M${formatNumber(((c + 0.5) * w) / cols)},${formatNumber(margin + ((1 - hi) * drawable) / 2)}V${formatNumber(margin + ((1 - lo) * drawable) / 2)}`;
    }
    return want;
  };
  const random = (seed: number, n: number, scale: number) => {
    let x = seed;
    const rnd = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
    return { min: Array.from({ length: n }, () => rnd() * scale), max: Array.from({ length: n }, () => rnd() * scale) };
  };
  const silence = (n: number) => ({ min: new Float32Array(n), max: new Float32Array(n) });
  const gaps = { min: [-0.5, NaN, undefined, -0.25, 0.1], max: [0.5, undefined, NaN, 0.75, -0.1] } as never;

  it.each([
    ['777 buckets on 333 units', random(7, 777, 1.3), 333, 47, 'peaks', 2],
    ['777 buckets on 1200 units, mirrored', random(7, 777, 1.3), 1200, 48, 'mirrored', 2],
    ['777 buckets on 50 units', random(7, 777, 1.3), 50, 10, 'peaks', 2],
    ['4096 buckets on 1200 units', random(3, 4096, 1), 1200, 48, 'peaks', 2],
    ['odd: 1001 buckets on 7 units', random(5, 1001, 1), 7, 31, 'peaks', 1.5],
    ['fewer buckets than units: 5 on 2000', random(9, 5, 1), 2000, 300, 'peaks', 2],
    ['one bucket', random(11, 1, 1), 640, 40, 'mirrored', 2],
    ['silence', silence(4096), 1200, 48, 'peaks', 2],
    ['missing values leave a column as it was', gaps, 5, 20, 'peaks', 2],
    ['wider than 10,000 units', random(13, 12000, 1), 12000, 64, 'peaks', 2],
    ['taller than 100 units, values beyond the range', random(17, 300, 3), 300, 500, 'peaks', 0],
    ['values far beyond any drawing', random(19, 40, 1e306), 40, 48, 'peaks', 2],
  ])('%s: every number as formatNumber writes it', (_name, env, w, hgt, mode, margin) => {
    const g = buildWaveformGeometry(env as never, w as number, hgt as number, mode as never, margin as number)!;
    expect(g.path).toBe(reference(env as never, w as number, hgt as number, mode as string, margin as number));
  });

  it('a drawing after a larger one is whole and its own', () => {
    const big = buildWaveformGeometry(random(23, 20000, 1), 20000, 48)!;
    const small = buildWaveformGeometry(random(29, 10, 1), 10, 48)!;
    expect(small.path).toBe(reference(random(29, 10, 1), 10, 48, 'peaks', 2));
    expect(big.path).toBe(reference(random(23, 20000, 1), 20000, 48, 'peaks', 2));
    expect(buildWaveformGeometry(silence(3), 3, 48)!.path).toBe('M0.5,24V24M1.5,24V24M2.5,24V24');
  });
});

describe('seek bar', () => {
  // A 10-minute take on a 600 px rail at x 100: a pixel is one second.
  it.each([
    ['left edge', 100, 0],
    ['right edge', 700, 600],
    ['near the start', 105.5, 5.5],
    ['near the end', 695, 595],
    ['middle', 400, 300],
    ['left of the rail', 40, 0],
    ['right of the rail', 900, 600],
  ])('a press at the %s lands where the tip says', (_n, x, want) => {
    expect(timeAtPointer(x, 100, 600, 600)).toBeCloseTo(want, 9);
  });

  it('no time without a length or a width', () => {
    expect([timeAtPointer(10, 0, 100, null), timeAtPointer(10, 0, 0, 60), timeAtPointer(NaN, 0, 100, 60)]).toEqual([null, null, null]);
  });

  it.each([
    ['ArrowRight', 100, 105], ['ArrowUp', 100, 105], ['ArrowLeft', 100, 95], ['ArrowDown', 2, 0],
    ['ArrowRight', 598, 600], ['PageUp', 100, 160], ['PageDown', 100, 40], ['PageDown', 30, 0],
    ['Home', 321, 0], ['End', 12, 600], ['a', 100, null], ['Enter', 100, null],
  ])('%s from %d s on a 10-minute take goes to %j', (key, from, want) => {
    expect(seekKeyTime(key as string, from as number, 600)).toBe(want);
  });

  it('keys on a 12 s take: arrows 5 s, pages a tenth', () => {
    expect([seekKeyTime('ArrowRight', 4, 12), seekKeyTime('PageUp', 4, 12), seekKeyTime('End', 4, null)]).toEqual([9, 5.2, null]);
  });
});

describe('played part', () => {
  it('moves a whole device pixel at a time', () => {
    // A 3-minute take on a 455 px rail: a pixel every 0.4 s, so sixty frames of the clock in one second move it twice or thrice.
    const offsets = new Set(Array.from({ length: 60 }, (_, f) => playedOffset((60 + f / 60) / 180, 455)));
    expect(offsets.size).toBeLessThanOrEqual(3);
    expect([...offsets].every(Number.isInteger)).toBe(true);
    expect(playedOffset(0.5, 455, 2)).toBe(227.5);
    expect(playedOffset(0.3337, 100, 1.5)).toBeCloseTo(100 / 3, 9);
  });

  it.each([[-0.2, 100, 1, 0], [1.4, 100, 1, 100], [NaN, 100, 1, 0], [0.5, 0, 1, 0], [0.5, 100, 0, 50], [0.5, 100, NaN, 50]])(
    'progress %j on %j px at scale %j is %j px', (p, w, s, want) => expect(playedOffset(p, w, s)).toBe(want));
});
