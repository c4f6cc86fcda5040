// A finished take's detected BPM and key come from processor jobs that run
// after the take has landed in the library, so the list read when the take
// finished has none yet. This follows such a track's jobs through
// `library:detail` (without the audio analysis) once a second while any is
// queued or running, and asks for one library refresh when they have ended.
// A track whose jobs never appear (no detector installed) is let go after
// half a minute. Each track is followed once per page; page thread only.
import type { VerbResult } from '../core/renderer-prefs';

export const ANALYSIS_READ_MS = 1000;
/** Reads per track at most: ten minutes of analysis at one read a second. */
export const ANALYSIS_READS = 600;
/** Reads that find no processor job before the track is let go: a loaded machine may queue them late. */
export const NO_JOB_READS = 30;

type Job = { status?: string };

export function createAnalysisFollower(
  detail: (id: string) => Promise<VerbResult<unknown>>,
  settled: (id: string) => unknown,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
) {
  const followed = new Set<string>();

  async function follow(id: string) {
    let jobless = 0;
    for (let i = 0; i < ANALYSIS_READS; i++) {
      let r: VerbResult<unknown>;
      try {
        r = await detail(id);
      } catch {
        return;
      }
      // A track gone or a Core that cannot answer: nothing more to show.
      if (!r.ok) return;
      const jobs = ((r.data as { processorJobs?: Job[] } | null)?.processorJobs ?? []).filter((j) => j && typeof j === 'object');
      if (!jobs.some((j) => j.status === 'queued' || j.status === 'running')) {
        if (jobs.length) {
          await settled(id);
          return;
        }
        if (++jobless >= NO_JOB_READS) return;
      }
      await wait(ANALYSIS_READ_MS);
    }
  }

  return {
    /** Follows the track's analysis unless it was followed before. */
    follow(id: string) {
      if (followed.has(id)) return;
      followed.add(id);
      void follow(id);
    },
  };
}
