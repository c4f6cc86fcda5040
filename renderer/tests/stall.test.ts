import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOCK_FRAME_MS, ElementAudioHost, nextShownChange } from '../src/player/host';
import { createPlayerStore, type LibraryTrack } from '../src/player/player.svelte';
import { NUDGE_AFTER_MS, RELOAD_AFTER_MS, StallWatch } from '../src/player/stall';

const STEP_MS = 50;
const timeRanges = (list: [number, number][]) => ({
  length: list.length, start: (i: number) => list[i][0], end: (i: number) => list[i][1],
});

/**
 * A media element on the fake clock: it loads in 100 ms, plays in real-time
 * steps, and its loader can be stopped (`stuck`), as WebKitGTK's stops after
 * a seek now and then: the time then stands while `paused` stays false.
 */
class FakeAudio extends EventTarget {
  src = '';
  currentSrc = '';
  preload = '';
  paused = true;
  ended = false;
  seeking = false;
  duration = NaN;
  readyState = 0;
  error: MediaError | null = null;
  volume = 1;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  preservesPitch = true;
  /** The loader has stopped: the time does not move. */
  stuck = false;
  /** This many next seeks stop the loader; with freeOnSeek, a seek after them starts it again. */
  stickSeeks = 0;
  freeOnSeek = false;
  /** How long a load takes to its metadata. */
  metadataMs = 100;
  /** Where the body of the first, second ... load runs out short of the length (a transfer cut short). */
  cuts: number[] = [];
  /** Where every body runs out: a file whose header states more audio than it holds. */
  bodySec = Infinity;
  /**
   * Where the transfer of the first, second ... load is lost (a network
   * error), as a time it reaches while playing, or 'load' for one lost
   * before its metadata came. The element then forgets its time, as
   * WebKitGTK's does.
   */
  lost: (number | 'load')[] = [];
  /** Steps between "timeupdate" events (WebKitGTK sends one each 250 ms); Infinity: none. */
  timeupdateSteps = 1;
  /** The time runs on between steps too, as a real element's clock does. */
  smooth = false;
  readonly loads: string[] = [];
  readonly seeks: number[] = [];
  /** Where each step of sounding playback started. */
  readonly sounded: number[] = [];
  private t = 0;
  private steps = 0;
  private steppedAt = 0;

  constructor(readonly lengthSec: number) {
    super();
    setInterval(() => this.step(), STEP_MS);
  }
  /** Fails the current load with a media error of `code`. */
  fail(code: number) {
    this.error = { code, message: `error ${code}` } as MediaError;
    this.t = 0;
    this.fire('error');
  }
  get buffered() { return timeRanges(this.readyState ? [[0, this.lengthSec]] : []); }
  get seekable() { return timeRanges(this.readyState ? [[0, this.lengthSec]] : []); }
  get currentTime() {
    if (!this.smooth || !this.running) return this.t;
    return Math.min(this.end, this.t + ((performance.now() - this.steppedAt) / 1000) * this.playbackRate);
  }
  set currentTime(v: number) {
    this.seeks.push(v);
    this.t = v;
    this.steppedAt = performance.now();
    this.ended = false;
    // A failed element takes the time but never seeks (WebKitGTK's does not).
    if (this.readyState < 1 || this.error) return;
    this.seeking = true;
    if (this.stickSeeks > 0) [this.stuck, this.stickSeeks] = [true, this.stickSeeks - 1];
    else if (this.freeOnSeek) this.stuck = false;
    this.fire('seeking');
    setTimeout(() => {
      this.seeking = false;
      this.fire('seeked');
    }, 10);
  }
  private fire(name: string) { this.dispatchEvent(new Event(name)); }
  load() {
    this.paused = true;
    this.ended = false;
    this.stuck = false;
    this.t = 0;
    this.readyState = 0;
    this.duration = NaN;
    this.error = null;
    this.currentSrc = this.src;
    if (!this.src) return;
    this.loads.push(this.src);
    const src = this.src;
    setTimeout(() => this.fire('loadstart'), 0);
    if (this.metadataMs === Infinity) return;
    setTimeout(() => {
      if (this.currentSrc !== src) return;
      if (this.lostNow === 'load') return this.fail(2);
      this.duration = this.lengthSec;
      this.readyState = 4;
      for (const n of ['durationchange', 'loadedmetadata', 'canplay']) this.fire(n);
      if (!this.paused) this.fire('playing');
    }, this.metadataMs);
  }
  play() {
    if (this.paused) {
      this.paused = false;
      if (this.readyState >= 3) setTimeout(() => this.fire('playing'), 0);
    }
    return Promise.resolve();
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    setTimeout(() => this.fire('pause'), 0);
  }
  removeAttribute(name: string) { if (name === 'src') this.src = ''; }
  private get lostNow() { return this.lost[this.loads.length - 1]; }
  private get end() { return Math.min(this.lengthSec, this.bodySec, this.cuts[this.loads.length - 1] ?? Infinity); }
  private get running() { return !this.paused && !this.ended && !this.seeking && !this.stuck && !this.error && this.readyState >= 3; }
  private step() {
    this.steppedAt = performance.now();
    if (!this.running) return;
    this.sounded.push(this.t);
    this.t = Math.min(this.end, this.t + (STEP_MS / 1000) * this.playbackRate);
    // Played up to where the transfer was lost.
    const lost = this.lostNow;
    if (typeof lost === 'number' && this.t >= lost) {
      this.t = lost;
      this.fire('timeupdate');
      return this.fail(2);
    }
    if (++this.steps % this.timeupdateSteps === 0) this.fire('timeupdate');
    if (this.t >= this.end) {
      this.ended = true;
      this.paused = true;
      this.fire('pause');
      this.fire('ended');
    }
  }
}

