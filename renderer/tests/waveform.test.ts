import { describe, expect, it } from 'vitest';
import { analysisMatchesBrowser, buildWaveformGeometry, formatNumber, silenceRegions, waveformAnalysisDisplay } from '../src/player/waveform';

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

  it.each([[0.5, '0.5'], [10.125, '10.13'], [-0, '0'], [NaN, '0'], [3, '3'], [1.1, '1.1'], [-0.001, '0']])('formatNumber(%j) = %s', (v, want) =>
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
  it('writes every number as formatNumber does', () => {
    let x = 7;
    const rnd = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
    const env = { min: Array.from({ length: 777 }, () => rnd() * 1.3), max: Array.from({ length: 777 }, () => rnd() * 1.3) };
    for (const [w, hgt, mode] of [[333, 47, 'peaks'], [1200, 48, 'mirrored'], [50, 10, 'peaks']] as const) {
      const g = buildWaveformGeometry(env, w, hgt, mode, 2)!;
      const cols = Math.min(w, 777);
      const drawable = hgt - 4;
      let want = '';
      for (let c = 0; c < cols; c++) {
        let lo = 1;
        let hi = -1;
        for (let b = Math.floor((c * 777) / cols); b < Math.floor(((c + 1) * 777) / cols); b++) {
          lo = Math.min(lo, env.min[b]);
          hi = Math.max(hi, env.max[b]);
        }
        if (mode === 'mirrored') [lo, hi] = [-Math.max(Math.abs(lo), Math.abs(hi)), Math.max(Math.abs(lo), Math.abs(hi))];
        want += `M${formatNumber(((c + 0.5) * w) / cols)},${formatNumber(2 + ((1 - hi) * drawable) / 2)}V${formatNumber(2 + ((1 - lo) * drawable) / 2)}`;
      }
      expect(g.path).toBe(want);
    }
  });
});
