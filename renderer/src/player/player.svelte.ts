// The page's one player: what the user wants (track, play intent, volume,
// speed, a pending seek) and what the media element reports (phase, time,
// duration, ranges, error). The audio host turns wishes into element calls
// and feeds element events back through the media callbacks. Page thread only.

export interface LibraryTrack {
  id: string;
  name: string;
  prompt?: string;
  rating?: number;
  format?: string;
  durationSec?: number;
  audio?: { sampleRateHz?: number; channels?: number; bitsPerSample?: number; codec?: string; durationSec?: number; frames?: number };
  config?: Record<string, unknown>;
  detected?: Record<string, unknown>;
  [key: string]: unknown;
}
export interface TimeRange { startSec: number; endSec: number }
export type Phase = 'idle' | 'loading' | 'ready' | 'playing' | 'paused' | 'waiting' | 'seeking' | 'ended' | 'error';

/** The operations the store calls on the audio host. */
export interface AudioHost {
  load(id: string, autoplay: boolean): void;
  play(): void;
  pause(): void;
  seek(sec: number): void;
  setVolume(v: number): void;
  setPlaybackRate(rate: number): void;
  unload(): Promise<void>;
}

export function clamp(value: number, min: number, max: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return min;
  return Math.min(max, Math.max(min, value));
}

export function validRanges(ranges: readonly TimeRange[], duration: number): TimeRange[] {
  const out: TimeRange[] = [];
  for (const r of ranges) {
    if (!Number.isFinite(r.startSec) || !Number.isFinite(r.endSec)) continue;
    const startSec = clamp(r.startSec, 0, duration);
    const endSec = clamp(r.endSec, 0, duration);
    if (endSec > startSec) out.push({ startSec, endSec });
  }
  return out;
}

const limitTime = (sec: number, duration: number | null) => (duration != null ? clamp(sec, 0, duration) : Math.max(0, sec));

export function seekTarget(sec: number, duration: number | null, seekable: readonly TimeRange[]): number {
  const t = duration != null ? clamp(sec, 0, duration) : Number.isFinite(sec) ? Math.max(0, sec) : 0;
  if (!seekable.length) return t;
  if (seekable.some((r) => t >= r.startSec && t <= r.endSec)) return t;
  let best = seekable[0].startSec;
  for (const r of seekable) {
    for (const b of [r.startSec, r.endSec]) if (Math.abs(b - t) < Math.abs(best - t)) best = b;
  }
  return best;
}

