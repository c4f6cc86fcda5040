import { describe, expect, it } from 'vitest';
import { createWaveformAnalysisStore, CACHE_LIMIT } from '../src/player/analysis-cache.svelte';
import { formatAudio, formatInstallSize, formatTime } from '../src/player/format';
import { endedEarly, isCurrentSource, playerKeyTarget, sourceTrackId } from '../src/player/host';
import { clamp, createPlayerStore, seekTarget, validRanges, type AudioHost, type LibraryTrack } from '../src/player/player.svelte';
import { takesText } from '../src/create/EngineCard.svelte';
import { commitNumber } from '../src/create/DescriptorControls.svelte';
import { engineLocks, profileNote } from '../src/create/EngineControls.svelte';

const track = (id: string): LibraryTrack => ({ id, name: id.toUpperCase() });

/** A host that records the store's calls. */
function scriptedHost() {
  const calls: string[] = [];
  const host: AudioHost = {
    load: (id, autoplay) => calls.push(`load ${id} ${autoplay}`),
    play: () => calls.push('play'),
    pause: () => calls.push('pause'),
    seek: (s) => calls.push(`seek ${s}`),
    setVolume: (v) => calls.push(`volume ${v}`),
    setPlaybackRate: (r) => calls.push(`rate ${r}`),
    unload: async () => void calls.push('unload'),
  };
  return { host, calls };
}

function loaded(duration = 120, seekable = [{ startSec: 0, endSec: 90 }]) {
  const p = createPlayerStore();
  const h = scriptedHost();
  p.attachHost(h.host);
  p.updateTracks([track('a'), track('b'), track('c')]);
  p.select(track('b'));
  p.mediaObserved(duration, [], seekable);
  return { p, ...h };
}

