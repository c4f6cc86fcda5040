// The audio host: owns the page's one audio element, turns the player
// store's wishes into element calls, feeds element events of the current
// load back into the store, reports the browser's media facts to the Core
// and handles the player's keys. The load number guards against overlapping
// loads: events, play refusals and seeks of an earlier load are dropped.
// While the user wants playback, a playhead watch recovers an element whose
// time stopped moving: a nudge, then a reload of the source (a new load
// number) that goes on from the same time; the bar says Buffering meanwhile.
// An "ended" well before the length is a body cut short and reloads the same
// way, once per place: the same early end again with nothing played since is
// where the file's audio ends, and the track has ended there. A network error
// while the user wants playback is a lost transfer and reloads once per place
// too; lost again there before playing on, it is the player's error, and Play
// then goes on from where it stood. The clock reports the time when what the
// bar shows of it changes (its second, a device pixel of the rail), not every
// frame. Page thread only; `destroy` undoes everything.
import { mediaUrl } from '../lib/media';
import type { AudioHost, PlayerStore, TimeRange } from './player.svelte';
import { StallWatch } from './stall';

export const SCHEME = 'vorel-track';
export const UNLOAD_WAIT_MS = 80;
/** How often the playhead watch samples the element's time. */
export const WATCH_TICK_MS = 250;
const HAVE_METADATA = 1;
const MEDIA_ERR_NETWORK = 2;

/** The track id a source URL names: the scheme's host, the localhost form's or the proxy form's first piece. */
export function sourceTrackId(src: string): { id: string; load: string | null } | null {
  let u: URL;
  try {
    u = new URL(src);
  } catch {
    return null;
  }
  const load = u.searchParams.get('load');
  const pieces = u.pathname.split('/').filter((p) => p !== '').map((p) => decodeURIComponent(p));
  if (u.protocol === `${SCHEME}:`) return { id: u.host !== '' ? decodeURIComponent(u.host) : (pieces[0] ?? ''), load };
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  if (u.hostname === `${SCHEME}.localhost`) return pieces.length ? { id: pieces[0], load } : null;
  // The loopback proxy form: <media>/vorel-track/<id>?life=<mark>&load=<n>.
  const at = pieces.lastIndexOf(SCHEME);
  return at >= 0 && at + 1 < pieces.length ? { id: pieces[at + 1], load } : null;
}

export function isCurrentSource(src: string, id: string | null, load: number): boolean {
  return !!src && namesLoad(sourceTrackId(src), id, load);
}
function namesLoad(named: ReturnType<typeof sourceTrackId>, id: string | null, load: number): boolean {
  return id != null && !!named && named.id === id && named.load === String(load);
}

const ranges = (t: TimeRanges): TimeRange[] => {
  const out: TimeRange[] = [];
  for (let i = 0; i < t.length; i++) out.push({ startSec: t.start(i), endSec: t.end(i) });
  return out;
};

/** The keys the player takes: not in fields, buttons, links or sliders. */
export function playerKeyTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return true;
  if (el.isContentEditable) return false;
  return !el.closest('button, input, textarea, select, a, [contenteditable=""], [contenteditable="true"], [role="button"], [role="slider"]');
}

/** How far before the length an "ended" tells a body cut short, in seconds. */
export const ENDED_EARLY_SEC = 1;

/** Whether an element that says "ended" at `timeSec` of `durationSec` stopped short of the track's end. */
export function endedEarly(timeSec: number, durationSec: number): boolean {
  return Number.isFinite(timeSec) && Number.isFinite(durationSec) && durationSec > 0 && timeSec < durationSec - ENDED_EARLY_SEC;
}

/** Two early ends (or lost transfers) closer than this are at the same place. */
export const SAME_END_SEC = 0.25;
/** Whether `t` is at the place `mark` of an early end or lost transfer. */
function samePlace(mark: number | null, t: number): boolean {
  return mark != null && Math.abs(t - mark) < SAME_END_SEC;
}

/**
 * The first time after `timeSec` at which the bar shows something else: the
 * next whole second of the clock or, with a rail of `stepSec` seconds a
 * device pixel, sooner the middle between two pixels (the drawing rounds to
 * the nearest one).
 */
export function nextShownChange(timeSec: number, stepSec: number | null): number {
  let next = Math.floor(timeSec) + 1;
  if (stepSec != null && Number.isFinite(stepSec) && stepSec > 0) next = Math.min(next, (Math.round(timeSec / stepSec) + 0.5) * stepSec);
  return next;
}
/** The clock reports this long past a change, so that the element's time has crossed it. */
const CLOCK_SLACK_MS = 2;
/** The clock reports at most once a display frame: on a short take the pixels pass faster. */
export const CLOCK_FRAME_MS = 16;

