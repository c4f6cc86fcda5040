// The blind quality check's choices: which profiles can be compared against
// the validated turbo recipe, their starting values and when a pair may be
// queued. Pure functions.
import type { EngineProfile } from './draft.svelte';

export const BASELINE_PROFILE = 'turbo-validated';

export function compareCandidates(profiles: readonly EngineProfile[]): EngineProfile[] {
  if (!profiles.some((p) => p.id === BASELINE_PROFILE)) return [];
  return profiles.filter((p) => p.id !== BASELINE_PROFILE);
}

/** Steps and guidance when a candidate is chosen. */
export function candidateValues(p: EngineProfile): { steps: number; guidance: number } {
  return { steps: p.id === 'turbo-expert' && p.steps.default === 8 ? 12 : p.steps.default, guidance: p.guidance.default };
}

export function compareValid(p: EngineProfile | undefined, steps: unknown, guidance: unknown): boolean {
  if (!p || typeof steps !== 'number' || typeof guidance !== 'number') return false;
  if (!Number.isInteger(steps) || steps < p.steps.min || steps > p.steps.max) return false;
  if (!Number.isFinite(guidance) || guidance < p.guidance.min || guidance > p.guidance.max) return false;
  return !(p.id === 'turbo-expert' && steps === 8 && guidance === 1);
}