describe('player store', () => {
  it('attach hands the host volume, rate and the active track', () => {
    const p = createPlayerStore();
    p.select(track('a'), false);
    p.setVolume(0);
    const h = scriptedHost();
    p.attachHost(h.host);
    expect(h.calls).toEqual(['volume 0', 'rate 1', 'load a false']);
  });

  it.each([[95, 90], [-3, 0], [45, 45], [Infinity, 0]])('a seek to %j lands on %j', (to, want) => {
    const { p, calls } = loaded();
    p.commitSeek(to);
    expect(calls.at(-1)).toBe(`seek ${want}`);
    expect([p.phase, p.displayTimeSec]).toEqual(['seeking', want]);
  });

  it('takes the strictly nearest boundary among several ranges', () => {
    expect(seekTarget(50, 100, [{ startSec: 0, endSec: 40 }, { startSec: 60, endSec: 100 }])).toBe(40);
    expect(seekTarget(51, 100, [{ startSec: 0, endSec: 40 }, { startSec: 60, endSec: 100 }])).toBe(60);
    expect(seekTarget(5, null, [])).toBe(5);
  });

  it('commitSeek does nothing while a seek runs or before a duration is known', () => {
    const { p, calls } = loaded();
    p.commitSeek(10);
    p.commitSeek(20);
    expect(calls.filter((c) => c.startsWith('seek'))).toEqual(['seek 10']);
    p.mediaSeeked(10, false);
    expect([p.phase, p.playIntent, p.previewTimeSec]).toEqual(['playing', true, null]);
    const fresh = createPlayerStore();
    const h = scriptedHost();
    fresh.attachHost(h.host);
    fresh.select(track('x'));
    fresh.commitSeek(3);
    expect(h.calls.some((c) => c.startsWith('seek'))).toBe(false);
  });

  it('volume, mute and rate clamps', () => {
    const { p, calls } = loaded();
    p.setVolume(0.4);
    p.setVolume(0);
    expect(p.muted).toBe(true);
    p.toggleMuted();
    expect([p.muted, p.volume]).toEqual([false, 0.4]);
    p.setVolume(1.7);
    expect(p.volume).toBe(1);
    p.toggleMuted();
    expect(calls.at(-1)).toBe('volume 0');
    expect(p.volume).toBe(1);
    for (const [rate, want] of [[3, 2], [0.1, 0.5], [NaN, 1], ['x', 1]] as const) {
      p.setPlaybackRate(rate as number);
      expect(p.playbackRate).toBe(want);
    }
    expect(clamp(NaN, 2, 5)).toBe(2);
  });

  it('cleans ranges against the duration', () => {
    expect(validRanges([{ startSec: -1, endSec: 5 }, { startSec: 3, endSec: NaN }, { startSec: 8, endSec: 200 }, { startSec: 9, endSec: 9 }], 100))
      .toEqual([{ startSec: 0, endSec: 5 }, { startSec: 8, endSec: 100 }]);
  });

  it('phase transitions', () => {
    const { p } = loaded();
    expect(p.phase).toBe('ready');
    p.mediaPlaying();
    expect(p.phase).toBe('playing');
    p.mediaWaiting();
    expect(p.phase).toBe('waiting');
    p.mediaPlaying();
    p.mediaTime(500);
    expect(p.currentTimeSec).toBe(120);
    p.mediaEnded();
    p.mediaPaused();
    expect([p.phase, p.playIntent, p.currentTimeSec]).toEqual(['ended', false, 120]);
    p.mediaError('Audio could not be played');
    expect([p.phase, p.error]).toEqual(['error', 'Audio could not be played']);
    p.play();
    expect(p.error).toBeNull();
    p.mediaLoadStart();
    expect([p.phase, p.durationSec, p.currentTimeSec]).toEqual(['loading', null, 0]);
    p.mediaObserved(-1, [], []);
    expect(p.phase).toBe('loading');
  });

  it('a seek from the end plays from there; playing ends it even without "seeked"', () => {
    const { p, calls } = loaded(12, [{ startSec: 0, endSec: 12 }]);
    p.mediaPlaying();
    p.mediaEnded();
    calls.length = 0;
    p.commitSeek(4.8);
    expect(calls).toEqual(['seek 4.8', 'play']);
    expect([p.phase, p.playIntent, p.displayTimeSec]).toEqual(['seeking', true, 4.8]);
    p.mediaPlaying();
    expect([p.phase, p.displayTimeSec, p.previewTimeSec]).toEqual(['playing', 4.8, null]);
    p.mediaTime(5);
    expect(p.displayTimeSec).toBe(5);
    // A seek that is not from the end leaves play to the user.
    p.pause();
    p.mediaPaused();
    calls.length = 0;
    p.commitSeek(2);
    expect(calls).toEqual(['seek 2']);
    p.mediaSeeked(2, true);
    expect([p.phase, p.playIntent]).toEqual(['paused', false]);
  });

  it('a wait ends when the position moves on, even with no "playing" after it', () => {
    const { p } = loaded();
    p.mediaPlaying();
    p.mediaTime(3);
    p.mediaWaiting();
    p.mediaTime(3);
    expect(p.phase).toBe('waiting');
    p.mediaTime(3.25);
    expect([p.phase, p.currentTimeSec]).toEqual(['playing', 3.25]);
    p.mediaPaused();
    p.mediaTime(4);
    expect(p.phase).toBe('paused');
  });

  it('neighbours: next on the last and previous without a track do nothing', () => {
    const { p, calls } = loaded();
    expect([p.previousTrack?.id, p.nextTrack?.id]).toEqual(['a', 'c']);
    p.next();
    p.next();
    expect(p.activeId).toBe('c');
    expect(calls.filter((c) => c.startsWith('load'))).toEqual(['load b true', 'load c true']);
    const empty = createPlayerStore();
    empty.previous();
    expect(empty.activeId).toBeNull();
  });

  it('toggle: another track selects, the active one pauses and plays', () => {
    const { p, calls } = loaded();
    p.toggle(track('b'));
    p.toggle(track('b'));
    p.toggle(track('a'));
    expect(calls.slice(-3)).toEqual(['pause', 'play', 'load a true']);
  });

  it('unloadIfActive only for the active track; media events without a track are ignored', async () => {
    const { p, calls } = loaded();
    await p.unloadIfActive('a');
    expect(p.activeId).toBe('b');
    await p.unloadIfActive('b');
    expect([p.activeId, p.phase, p.playIntent, calls.at(-1)]).toEqual([null, 'idle', false, 'unload']);
    p.mediaPlaying();
    expect(p.phase).toBe('idle');
  });

  it('updateTracks takes the active track\'s new version', () => {
    const { p } = loaded();
    p.updateTracks([{ ...track('b'), name: 'renamed' }]);
    expect(p.track?.name).toBe('renamed');
  });
});