export type ObservationReporter = (trackId: string, observation: Record<string, unknown>) => void;

/**
 * A mark unique to one host's life, in each address it loads: the window's
 * media proxy outlives the page and keeps the first version of a file for
 * each address it was asked, while the load number of a page loaded again
 * (or a host made again) starts over, and so would meet the versions of the
 * last page's loads.
 */
export function newLife(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The address of load `load` of track `id` in a host's life `life`. */
export function trackSource(id: string, life: string, load: number): string {
  return mediaUrl(SCHEME, `${encodeURIComponent(id)}?life=${life}&load=${load}`);
}

export class ElementAudioHost implements AudioHost {
  readonly audio: HTMLAudioElement;
  private id: string | null = null;
  private readonly life = newLife();
  private load_ = 0;
  private ticking = false;
  private clock: ReturnType<typeof setTimeout> | null = null;
  // The element's time when the clock last planned; standing there, it waits a watch tick.
  private clockAt = NaN;
  // The last source seen and what it names: parsed once per load.
  private source: { src: string; named: ReturnType<typeof sourceTrackId> } = { src: '', named: null };
  private lastObservation: string | null = null;
  private detach: () => void;
  private readonly offs: (() => void)[] = [];
  private readonly stall = new StallWatch();
  private watchTimer: ReturnType<typeof setInterval> | null = null;
  // The watch's own seek is under way; its "seeked" is not the user's.
  private nudging = false;
  // Where a reload goes on from, until its seek there has landed.
  private resumeAt: number | null = null;
  // Where the last early end of this load's track stood, until the element
  // is seen playing elsewhere.
  private earlyEndAt: number | null = null;
  // Where the last lost transfer of this track stood, the same way.
  private lostAt: number | null = null;
  // The element's last time seen: a failed element has forgotten its own.
  private seenAt = 0;

  /** `audio` is the element to drive; a new one when not given. */
  constructor(private readonly store: PlayerStore, private readonly report: ObservationReporter,
              audio?: HTMLAudioElement) {
    const a = audio ?? document.createElement('audio');
    a.preload = 'auto';
    this.audio = a;
    this.keepPitch();
    const on = (name: string, fn: () => void) => {
      const h = () => {
        if (this.current()) fn();
      };
      a.addEventListener(name, h);
      this.offs.push(() => a.removeEventListener(name, h));
    };
    // A reload keeps what the bar shows: same track, same time.
    on('loadstart', () => this.resumeAt == null && store.mediaLoadStart());
    for (const n of ['durationchange', 'progress', 'canplay']) on(n, () => this.observe());
    on('loadedmetadata', () => {
      this.observe();
      // Played only once there, so that nothing of the track's start sounds.
      if (this.resumeAt != null) a.currentTime = this.resumeAt;
    });
    on('playing', () => {
      store.mediaPlaying();
      this.startClock();
      this.watch();
    });
    on('pause', () => {
      this.stopClock();
      if (this.resumeAt == null || !store.playIntent) store.mediaPaused();
    });
    on('waiting', () => store.mediaWaiting());
    on('stalled', () => store.mediaWaiting());
    on('seeked', () => {
      const resuming = this.resumeAt != null;
      // The watch's seeks leave the bar waiting until the time moves; a
      // seek of the user's that overlapped them ends as the user's.
      const own = (this.nudging || resuming) && store.phase !== 'seeking';
      this.nudging = false;
      this.resumeAt = null;
      if (resuming && store.playIntent) this.requestPlay();
      this.notePlace();
      this.seenAt = a.currentTime;
      if (own) store.mediaTime(a.currentTime);
      else store.mediaSeeked(a.currentTime, resuming ? !store.playIntent : a.paused);
      this.planClock();
    });
    on('timeupdate', () => this.time());
    on('ended', () => {
      this.stopClock();
      // A body cut short ends the element where its bytes ran out: that is
      // a failed transfer, and the track goes on from there on a new load.
      // Ending there again without having played on is a file that holds
      // less than its header says: the track ends there.
      const at = a.currentTime;
      const again = samePlace(this.earlyEndAt, at);
      if (endedEarly(at, a.duration) && this.id != null && !again) {
        this.earlyEndAt = at;
        this.reload();
      } else {
        this.earlyEndAt = null;
        this.nudging = false;
        this.resumeAt = null;
        this.unwatch();
        store.mediaEnded();
      }
    });
    on('error', () => {
      const code = a.error?.code;
      // A lost transfer goes on from where it stood on a new load; lost again
      // there before playing on, the Core or the way to it is gone.
      const at = this.standsAt();
      const again = samePlace(this.lostAt, at);
      if (code === MEDIA_ERR_NETWORK && store.playIntent && this.id != null && !again) {
        this.lostAt = at;
        this.reload();
        return;
      }
      this.stopClock();
      this.unwatch();
      this.nudging = false;
      this.resumeAt = null;
      this.seenAt = at;
      store.mediaTime(at);
      store.mediaError(code ? `Audio could not be played (media error ${code})` : 'Audio could not be played');
    });
    const key = (e: KeyboardEvent) => this.onKey(e);
    window.addEventListener('keydown', key);
    this.offs.push(() => window.removeEventListener('keydown', key));
    this.detach = store.attachHost(this);
  }

  /** The current load number (grows with every load and unload). */
  get loadNumber() {
    return this.load_;
  }

  destroy() {
    this.detach();
    for (const off of this.offs) off();
    this.id = null;
    this.load_++;
    this.stopClock();
    this.unwatch();
    this.audio.pause();
    this.audio.removeAttribute('src');
    this.audio.load();
  }

  private current() {
    const src = this.audio.currentSrc || this.audio.src;
    if (src !== this.source.src) this.source = { src, named: src ? sourceTrackId(src) : null };
    return namesLoad(this.source.named, this.id, this.load_);
  }

  private keepPitch() {
    // WebKitGTK may only know the prefixed property.
    const a = this.audio as unknown as Record<string, unknown>;
    if ('preservesPitch' in a) a.preservesPitch = true;
    else if ('webkitPreservesPitch' in a) a.webkitPreservesPitch = true;
  }

  private forget() {
    this.id = null;
    this.load_++;
    this.stopClock();
    this.unwatch();
    this.nudging = false;
    this.resumeAt = null;
    this.earlyEndAt = null;
    this.lostAt = null;
    this.seenAt = 0;
    this.audio.pause();
    this.lastObservation = null;
  }

  /** Where the track stands: where a reload goes on from, else the element's time (the last seen, once it has failed). */
  private standsAt(): number {
    if (this.resumeAt != null) return this.resumeAt;
    return this.audio.error ? this.seenAt : this.audio.currentTime;
  }

  /**
   * The element's time, to the store, and the clock's next report planned
   * from it; not while a reload has yet to go back to where it stood, nor
   * from an element that failed.
   */
  private time() {
    if (this.resumeAt != null || this.audio.error) return;
    this.notePlace();
    this.seenAt = this.audio.currentTime;
    this.store.mediaTime(this.seenAt);
    this.planClock();
  }
  // Seen away from the last early end or lost transfer: the element has
  // played (or been sent) elsewhere since, and a loss there again is worth
  // another load.
  private notePlace() {
    const t = this.audio.currentTime;
    if (this.earlyEndAt != null && !samePlace(this.earlyEndAt, t)) this.earlyEndAt = null;
    if (this.lostAt != null && !samePlace(this.lostAt, t)) this.lostAt = null;
  }

  load(id: string, autoplay: boolean) {
    this.forget();
    this.id = id;
    this.audio.src = trackSource(id, this.life, this.load_);
    this.audio.load();
    if (autoplay) this.requestPlay();
  }

  private requestPlay() {
    this.watch();
    const load = this.load_;
    this.audio.play().catch((e: unknown) => {
      if (load !== this.load_ || !this.current()) return;
      if (e instanceof DOMException && e.name === 'AbortError') return;
      // A failed element rejects its play request too; its error event says more.
      if (this.audio.error) return;
      const message = e instanceof Error && e.message ? e.message : 'Audio playback failed';
      this.store.mediaError(message);
    });
  }

  play() {
    if (this.id == null) return;
    // An element that failed keeps its error until it loads again: the new
    // load goes on from where the track stood.
    if (this.audio.error) this.reload();
    else this.requestPlay();
  }
  pause() {
    // A reloading element is paused already and says nothing more.
    if (this.resumeAt != null && this.audio.paused) this.store.mediaPaused();
    this.audio.pause();
  }
  seek(sec: number) {
    if (!this.current()) return;
    // A failed element seeks nowhere: the track stands there now, and Play goes on from it.
    if (this.audio.error) {
      this.seenAt = sec;
      this.store.mediaSeeked(sec, true);
      return;
    }
    // A reload without its metadata yet goes on from the new place instead.
    if (this.resumeAt != null && this.audio.readyState < HAVE_METADATA) this.resumeAt = sec;
    else this.audio.currentTime = sec;
  }
  setVolume(v: number) {
    this.audio.volume = v;
  }
  setPlaybackRate(rate: number) {
    this.keepPitch();
    this.audio.defaultPlaybackRate = rate;
    this.audio.playbackRate = rate;
    this.planClock();
  }

  async unload(): Promise<void> {
    this.forget();
    const a = this.audio;
    await new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        a.removeEventListener('emptied', done);
        resolve();
      };
      const timer = setTimeout(done, UNLOAD_WAIT_MS);
      a.addEventListener('emptied', done);
      a.removeAttribute('src');
      a.load();
    });
    await new Promise((r) => setTimeout(r, 0));
  }

  private observe() {
    const a = this.audio;
    const d = a.duration;
    if (!Number.isFinite(d) || d <= 0 || this.id == null) return;
    const seekable = ranges(a.seekable);
    this.store.mediaObserved(d, ranges(a.buffered), seekable);
    const last = seekable[seekable.length - 1];
    const observation: Record<string, unknown> = { durationSec: d, seekable: !!last };
    if (last) {
      observation.seekableStartSec = last.startSec;
      observation.seekableEndSec = last.endSec;
    }
    const text = JSON.stringify(observation);
    if (text === this.lastObservation) return;
    this.lastObservation = text;
    this.report(this.id, observation);
  }

  private watch() {
    if (this.watchTimer != null) return;
    this.stall.reset(performance.now());
    this.watchTimer = setInterval(() => this.checkPlayhead(), WATCH_TICK_MS);
  }
  private unwatch() {
    if (this.watchTimer != null) clearInterval(this.watchTimer);
    this.watchTimer = null;
  }

  private checkPlayhead() {
    const a = this.audio;
    if (this.id == null || !this.store.playIntent) {
      this.unwatch();
      return;
    }
    const now = performance.now();
    const atEnd = a.ended || (Number.isFinite(a.duration) && a.currentTime >= a.duration);
    // Watched: an element that should be playing (or going on after a
    // reload) and knows its media; a first load that takes its time is not stuck.
    const watched = !atEnd && !a.error && a.readyState >= HAVE_METADATA && (!a.paused || this.resumeAt != null);
    if (!watched) {
      this.stall.reset(now);
      return;
    }
    const action = this.stall.sample(now, a.currentTime);
    if (action === 'nudge') {
      this.store.mediaWaiting();
      this.nudging = true;
      a.currentTime = a.currentTime;
    } else if (action === 'reload') {
      this.reload();
    }
  }

  /** Loads the current track again under a new load number, going on from where it stood. */
  private reload() {
    const id = this.id;
    if (id == null) return;
    const at = this.standsAt();
    this.load_++;
    this.stopClock();
    this.nudging = false;
    this.resumeAt = Number.isFinite(at) && at > 0 ? at : 0;
    this.lastObservation = null;
    this.store.mediaWaiting();
    this.audio.src = trackSource(id, this.life, this.load_);
    this.audio.load();
  }

  // The clock runs from "playing" until "pause", "ended", a failure or a new load.
  private startClock() {
    this.ticking = true;
    this.clockAt = NaN;
    this.planClock();
  }
  private stopClock() {
    this.ticking = false;
    if (this.clock != null) clearTimeout(this.clock);
    this.clock = null;
  }
  /**
   * Plans the clock's next report for when the bar shows something else, at
   * the element's rate; while the time stands, a watch tick on.
   */
  private planClock() {
    if (this.clock != null) clearTimeout(this.clock);
    this.clock = null;
    const a = this.audio;
    if (!this.ticking || a.paused || a.ended || a.error || !this.current()) return;
    const t = a.currentTime;
    const rate = a.playbackRate > 0 ? a.playbackRate : 1;
    let ms = ((nextShownChange(t, this.store.viewStepSec) - t) / rate) * 1000 + CLOCK_SLACK_MS;
    if (t === this.clockAt) ms = Math.max(ms, WATCH_TICK_MS);
    this.clockAt = t;
    this.clock = setTimeout(() => {
      this.clock = null;
      this.time();
      if (this.clock == null) this.planClock();
    }, Math.max(CLOCK_FRAME_MS, ms));
  }

  private onKey(e: KeyboardEvent) {
    if (!this.store.track || e.defaultPrevented || e.repeat || e.ctrlKey || e.altKey || e.metaKey) return;
    if (!playerKeyTarget(e.target) || !playerKeyTarget(document.activeElement)) return;
    if (e.key === ' ') {
      e.preventDefault();
      if (this.store.playIntent) this.store.pause();
      else this.store.play();
    } else if (e.key === 'm' || e.key === 'M') {
      e.preventDefault();
      this.store.toggleMuted();
    }
  }
}
