// A track's detected BPM and key come from processor jobs that run after the
// list was read: a finished take's first analysis, and any analysis asked for
// later (Analyze or Retry in a track's details, imported tracks included).
// This follows such a track's jobs through `library:detail` (without the
// audio analysis) once a second while any is queued or running, and asks for
// one library refresh when they have ended, so the row shows what the drawer
// already does. A track whose jobs never appear (no detector installed) is
// let go after half a minute. A finished take is followed once per page; an
// analysis asked for is followed each time. Page thread only.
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
  const active = new Set<string>();
  // Asked for again while followed: one more round once the current one ends
  // (it may already have read the jobs from before the new ones).
  const again = new Set<string>();

  async function run(id: string) {
    active.add(id);
    try {
      do {
        again.delete(id);
        await follow(id);
      } while (again.has(id));
    } finally {
      active.delete(id);
    }
  }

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
    /**
     * Follows the track's analysis unless it was followed before; `asked`
     * (an analysis just asked for) follows it in any case.
     */
    follow(id: string, asked = false) {
      if (followed.has(id) && !asked) return;
      followed.add(id);
      if (active.has(id)) {
        if (asked) again.add(id);
        return;
      }
      void run(id);
    },
  };
}
