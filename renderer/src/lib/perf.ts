// The custom thread count as the performance panel commits it: whole
// threads, 1 for nothing or zero, at most the computer's logical cores.
export function clampThreads(entered: string | number, logicalCores: number): number {
  let n = Math.trunc(Number(entered));
  if (!Number.isFinite(n) || n === 0 || entered === '') n = 1;
  return Math.min(Math.max(n, 1), Math.max(1, logicalCores));
}

/** Seconds with one decimal and "s"; "0.0s" when not a finite number. */
export const clockText = (s: number) => (Number.isFinite(s) ? s : 0).toFixed(1) + 's';

/** Where the boundary button starts playing. */
export const boundaryStart = (boundarySec: number) => Math.max(0, boundarySec - 1.5);

/** The probe result's one-line summary. */
export function probeSummary(e: { sourceSec: number; requestedExtendSec: number; outputSec: number; elapsedMs: number }): string {
  return `${e.sourceSec}s source + ${e.requestedExtendSec}s requested extension returned ${e.outputSec.toFixed(2)}s in ${(e.elapsedMs / 1000).toFixed(1)}s.`;
}
