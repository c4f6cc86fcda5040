// The playhead watch: tells when a playing element's time has stopped moving.
// Some engines' progressive loaders stop for good after a seek (WebKitGTK's
// does, now and then) and the element then waits forever with `paused`
// false. The first remedy is a nudge (a seek to where the time stands),
// which restarts a stuck request; the second, when the nudge did not help,
// is loading the source again at that time.
//
// Pure: the caller samples it with a monotonic clock and acts on what it
// answers; it keeps no timer. Page thread only.

/** How long the time may stand still before the nudge. */
export const NUDGE_AFTER_MS = 1500;
/** How long after the nudge the time may still stand before the reload. */
export const RELOAD_AFTER_MS = 2000;
/** A change smaller than this is not taken for movement. */
export const MOVED_SEC = 0.05;

export type StallAction = 'nudge' | 'reload' | null;

export class StallWatch {
  private anchorSec = NaN;
  private sinceMs = 0;
  private nudgedAtMs: number | null = null;

  /** Starts the watch over from `nowMs`; the next sample sets the time it measures from. */
  reset(nowMs: number): void {
    this.anchorSec = NaN;
    this.sinceMs = nowMs;
    this.nudgedAtMs = null;
  }

  /** The element's time at `nowMs`; answers what to do about it, at most once per stage. */
  sample(nowMs: number, timeSec: number): StallAction {
    if (!(Math.abs(timeSec - this.anchorSec) < MOVED_SEC)) {
      // Moved (or the first sample): measure from here.
      this.anchorSec = timeSec;
      this.sinceMs = nowMs;
      this.nudgedAtMs = null;
      return null;
    }
    if (this.nudgedAtMs == null) {
      if (nowMs - this.sinceMs < NUDGE_AFTER_MS) return null;
      this.nudgedAtMs = nowMs;
      return 'nudge';
    }
    if (nowMs - this.nudgedAtMs < RELOAD_AFTER_MS) return null;
    this.reset(nowMs);
    return 'reload';
  }
}
