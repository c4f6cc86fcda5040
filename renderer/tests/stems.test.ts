import { afterEach, describe, expect, it, vi } from 'vitest';
import { DRIFT_SEC, LOAD_ERROR, START_ERROR, StemMixer, type MediaElementLike, type MixerDeps } from '../src/stems/mixer.svelte';
import { createStemsSection, POLL_MS, type StemsBridge } from '../src/stems/section.svelte';
import {
  bpmText, catalogOffersSeparator, chooseSeparator, clock, confidenceText, durationText, laneAudible, residualQuality, setSummary,
  stageText, stemBadges, stemColorVar, stemUrl, type StemSet,
} from '../src/stems/stems';

describe('stem texts', () => {
  it.each([
    [120, '120 BPM'], [119.96, '120 BPM'], [97.44, '97.4 BPM'], [97.45, '97.5 BPM'],
  ])('bpmText(%s)', (v, want) => expect(bpmText(v)).toBe(want));
  it.each([
    [null, 'confidence not reported'], [0.873, '87% confidence'], [1, '100% confidence'], [0, '0% confidence'],
  ])('confidenceText(%s)', (v, want) => expect(confidenceText(v)).toBe(want));
  it.each([
    [-25.0, 'clean re-sum', 'success'], [-40, 'clean re-sum', 'success'], [-15.0, 'some bleed', 'warning'],
    [-24.9, 'some bleed', 'warning'], [-14.9, 'heavy bleed', 'danger'],
  ])('residualQuality(%s)', (db, text, tone) => expect(residualQuality(db)).toEqual({ text, tone }));
  it.each([
    [59499, '59 s'], [59500, '1 min 00 s'], [61000, '1 min 01 s'], [0, '0 s'], [3599000, '59 min 59 s'],
  ])('durationText(%s)', (ms, want) => expect(durationText(ms)).toBe(want));
  it.each([
    [0, '0:00'], [59.99, '0:59'], [61.5, '1:01'], [-3, '0:00'], [Number.NaN, '0:00'], [600, '10:00'],
  ])('clock(%s)', (s, want) => expect(clock(s)).toBe(want));
  it.each([
    [{ status: 'queued', stage: 'queued' }, 'Waiting for the GPU to be free'],
    [{ status: 'queued' }, 'Waiting for the GPU to be free'],
    [{ status: 'running', stage: 'decoding' }, 'Reading the track'],
    [{ status: 'running', stage: 'loading' }, 'Loading the model'],
    [{ status: 'running', stage: 'separating' }, 'Separating stems'],
    [{ status: 'running', stage: 'writing' }, 'Writing stems'],
    [{ status: 'running', stage: 'verifying' }, 'Checking stems and measuring BPM and key'],
    [{ status: 'running', stage: 'mystery' }, 'Working'],
    [{ status: 'running' }, 'Working'],
  ])('stageText %#', (job, want) => expect(stageText(job)).toBe(want));

  it('names the lane colour variable and the media address', () => {
    expect(stemColorVar('stem.vocals')).toBe('var(--stem-vocals)');
    expect(stemUrl('t1', 's1', 'stem.bass', {})).toBe('vorel-stem://t1/s1/stem.bass');
    expect(stemUrl('t1', 's1', 'stem.bass', { __VOREL_CORE__: { media: 'http://127.0.0.1:9/x/' } })).toBe('http://127.0.0.1:9/x/vorel-stem/t1/s1/stem.bass');
  });

  it('badges and the set summary', () => {
    const set: StemSet = {
      id: 's', stems: [
        { role: 'stem.vocals', measured: { key: { pitchClass: 'A', mode: 'minor' } } },
        { role: 'stem.drums', measured: { bpm: { value: 120.04, confidence: 0.9 } } },
        { role: 'stem.bass', measured: { key: { pitchClass: 'C', mode: 'major', confidence: 0 } } },
      ],
    };
    expect(stemBadges(set.stems[1])).toEqual([{ kind: 'tempo', icon: 'metronome', text: '120 BPM', title: 'Tempo measured on the drums stem, 90% confidence' }]);
    expect(stemBadges(set.stems[0])[0].title).toBe('Key measured on the vocals stem, confidence not reported');
    // Missing confidences count as 0: among equals the first in the set's order.
    expect(setSummary(set)).toEqual({
      tempo: { text: '120 BPM', title: 'Tempo measured on the drums stem' },
      key: { text: 'A minor', title: 'Key measured on the vocals stem' },
    });
    set.stems[2].measured!.key!.confidence = 0.4;
    expect(setSummary(set).key?.text).toBe('C major');
    expect(setSummary({ id: 'x', stems: [{ role: 'stem.vocals', measured: { bpm: { value: 99 } } }] })).toEqual({ tempo: null, key: null });
  });

  it.each([
    [{ 'stem.vocals': { solo: true, muted: false }, 'stem.drums': { solo: false, muted: true }, 'stem.bass': { solo: false, muted: false } },
      { 'stem.vocals': true, 'stem.drums': false, 'stem.bass': false, 'stem.piano': false }],
    [{ 'stem.vocals': { solo: false, muted: false }, 'stem.drums': { solo: false, muted: true }, 'stem.bass': { solo: false, muted: false } },
      { 'stem.vocals': true, 'stem.drums': false, 'stem.bass': true, 'stem.piano': false }],
    [{ 'stem.vocals': { solo: true, muted: true }, 'stem.drums': { solo: true, muted: false } },
      { 'stem.vocals': true, 'stem.drums': true }],
  ])('laneAudible %#', (partial, want) => {
    const lanes = Object.fromEntries(Object.entries(partial).map(([k, v]) => [k, { gain: 1, ...v }]));
    for (const [role, audible] of Object.entries(want)) expect(laneAudible(lanes, role), role).toBe(audible);
  });

  it('chooses the separator and reads the catalog offer', () => {
    const p = (id: string, model: string, ready = true) => ({ id, model, ready });
    expect(chooseSeparator({ providers: [p('a', 'x'), p('b', 'htdemucs'), p('c', 'y')], settings: { defaultProvider: 'c' } })?.id).toBe('c');
    expect(chooseSeparator({ providers: [p('a', 'x'), p('b', 'htdemucs'), p('c', 'y', false)], settings: { defaultProvider: 'c' } })?.id).toBe('b');
    expect(chooseSeparator({ providers: [p('a', 'x'), p('b', 'htdemucs', false)], settings: {} })?.id).toBe('a');
    expect(chooseSeparator({ providers: [p('a', 'x', false)], settings: {} })).toBeNull();
    const entry = (kind: string, capabilities: string[]) => ({ manifest: { id: `tq.${kind}`, version: '1.0.0', kind, capabilities } });
    expect(catalogOffersSeparator({ schemaVersion: 1, plugins: [entry('engine', []), entry('processor', ['stem-split'])] })).toBe(true);
    expect(catalogOffersSeparator({ plugins: [entry('engine', ['stem-split']), entry('processor', ['bpm-detect'])] })).toBe(false);
    expect(catalogOffersSeparator(null)).toBe(false);
  });
});

