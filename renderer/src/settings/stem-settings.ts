// The stem settings panel's choices: where separation runs, and which
// separator shows as the default when none is stored. Pure.
import type { StemsSnapshot } from '../stems/stems';

export const STEM_COMPUTE = [
  { id: 'auto', title: 'Automatic', detail: 'GPU when available, CPU otherwise' },
  { id: 'gpu', title: 'GPU only', detail: 'Fails instead of falling back' },
  { id: 'cpu', title: 'CPU only', detail: 'Slow, but leaves the GPU free' },
] as const;

/** The stored default separator; without one, the separator running the "htdemucs" model (nothing is stored). */
export function selectedSeparatorId(snapshot: StemsSnapshot | null): string | null {
  if (!snapshot) return null;
  const def = snapshot.settings?.defaultProvider;
  if (def) return def;
  return snapshot.providers.find((p) => p.model === 'htdemucs')?.id ?? null;
}