describe('audio host helpers', () => {
  it.each([
    ['vorel-track://t1?load=3', { id: 't1', load: '3' }],
    ['http://vorel-track.localhost/t1?load=3', { id: 't1', load: '3' }],
    ['https://vorel-track.localhost/t1/?load=4', { id: 't1', load: '4' }],
    ['http://127.0.0.1:8000/secret/vorel-track/t1?load=5', { id: 't1', load: '5' }],
    ['http://127.0.0.1:8000/secret/vorel-track/t1?life=0123456789abcdef&load=6', { id: 't1', load: '6' }],
    ['http://example.com/t1?load=5', null],
    ['not a url', null],
  ])('%s names %j', (src, want) => expect(sourceTrackId(src)).toEqual(want));

  it.each([
    [47.2, 180, true], [179.5, 180, false], [180, 180, false], [0, 180, true], [11.2, 12, false], [NaN, 180, false], [5, NaN, false],
  ])('"ended" at %d s of %d s is a body cut short: %j', (t, d, want) => {
    expect(endedEarly(t, d)).toBe(want);
  });

  it('events of an earlier load are not current', () => {
    expect(isCurrentSource('http://127.0.0.1:1/s/vorel-track/t1?load=2', 't1', 2)).toBe(true);
    expect(isCurrentSource('http://127.0.0.1:1/s/vorel-track/t1?load=1', 't1', 2)).toBe(false);
    expect(isCurrentSource('vorel-track://t2?load=2', 't1', 2)).toBe(false);
    expect(isCurrentSource('', 't1', 2)).toBe(false);
  });

  it('keys act only outside fields, buttons, links and sliders', () => {
    const el = (hit: boolean, editable = false) => ({ isContentEditable: editable, closest: () => (hit ? {} : null) }) as unknown as EventTarget;
    expect(playerKeyTarget(el(false))).toBe(true);
    expect(playerKeyTarget(el(true))).toBe(false);
    expect(playerKeyTarget(el(false, true))).toBe(false);
    expect(playerKeyTarget(null)).toBe(true);
  });
});

describe('analysis cache', () => {
  function cache() {
    const calls: string[] = [];
    const pending = new Map<string, (v: unknown) => void>();
    const store = createWaveformAnalysisStore((id) => {
      calls.push(id);
      return new Promise((r) => pending.set(id, r as never));
    });
    return { store, calls, answer: (id: string, v: unknown) => pending.get(id)!(v) };
  }
  const analysis = (id: string) => ({ source: { durationSec: 1, sampleRateHz: 48000, frames: 48000 }, id });

  it('keeps eight; a ninth evicts the least recently used; a cached track needs no call', async () => {
    const c = cache();
    for (let i = 0; i < CACHE_LIMIT + 1; i++) {
      const s = c.store.select(`t${i}`);
      c.answer(`t${i}`, { ok: true, data: analysis(`t${i}`) });
      await s;
    }
    expect(c.store.state).toMatchObject({ phase: 'ready', trackId: 't8' });
    await c.store.select('t5');
    expect(c.calls).toHaveLength(9);
    const again = c.store.select('t0');
    expect(c.calls).toHaveLength(10);
    c.answer('t0', { ok: true, data: analysis('t0') });
    await again;
  });

  it('a late answer of an earlier track is dropped; failures read as errors', async () => {
    const c = cache();
    const a = c.store.select('a');
    const b = c.store.select('b');
    c.answer('b', { ok: false, error: 'no analysis' });
    await b;
    c.answer('a', { ok: true, data: analysis('a') });
    await a;
    expect(c.store.state).toEqual({ phase: 'error', trackId: 'b', error: 'no analysis' });
    await c.store.select(null);
    expect(c.store.state).toEqual({ phase: 'idle' });
  });
});