// A scripted media element: play answers as told, times move only when set.
class FakeMedia implements MediaElementLike {
  volume = 1;
  currentTime = 0;
  paused = true;
  src: string;
  released = false;
  removed = false;
  failPlay = false;
  private listeners = new Map<string, Set<() => void>>();
  constructor(url: string) {
    this.src = url;
  }
  play() {
    if (this.failPlay) return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    return Promise.resolve();
  }
  pause() { this.paused = true; }
  load() { if (this.src === '') this.released = true; }
  removeAttribute(name: string) { if (name === 'src') this.src = ''; }
  addEventListener(t: string, l: () => void) { (this.listeners.get(t) ?? this.listeners.set(t, new Set()).get(t)!).add(l); }
  removeEventListener(t: string, l: () => void) { this.listeners.get(t)?.delete(l); }
  emit(t: string) { for (const l of [...(this.listeners.get(t) ?? [])]) l(); }
  listenerCount() { return [...this.listeners.values()].reduce((n, s) => n + s.size, 0); }
}

function rig(roles = ['stem.vocals', 'stem.drums', 'stem.bass'], duration = 10) {
  const media: FakeMedia[] = [];
  const frames: (() => void)[] = [];
  const main = { playing: false, pauses: 0 };
  const deps: MixerDeps = {
    createElement: (url) => {
      const m = new FakeMedia(url);
      media.push(m);
      return m;
    },
    removeElement: (el) => ((el as FakeMedia).removed = true),
    url: (t, s, r) => `vorel-stem://${t}/${s}/${r}`,
    mainPlaying: () => main.playing,
    pauseMain: () => {
      main.pauses++;
      main.playing = false;
    },
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: () => {},
  };
  const set: StemSet = { id: 'set1', stems: roles.map((role) => ({ role, durationSec: duration })) };
  const mixer = new StemMixer('trk', set, deps);
  const runFrame = () => {
    const f = frames.splice(0);
    f.forEach((cb) => cb());
  };
  const ready = () => media.forEach((m) => m.emit('canplaythrough'));
  return { mixer, media, main, runFrame, ready };
}

