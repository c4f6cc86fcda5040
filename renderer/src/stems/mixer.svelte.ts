// The stem mixer of one stem set: one hidden audio element per stem, played
// together with solo, mute and a gain per lane, kept in step with the first
// stem once per display frame. Page thread only. A mixer lives as long as its
// set panel; `destroy` releases every element's source and removes it.
import { laneAudible, type Lane, type StemSet } from './stems';

/** Drift from the first stem beyond which an element is moved back in step. */
export const DRIFT_SEC = 0.045;
/** Pressing play this close to the end starts again from the beginning. */
export const END_MARGIN_SEC = 0.05;
export const LOAD_ERROR = 'A stem could not be loaded.';
export const START_ERROR = 'Playback could not start.';

/** The part of an audio element the mixer uses. */
export interface MediaElementLike {
  volume: number;
  currentTime: number;
  readonly paused: boolean;
  /** True while a seek is under way (its time is the target, not where the audio is). */
  readonly seeking?: boolean;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface MixerDeps {
  /** A new element that preloads the address (in the page: hidden, in the document). */
  createElement(url: string, role: string): MediaElementLike;
  /** Takes an element out of the document after its source was released. */
  removeElement(el: MediaElementLike): void;
  /** The stem's media address. */
  url(trackId: string, setId: string, role: string): string;
  /** The main player: whether it plays, and pausing it. */
  mainPlaying(): boolean;
  pauseMain(): void;
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
}

const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);

export class StemMixer {
  playing = $state(false);
  position = $state(0);
  duration = $state(0);
  loading = $state(true);
  error = $state<string | null>(null);
  lanes = $state<Record<string, Lane>>({});

  private readonly elements: { role: string; el: MediaElementLike; off: () => void }[] = [];
  private readonly ready = new Set<MediaElementLike>();
  private frame: number | null = null;
  private destroyed = false;

  constructor(
    readonly trackId: string,
    readonly set: StemSet,
    private readonly deps: MixerDeps,
  ) {
    this.duration = set.stems[0]?.durationSec ?? 0;
    const lanes: Record<string, Lane> = {};
    for (const stem of set.stems) lanes[stem.role] = { muted: false, solo: false, gain: 1 };
    this.lanes = lanes;
    for (const stem of set.stems) {
      const el = deps.createElement(deps.url(trackId, set.id, stem.role), stem.role);
      const onReady = () => {
        if (this.destroyed || this.ready.has(el)) return;
        this.ready.add(el);
        if (this.ready.size === this.elements.length) this.loading = false;
      };
      const onError = () => {
        if (!this.destroyed) this.error = LOAD_ERROR;
      };
      const onEnded = () => {
        if (!this.destroyed) this.end();
      };
      el.addEventListener('canplaythrough', onReady);
      el.addEventListener('error', onError);
      el.addEventListener('ended', onEnded);
      const off = () => {
        el.removeEventListener('canplaythrough', onReady);
        el.removeEventListener('error', onError);
        el.removeEventListener('ended', onEnded);
      };
      this.elements.push({ role: stem.role, el, off });
    }
    if (this.elements.length === 0) this.loading = false;
  }

  /** The elements in the set's order (the first is the clock). */
  get media(): readonly MediaElementLike[] {
    return this.elements.map((e) => e.el);
  }

  private applyVolumes() {
    for (const { role, el } of this.elements) {
      const lane = this.lanes[role];
      el.volume = lane && laneAudible(this.lanes, role) ? clamp(lane.gain, 0, 1) : 0;
    }
  }

  async play(): Promise<void> {
    if (this.playing || this.destroyed || this.elements.length === 0) return;
    this.deps.pauseMain();
    this.applyVolumes();
    if (this.position >= this.duration - END_MARGIN_SEC) this.position = 0;
    // An element already within the drift allowance is left alone: setting its time starts a seek that
    // delays its start, and the sync loop leaves such small differences alone anyway.
    for (const { el } of this.elements) if (Math.abs(el.currentTime - this.position) > DRIFT_SEC) el.currentTime = this.position;
    this.playing = true;
    const starts = this.elements.map(({ el }) => {
      try {
        return Promise.resolve(el.play());
      } catch (e) {
        return Promise.reject(e);
      }
    });
    this.startLoop();
    try {
      await Promise.all(starts);
    } catch {
      if (this.destroyed) return;
      this.pause();
      this.error = START_ERROR;
    }
  }

  private startLoop() {
    this.stopLoop();
    const step = () => {
      this.frame = null;
      if (!this.playing || this.destroyed) return;
      this.sync();
      if (this.playing) this.frame = this.deps.requestFrame(step);
    };
    this.frame = this.deps.requestFrame(step);
  }

  private stopLoop() {
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
  }

  /** One frame of the sync loop: the main player taking over pauses the stems; others follow the first stem. */
  sync() {
    if (!this.playing) return;
    if (this.deps.mainPlaying()) {
      this.pause();
      return;
    }
    const clockEl = this.elements[0].el;
    const t = clockEl.currentTime;
    this.position = t;
    if (clockEl.seeking) return;
    for (let i = 1; i < this.elements.length; i++) {
      const el = this.elements[i].el;
      // A correction still seeking is not corrected again (each seek would restart it).
      if (!el.seeking && Math.abs(el.currentTime - t) > DRIFT_SEC) el.currentTime = t;
    }
  }

  pause() {
    this.stopLoop();
    for (const { el } of this.elements) el.pause();
    if (this.elements.length) this.position = clamp(this.elements[0].el.currentTime, 0, this.duration || Infinity);
    this.playing = false;
  }

  toggle() {
    if (this.playing) this.pause();
    else void this.play();
  }

  seek(sec: number) {
    this.position = clamp(sec, 0, this.duration);
    for (const { el } of this.elements) el.currentTime = this.position;
  }

  private end() {
    this.pause();
    this.seek(0);
  }

  private updateLane(role: string, change: (l: Lane) => Lane) {
    const lane = this.lanes[role];
    if (!lane) return;
    this.lanes = { ...this.lanes, [role]: change(lane) };
    this.applyVolumes();
  }

  toggleMute(role: string) {
    this.updateLane(role, (l) => ({ ...l, muted: !l.muted }));
  }

  toggleSolo(role: string) {
    this.updateLane(role, (l) => ({ ...l, solo: !l.solo }));
  }

  setGain(role: string, gain: number) {
    this.updateLane(role, (l) => ({ ...l, gain: clamp(gain, 0, 1) }));
  }

  destroy() {
    if (this.destroyed) return;
    this.stopLoop();
    for (const { el } of this.elements) el.pause();
    this.playing = false;
    this.destroyed = true;
    for (const { el, off } of this.elements) {
      off();
      el.removeAttribute('src');
      el.load();
      this.deps.removeElement(el);
    }
    this.elements.length = 0;
    this.ready.clear();
  }
}