const track: LibraryTrack = { id: 'tone', name: 'Tone' };

function playing(lengthSec = 20) {
  const audio = new FakeAudio(lengthSec);
  const store = createPlayerStore();
  const host = new ElementAudioHost(store, () => {}, audio as unknown as HTMLAudioElement);
  store.updateTracks([track]);
  store.select(track, true);
  return { audio, store, host };
}
// The phase each 50 ms while the clock runs on.
function run(store: ReturnType<typeof createPlayerStore>, ms: number) {
  const seen: { phase: string; sec: number }[] = [];
  for (let t = 0; t < ms; t += STEP_MS) {
    vi.advanceTimersByTime(STEP_MS);
    seen.push({ phase: store.phase, sec: store.currentTimeSec });
  }
  return seen;
}

// Fake timers with display frames every 16 ms, for the tests of one describe.
function fakeClockAndFrames() {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
    vi.stubGlobal('window', new EventTarget());
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => setTimeout(f, 16));
    vi.stubGlobal('cancelAnimationFrame', (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
}

describe('source addresses', () => {
  fakeClockAndFrames();

  it('a host made again, as a page loaded again makes it, asks its loads under a mark of its own', () => {
    const lives = [playing(), playing()];
    for (const { store } of lives) run(store, 200);
    const asked = lives.map(({ audio }) => new URL(audio.loads[0]).searchParams);
    expect(asked.map((q) => q.get('load'))).toEqual([asked[0].get('load'), asked[0].get('load')]);
    expect(asked[0].get('life')).toMatch(/^[0-9a-f]{16}$/);
    expect(asked[1].get('life')).toMatch(/^[0-9a-f]{16}$/);
    expect(asked[0].get('life')).not.toBe(asked[1].get('life'));
    for (const { host } of lives) host.destroy();
  });
});

describe('playhead watch', () => {
  fakeClockAndFrames();

  it('a loader stuck after a seek: a nudge, then a reload that goes on from there to the end', () => {
    const { audio, store, host } = playing();
    run(store, 3200);
    expect([store.phase, store.currentTimeSec >= 3]).toEqual(['playing', true]);
    audio.stickSeeks = 2;
    store.commitSeek(12);
    run(store, 200);
    const firstLoad = host.loadNumber;
    expect([audio.stuck, store.phase, store.currentTimeSec]).toEqual([true, 'playing', 12]);

    // Not Buffering before the wait is long; the nudge re-seeks where it stands.
    const quiet = run(store, NUDGE_AFTER_MS - 200);
    expect(quiet.every((s) => s.phase === 'playing')).toBe(true);
    run(store, 400);
    expect(audio.seeks.slice(-2)).toEqual([12, 12]);
    expect([store.phase, audio.loads.length]).toEqual(['waiting', 1]);

    // The nudge did not free it: the source loads again under a new number,
    // Buffering at 12 s until the time moves on from there, to the end.
    const after = run(store, RELOAD_AFTER_MS + 9000);
    expect(audio.loads.length).toBe(2);
    expect(host.loadNumber).toBe(firstLoad + 1);
    expect(audio.loads[0]).toMatch(/^vorel-track:\/\/tone\?life=[0-9a-f]{16}&load=\d+$/);
    expect(audio.loads[1]).toBe(audio.loads[0].replace(/load=\d+$/, `load=${firstLoad + 1}`));
    const resumed = after.findIndex((s) => s.phase !== 'waiting');
    expect(resumed).toBeGreaterThan(RELOAD_AFTER_MS / STEP_MS - 6);
    expect(after.slice(0, resumed).every((s) => s.sec === 12)).toBe(true);
    expect(after.slice(resumed).every((s) => s.sec > 12 && s.phase !== 'waiting')).toBe(true);
    expect([store.phase, store.currentTimeSec, store.playIntent]).toEqual(['ended', 20, false]);
    // Nothing of the track before 12 s sounded once the seek was made.
    const fromSeek = audio.sounded.findIndex((s) => s >= 12);
    expect(Math.min(...audio.sounded.slice(fromSeek))).toBeGreaterThanOrEqual(12);
    expect(audio.loads.length).toBe(2);
    host.destroy();
  });

  it('a nudge that frees the element is enough: no reload', () => {
    const { audio, store, host } = playing(8);
    run(store, 1000);
    audio.stuck = true;
    audio.freeOnSeek = true;
    run(store, NUDGE_AFTER_MS + 300);
    expect(audio.seeks.length).toBe(1);
    run(store, 8000);
    expect([store.phase, store.currentTimeSec, audio.loads.length]).toEqual(['ended', 8, 1]);
    host.destroy();
  });

  it('a reload whose seek sticks again is nudged and reloaded again', () => {
    const { audio, store, host } = playing(10);
    run(store, 2000);
    const at = audio.currentTime;
    audio.stuck = true;
    // The nudge, the reload's seek and the second nudge stick.
    audio.stickSeeks = 3;
    run(store, NUDGE_AFTER_MS + RELOAD_AFTER_MS + 300);
    expect(audio.loads.length).toBe(2);
    run(store, NUDGE_AFTER_MS + RELOAD_AFTER_MS + 300);
    expect(audio.loads.length).toBe(3);
    expect(audio.seeks).toEqual([at, at, at, at]);
    run(store, 12000);
    expect([store.phase, store.currentTimeSec]).toEqual(['ended', 10]);
    host.destroy();
  });

  it.each([
    ['paused by the user', (p: ReturnType<typeof playing>) => p.store.pause()],
    ['at the end', (p: ReturnType<typeof playing>) => { run(p.store, 3000); }],
    ['loading its first metadata', (p: ReturnType<typeof playing>) => {
      p.audio.metadataMs = Infinity;
      p.store.select(track, true);
    }],
  ])('no nudge or reload while %s', (_what, make) => {
    const p = playing(2);
    run(p.store, 500);
    make(p);
    p.audio.stuck = true;
    const seeks = p.audio.seeks.length;
    const loads = p.audio.loads.length;
    run(p.store, 4 * (NUDGE_AFTER_MS + RELOAD_AFTER_MS));
    expect([p.audio.seeks.length, p.audio.loads.length]).toEqual([seeks, loads]);
    expect(p.store.phase).not.toBe('waiting');
    p.host.destroy();
  });

  it('a user pause while the reload loads holds; play then goes on from where it stood', () => {
    const { audio, store, host } = playing(10);
    run(store, 2000);
    const at = audio.currentTime;
    audio.stuck = true;
    audio.metadataMs = 2000;
    run(store, NUDGE_AFTER_MS + RELOAD_AFTER_MS + 300);
    expect([audio.loads.length, store.phase]).toEqual([2, 'waiting']);
    store.pause();
    expect(store.phase).toBe('paused');
    run(store, 3000);
    expect([audio.paused, audio.currentTime, store.phase, store.playIntent]).toEqual([true, at, 'paused', false]);
    store.play();
    run(store, 9000);
    expect([store.phase, store.currentTimeSec, audio.loads.length]).toEqual(['ended', 10, 2]);
    expect(audio.sounded.filter((s) => s < at).length).toBe(audio.sounded.findIndex((s) => s >= at));
    host.destroy();
  });
});

describe('early ends', () => {
  fakeClockAndFrames();

  it('a transfer cut short goes on from where it stopped, once per place, to the end', () => {
    const { audio, store, host } = playing(20);
    audio.cuts = [6, 13];
    run(store, 25000);
    expect([store.phase, store.currentTimeSec, audio.loads.length]).toEqual(['ended', 20, 3]);
    expect(audio.seeks).toEqual([6, 13]);
    host.destroy();
  });

  it('a file that holds less than its header says ends where its audio ends, after one reload', () => {
    const { audio, store, host } = playing(20);
    audio.bodySec = 12;
    const seen = run(store, 60000);
    expect([store.phase, store.playIntent, audio.loads.length]).toEqual(['ended', false, 2]);
    // Buffering only while the one reload went back to 12 s.
    expect(seen.filter((s) => s.phase === 'waiting').length).toBeLessThan(20);
    expect(audio.paused).toBe(true);

    // A seek from the end plays from there up to 12 s: that end is worth one
    // more load, and then the track has ended again.
    store.commitSeek(5);
    run(store, 60000);
    expect([store.phase, audio.loads.length]).toEqual(['ended', 3]);
    expect(audio.sounded.some((s) => s >= 5 && s < 11)).toBe(true);

    // The player goes on to another track.
    const next: LibraryTrack = { id: 'next', name: 'Next' };
    audio.bodySec = Infinity;
    store.updateTracks([track, next]);
    store.next();
    run(store, 2000);
    expect([store.activeId, store.phase]).toEqual(['next', 'playing']);
    host.destroy();
  });
});

describe('lost transfers', () => {
  fakeClockAndFrames();
  const NETWORK_ERROR = 'Audio could not be played (media error 2)';

  it('a transfer lost while playing goes on from where it stood, once per place, to the end', () => {
    const { audio, store, host } = playing(20);
    audio.lost = [6, 13];
    const seen = run(store, 25000);
    expect([store.phase, store.currentTimeSec, store.error, audio.loads.length]).toEqual(['ended', 20, null, 3]);
    expect(audio.seeks).toEqual([6, 13]);
    // The bar never went back to the start, nor said the track failed.
    const started = seen.findIndex((s) => s.sec > 0);
    expect(seen.slice(started).every((s, i, all) => s.sec > 0 && (i === 0 || s.sec >= all[i - 1].sec))).toBe(true);
    expect(seen.some((s) => s.phase === 'error')).toBe(false);
    host.destroy();
  });

  it('lost again at the same place before playing on: the error, Play offered, and Play goes on from there', () => {
    const { audio, store, host } = playing(20);
    audio.lost = [6, 'load'];
    run(store, 8000);
    expect([store.phase, store.error, store.playIntent, audio.loads.length]).toEqual(['error', NETWORK_ERROR, false, 2]);
    // The bar keeps where it stood; nothing loads again by itself.
    run(store, 10000);
    expect([store.currentTimeSec, audio.loads.length]).toEqual([6, 2]);
    // A seek moves where it stands, and the error stays said.
    store.commitSeek(9);
    run(store, 1000);
    expect([store.phase, store.currentTimeSec, store.error, audio.loads.length]).toEqual(['paused', 9, NETWORK_ERROR, 2]);
    store.play();
    run(store, 16000);
    expect([store.phase, store.currentTimeSec, store.error, audio.loads.length]).toEqual(['ended', 20, null, 3]);
    expect(audio.seeks.slice(-1)).toEqual([9]);
    expect(Math.min(...audio.sounded.slice(audio.sounded.indexOf(9)))).toBe(9);
    host.destroy();
  });

  it.each([
    ['a decode error while playing', 3, true],
    ['a source that cannot play', 4, true],
    ['a lost transfer while paused', 2, false],
  ])('%s shows at once, and Play goes on from where it stood', (_what, code, wanted) => {
    const { audio, store, host } = playing(20);
    run(store, 4000);
    if (!wanted) {
      store.pause();
      run(store, 200);
    }
    const at = store.currentTimeSec;
    audio.fail(code);
    run(store, 3000);
    expect([store.phase, store.error, store.playIntent, store.currentTimeSec, audio.loads.length])
      .toEqual(['error', `Audio could not be played (media error ${code})`, false, at, 1]);
    store.play();
    run(store, 20000);
    expect([store.phase, store.currentTimeSec, audio.loads.length, audio.seeks.at(-1)]).toEqual(['ended', 20, 2, at]);
    host.destroy();
  });
});

describe('the clock', () => {
  fakeClockAndFrames();

  // What the bar shows of a time: its second, and with a rail, its device pixel.
  const shown = (sec: number, step: number | null) => `${Math.floor(sec)}:${step ? Math.round(sec / step) : ''}`;

  it.each([
    // what, length (s), seconds a pixel, rate
    ['a 3-minute take on a 440-pixel rail', 180, 180 / 440, 1],
    ['the waveform switched off', 180, null, 1],
    ['at twice the speed', 180, 180 / 440, 2],
    ['a 20-second take, a pixel each 45 ms', 20, 20 / 440, 1],
    // Its pixels pass faster than the frames: one report a frame, never a frame behind.
    ['a 4-second take, 9 ms a pixel', 4, 4 / 440, 1],
  ])('%s: a report each time the bar shows another time, none between, at most one a frame, each in time', (_what, length, step, rate) => {
    let parsed = 0;
    vi.stubGlobal('URL', class extends URL {
      constructor(...args: ConstructorParameters<typeof URL>) {
        super(...args);
        parsed++;
      }
    });
    const { audio, store, host } = playing(length);
    audio.smooth = true;
    audio.timeupdateSteps = Infinity;
    store.setViewStep(step);
    store.setPlaybackRate(rate);
    run(store, 1000);
    const reports: string[] = [];
    const at: number[] = [];
    const report = store.mediaTime.bind(store);
    store.mediaTime = (sec: number) => {
      reports.push(shown(sec, step));
      at.push(performance.now());
      report(sec);
    };
    // Sampled every 5 ms for 8 s (a short take 3 s), with a seek midway.
    const spanMs = Math.min(8000, (length - 1) * 1000);
    const frameSec = (CLOCK_FRAME_MS / 1000) * rate;
    const faster = step != null && step < frameSec;
    let stale = 0;
    let longest = 0;
    let furthest = 0;
    for (let ms = 0; ms < spanMs; ms += 5) {
      if (ms === 2000) store.commitSeek(length / 4);
      vi.advanceTimersByTime(5);
      if (store.phase !== 'playing') continue;
      const behind = shown(audio.currentTime, step) !== shown(store.currentTimeSec, step);
      stale = behind ? stale + 1 : 0;
      longest = Math.max(longest, stale);
      furthest = Math.max(furthest, audio.currentTime - store.currentTimeSec);
    }
    expect(store.phase).toBe('playing');
    expect(reports.length).toBeGreaterThan(5);
    expect(reports.filter((r, i) => i > 0 && r === reports[i - 1])).toEqual([]);
    expect(at.filter((t, i) => i > 0 && t - at[i - 1] < CLOCK_FRAME_MS)).toEqual([]);
    // Each change shown within 10 ms; or, faster than the frames, never a frame and a sample behind.
    if (faster) expect(furthest).toBeLessThanOrEqual(frameSec + (5 / 1000) * rate);
    else expect(longest).toBeLessThanOrEqual(2);
    // One load, its source read once.
    expect([audio.loads.length, parsed]).toEqual([1, 1]);
    host.destroy();
  });

  it.each([
    [0.1, null, 1],
    [0.1, 0.5, 0.25],
    [0.3, 0.5, 0.75],
    [59.9, 0.5, 60],
    [2.75, 0.5, 3],
    [1.2, 0.04, 1.22],
  ])('the next change after %d s with %j s a pixel is at %d s', (t, step, want) => {
    expect(nextShownChange(t, step)).toBeCloseTo(want, 9);
  });
});

describe('stall watch', () => {
  it('slow but steady movement is not a stall; standing time nudges once, then reloads', () => {
    const w = new StallWatch();
    w.reset(0);
    const actions: string[] = [];
    // Half speed in 250 ms samples for 5 s: moving.
    for (let ms = 0; ms <= 5000; ms += 250) actions.push(String(w.sample(ms, ms / 2000)));
    expect(actions.every((a) => a === 'null')).toBe(true);
    const at = (ms: number) => w.sample(5000 + ms, 2.5 + 0.01);
    expect([at(1400), at(1500), at(1750), at(3400), at(3500), at(3750)]).toEqual([null, 'nudge', null, null, 'reload', null]);
  });
});