export function createPlayerStore() {
  let track = $state<LibraryTrack | null>(null);
  let tracks = $state.raw<LibraryTrack[]>([]);
  let phase = $state<Phase>('idle');
  let playIntent = $state(false);
  let currentTimeSec = $state(0);
  let previewTimeSec = $state<number | null>(null);
  let durationSec = $state<number | null>(null);
  let buffered = $state.raw<TimeRange[]>([]);
  let seekable = $state.raw<TimeRange[]>([]);
  let volume = $state(1);
  let muted = $state(false);
  let lastAudible = 1;
  let playbackRate = $state(1);
  let error = $state<string | null>(null);
  let host: AudioHost | null = null;
  // Not observable: the host's clock reads it when it plans.
  let viewStepSec: number | null = null;

  function resetMedia() {
    phase = track ? 'loading' : 'idle';
    currentTimeSec = 0;
    previewTimeSec = null;
    durationSec = null;
    error = null;
    buffered = [];
    seekable = [];
  }
  const canSeek = () => durationSec != null && durationSec > 0 && seekable.length > 0;
  const index = () => (track ? tracks.findIndex((t) => t.id === track!.id) : -1);
  const hostVolume = () => (muted ? 0 : volume);

  const store = {
    get track() { return track; },
    get tracks() { return tracks; },
    get phase() { return phase; },
    get playIntent() { return playIntent; },
    get currentTimeSec() { return currentTimeSec; },
    get previewTimeSec() { return previewTimeSec; },
    get durationSec() { return durationSec; },
    get buffered() { return buffered; },
    get seekable() { return seekable; },
    get volume() { return volume; },
    get muted() { return muted; },
    get playbackRate() { return playbackRate; },
    get error() { return error; },
    /** How far the time moves before the bar draws it a device pixel further; null while only the clock's seconds show it. */
    get viewStepSec() { return viewStepSec; },
    get activeId() { return track?.id ?? null; },
    get displayTimeSec() { return previewTimeSec ?? currentTimeSec; },
    get canSeek() { return canSeek(); },
    get previousTrack() { const i = index(); return i > 0 ? tracks[i - 1] : null; },
    get nextTrack() { const i = index(); return i >= 0 && i < tracks.length - 1 ? tracks[i + 1] : null; },

    attachHost(h: AudioHost): () => void {
      host = h;
      h.setVolume(hostVolume());
      h.setPlaybackRate(playbackRate);
      if (track) h.load(track.id, playIntent);
      return () => {
        if (host === h) host = null;
      };
    },
    select(t: LibraryTrack, autoplay = true) {
      track = t;
      playIntent = autoplay;
      resetMedia();
      host?.load(t.id, autoplay);
    },
    toggle(t: LibraryTrack) {
      if (track?.id !== t.id) store.select(t);
      else if (playIntent) store.pause();
      else store.play();
    },
    previous() { const p = store.previousTrack; if (p) store.select(p, true); },
    next() { const n = store.nextTrack; if (n) store.select(n, true); },
    play() {
      if (!track) return;
      playIntent = true;
      error = null;
      host?.play();
    },
    pause() {
      if (!track) return;
      playIntent = false;
      host?.pause();
    },
    toggleMuted() {
      if (muted) {
        muted = false;
        if (volume === 0) volume = lastAudible;
      } else {
        muted = true;
      }
      host?.setVolume(hostVolume());
    },
    setVolume(value: number) {
      volume = clamp(value, 0, 1);
      muted = volume === 0;
      if (volume > 0) lastAudible = volume;
      host?.setVolume(hostVolume());
    },
    setPlaybackRate(rate: number) {
      playbackRate = typeof rate === 'number' && Number.isFinite(rate) ? clamp(rate, 0.5, 2) : 1;
      host?.setPlaybackRate(playbackRate);
    },
    /** The bar's rail now shows the time `sec` seconds a device pixel (null: no rail). */
    setViewStep(sec: number | null) {
      viewStepSec = typeof sec === 'number' && Number.isFinite(sec) && sec > 0 ? sec : null;
    },
    previewSeek(sec: number | null) {
      if (sec == null || !canSeek()) previewTimeSec = null;
      else previewTimeSec = seekTarget(sec, durationSec, seekable);
    },
    commitSeek(sec: number) {
      if (!canSeek() || phase === 'seeking') return;
      const t = seekTarget(sec, durationSec, seekable);
      // An ended element may not finish a seek until it plays again (WebKitGTK
      // does not): a seek from the end plays from there.
      const fromEnd = phase === 'ended';
      previewTimeSec = t;
      phase = 'seeking';
      host?.seek(t);
      if (fromEnd) store.play();
    },
    async unloadIfActive(id: string): Promise<void> {
      if (!track || track.id !== id) return;
      playIntent = false;
      track = null;
      resetMedia();
      await host?.unload();
    },
    updateTrack(t: LibraryTrack) {
      tracks = tracks.map((x) => (x.id === t.id ? t : x));
      if (track?.id === t.id) track = t;
    },
    updateTracks(list: readonly LibraryTrack[]) {
      tracks = [...list];
      const same = track ? tracks.find((x) => x.id === track!.id) : undefined;
      if (same) track = same;
    },

    // Media callbacks of the audio host; ignored without an active track.
    mediaLoadStart() { if (track) resetMedia(); },
    mediaObserved(duration: number, bufferedRanges: readonly TimeRange[], seekableRanges: readonly TimeRange[]) {
      if (!track || typeof duration !== 'number' || !Number.isFinite(duration) || duration <= 0) return;
      durationSec = duration;
      buffered = validRanges(bufferedRanges, duration);
      seekable = validRanges(seekableRanges, duration);
      if (phase === 'loading') phase = 'ready';
    },
    mediaTime(sec: number) {
      if (!track || !Number.isFinite(sec)) return;
      const next = limitTime(sec, durationSec);
      // WebKitGTK sends "stalled" whenever no bytes came for three seconds,
      // also once the whole file is in and playback goes on from it, and
      // sends no "playing" after it: the position moving on ends the wait.
      if (phase === 'waiting' && next > currentTimeSec) phase = 'playing';
      currentTimeSec = next;
    },
    mediaPlaying() {
      if (!track) return;
      // Playing ends a seek even when its "seeked" never came.
      if (phase === 'seeking' && previewTimeSec != null) currentTimeSec = previewTimeSec;
      previewTimeSec = null;
      playIntent = true;
      phase = 'playing';
      error = null;
    },
    mediaPaused() { if (track && phase !== 'ended') phase = 'paused'; },
    mediaWaiting() { if (track && playIntent && phase !== 'seeking') phase = 'waiting'; },
    mediaSeeked(sec: number, paused: boolean) {
      if (!track) return;
      if (Number.isFinite(sec)) currentTimeSec = limitTime(sec, durationSec);
      previewTimeSec = null;
      playIntent = !paused;
      phase = paused ? 'paused' : 'playing';
    },
    mediaEnded() {
      if (!track) return;
      if (durationSec != null) currentTimeSec = durationSec;
      previewTimeSec = null;
      playIntent = false;
      phase = 'ended';
    },
    mediaError(text: string) {
      if (!track) return;
      playIntent = false;
      phase = 'error';
      error = text;
    },
  };
  return store;
}
export type PlayerStore = ReturnType<typeof createPlayerStore>;

/** The page's one player. */
export const player = createPlayerStore();