describe('StemMixer', () => {
  it('preloads every stem on its media address and ends loading once each can play through', () => {
    const { mixer, media } = rig();
    expect(media.map((m) => m.src)).toEqual(['vorel-stem://trk/set1/stem.vocals', 'vorel-stem://trk/set1/stem.drums', 'vorel-stem://trk/set1/stem.bass']);
    expect(mixer.duration).toBe(10);
    media[0].emit('canplaythrough');
    media[0].emit('canplaythrough');
    media[1].emit('canplaythrough');
    expect(mixer.loading).toBe(true);
    media[2].emit('canplaythrough');
    expect(mixer.loading).toBe(false);
  });

  it('a load error shows its text and keeps play disabled', () => {
    const { mixer, media } = rig();
    media[0].emit('canplaythrough');
    media[1].emit('error');
    expect(mixer.error).toBe(LOAD_ERROR);
    expect(mixer.loading).toBe(true);
  });

  it('play pauses the main player, restarts within 0.05 s of the end, and sets volumes from the lanes', async () => {
    const { mixer, media, main, ready } = rig();
    ready();
    main.playing = true;
    mixer.toggleSolo('stem.vocals');
    mixer.setGain('stem.vocals', 0.4);
    mixer.toggleMute('stem.drums');
    mixer.seek(9.96);
    await mixer.play();
    expect(main.pauses).toBe(1);
    expect(mixer.playing).toBe(true);
    expect(media.map((m) => m.currentTime)).toEqual([0, 0, 0]);
    expect(media.map((m) => m.volume)).toEqual([0.4, 0, 0]);
    expect(media.every((m) => !m.paused)).toBe(true);
    mixer.toggleSolo('stem.vocals');
    expect(media.map((m) => m.volume)).toEqual([0.4, 0, 1]);

    const b = rig();
    b.ready();
    b.mixer.seek(9.94);
    await b.mixer.play();
    expect(b.media[0].currentTime).toBeCloseTo(9.94, 6);
  });

  it('the sync loop corrects drift above 0.045 s and leaves smaller drift alone', async () => {
    const { mixer, media, runFrame, ready } = rig();
    ready();
    await mixer.play();
    media[0].currentTime = 5;
    media[1].currentTime = 5 + DRIFT_SEC;
    media[2].currentTime = 5 - 0.046;
    runFrame();
    expect(mixer.position).toBe(5);
    expect(media[1].currentTime).toBe(5 + DRIFT_SEC);
    expect(media[2].currentTime).toBe(5);
    media[1].currentTime = 5.2;
    runFrame();
    expect(media[1].currentTime).toBe(5);
  });

  it('the main player playing pauses the stems; an ended stem returns to 0', async () => {
    const { mixer, media, main, runFrame, ready } = rig();
    ready();
    await mixer.play();
    media[0].currentTime = 3;
    main.playing = true;
    runFrame();
    expect(mixer.playing).toBe(false);
    expect(media.every((m) => m.paused)).toBe(true);
    expect(mixer.position).toBe(3);
    main.playing = false;
    await mixer.play();
    media[2].emit('ended');
    expect(mixer.playing).toBe(false);
    expect(mixer.position).toBe(0);
  });

  it('a refused start pauses and shows its text', async () => {
    const { mixer, media, ready } = rig();
    ready();
    media[1].failPlay = true;
    await mixer.play();
    expect(mixer.playing).toBe(false);
    expect(mixer.error).toBe(START_ERROR);
    expect(media.every((m) => m.paused)).toBe(true);
  });

  it('destroy releases every source and removes the elements', async () => {
    const { mixer, media, ready } = rig();
    ready();
    await mixer.play();
    mixer.destroy();
    expect(media.every((m) => m.paused && m.released && m.removed && m.listenerCount() === 0)).toBe(true);
    expect(mixer.playing).toBe(false);
  });
});