describe('texts', () => {
  it.each([[null, '–:––'], [NaN, '–:––'], [-1, '–:––'], [5, '0:05'], [59.9, '0:59'], [754, '12:34'], [3600, '60:00']])('formatTime(%j) = %s', (v, want) =>
    expect(formatTime(v as number)).toBe(want));

  it('formatAudio', () => {
    expect(formatAudio('wav', { sampleRateHz: 44100, channels: 2, bitsPerSample: 16, codec: 'pcm' })).toBe('WAV · 44.1 kHz · stereo · 16-bit PCM');
    expect(formatAudio('wav', { sampleRateHz: 48000, channels: 1, bitsPerSample: 32, codec: 'ieee-float' })).toBe('WAV · 48 kHz · mono · 32-bit float');
    expect(formatAudio('wav', { sampleRateHz: 48000, channels: 6, bitsPerSample: 24, codec: 'pcm' })).toBe('WAV · 48 kHz · 6 ch · 24-bit PCM');
    expect(formatAudio('flac', null)).toBe('FLAC');
  });

  it.each([[1.5 * 1073741824, '1.5 GB on disk'], [500 * 1048576, '500 MB on disk'], [0, 'size unknown'], [-5, 'size unknown']])('size %j reads %s', (b, want) =>
    expect(formatInstallSize(b)).toBe(want));

  it('engine card takes line', () => {
    expect(takesText({ lyrics: true, styles: false, duration: { minSec: 1, maxSec: 60 } })).toBe('Takes: lyrics, no styles, 1 to 60 s');
    expect(takesText({ lyrics: false, styles: true, duration: null })).toBe('Takes: instrumental only, styles');
  });

  it('descriptor number entries', () => {
    const int = { id: 'n', kind: 'integer' as const, label: 'N', min: 1, max: 5, default: 2 };
    expect([commitNumber(int, 'abc'), commitNumber(int, '7.6'), commitNumber(int, '2.4'), commitNumber(int, '')]).toEqual([2, 5, 2, 2]);
    expect(commitNumber({ ...int, kind: 'number' }, '2.4')).toBe(2.4);
  });

  it('engine control locks and profile notes', () => {
    const r = (d: number, min: number, max: number) => ({ default: d, min, max });
    const expert = { id: 'turbo-expert', name: 'x', kind: 'expert', synthModel: 'm', steps: r(8, 1, 20), guidance: r(1, 1, 1), shift: 3, solver: 'euler' };
    expect(engineLocks(expert, false)).toEqual({ expert: false, steps: false, guidance: true });
    expect(engineLocks({ ...expert, steps: r(50, 50, 50) }, false).steps).toBe(true);
    expect(engineLocks({ ...expert, kind: 'validated', guidance: r(1, 1, 3) }, false)).toEqual({ expert: true, steps: true, guidance: false });
    expect(profileNote({ ...expert, kind: 'validated', steps: r(8, 8, 8) })).toBe('Validated recipe: turbo at 8 steps with guidance 1.');
    expect(profileNote(expert)).toBe('Expert experiment: turbo steps from 1 to 20, with advanced shift and solver controls. More steps are not a different quality model.');
    expect(profileNote({ ...expert, id: 'sft-experiment', steps: r(50, 50, 50), guidance: r(1, 1, 7) }))
      .toBe('SFT experiment: 50 fixed steps with guidance from 1 to 7. This is an experimental installed model, not a quality tier.');
  });
});