describe('stems section', () => {
  afterEach(() => vi.useRealTimers());
  const set = (id: string): StemSet => ({ id, stems: [] });

  function bridge(track: () => Promise<unknown>, snapshot: unknown = { ok: true, data: { providers: [], settings: {} } }) {
    const calls: string[] = [];
    const b: StemsBridge = {
      stems: {
        track: async () => (calls.push('track'), (await track()) as never),
        snapshot: async () => (calls.push('snapshot'), snapshot as never),
        split: async () => (calls.push('split'), (await track()) as never),
        cancel: async () => ({ ok: true, data: { sets: [] } }),
        remove: async () => ({ ok: true, data: { sets: [] } }),
        exportSet: async () => ({ ok: false, error: 'stems:export needs the native app and is not available in this client' }),
        reveal: async () => ({ ok: true, data: null }),
        dragOut: async () => ({ ok: true, data: null }),
      },
      catalog: { list: async () => (calls.push('catalog'), { ok: true, data: { plugins: [{ manifest: { id: 'tq.sep', version: '1.0.0', kind: 'processor', capabilities: ['stem-split'] } }] } }) },
    };
    return { b, calls };
  }

  it('a finished split selects the first set of the new view; polling runs every 800 ms only while the job is active', async () => {
    vi.useFakeTimers();
    const answers = [
      { ok: true, data: { sets: [set('old1'), set('old2')] } },
      { ok: true, data: { sets: [set('old1'), set('old2')], job: { status: 'queued' } } },
      { ok: true, data: { sets: [set('old1'), set('old2')], job: { status: 'running', stage: 'separating' } } },
      { ok: true, data: { sets: [set('new'), set('old1'), set('old2')], job: { status: 'done' } } },
    ];
    let n = 0;
    const { b, calls } = bridge(async () => answers[Math.min(n++, answers.length - 1)]);
    const s = createStemsSection('t', () => b);
    await s.load();
    s.select('old2');
    expect(s.selected?.id).toBe('old2');
    await s.split('sep');
    expect(s.active).toBe(true);
    await vi.advanceTimersByTimeAsync(POLL_MS - 1);
    expect(calls.filter((c) => c === 'track').length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.view?.job?.stage).toBe('separating');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(s.active).toBe(false);
    expect(s.selected?.id).toBe('new');
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(calls.filter((c) => c === 'track').length).toBe(3);
    s.dispose();
  });

  it('a failed stems:track shows its error and stops polling; a failed snapshot asks no catalog', async () => {
    vi.useFakeTimers();
    const answers = [
      { ok: true, data: { sets: [], job: { status: 'running' } } },
      { ok: false, error: 'stem store is unavailable' },
    ];
    let n = 0;
    const { b, calls } = bridge(async () => answers[Math.min(n++, 1)], { ok: false, error: 'stem host is not running' });
    const s = createStemsSection('t', () => b);
    await s.load();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(s.error).toBe('stem store is unavailable');
    expect(s.view?.job?.status).toBe('running');
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(calls.filter((c) => c === 'track').length).toBe(2);
    expect(calls).not.toContain('catalog');
    expect(s.separators).toEqual([]);
    expect(s.offered).toBe(true);
    await s.exportSet('x');
    expect(s.error).toBe('stems:export needs the native app and is not available in this client');
    s.dispose();
  });

  it('an empty separator list asks the catalog whether one is offered', async () => {
    const { b, calls } = bridge(async () => ({ ok: true, data: { sets: [] } }));
    const s = createStemsSection('t', () => b);
    await s.load();
    expect(calls).toContain('catalog');
    expect(s.offered).toBe(true);
    expect(s.loaded).toBe(true);
    s.dispose();
  });
});
