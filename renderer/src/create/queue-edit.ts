// The queued-take edit form's checks: the first failing one names its field.
import type { GenerateRequest } from './draft.svelte';

export type EditField = 'prompt' | 'length' | 'seed';
export type EditResult = { ok: true; request: GenerateRequest } | { ok: false; field: EditField; error: string };

export function applyEdit(request: GenerateRequest, prompt: string, length: unknown, seedText: string): EditResult {
  const p = prompt.trim();
  if (!p) return { ok: false, field: 'prompt', error: 'Enter a prompt.' };
  const n = typeof length === 'number' ? length : typeof length === 'string' && length.trim() !== '' ? Number(length) : NaN;
  if (!Number.isFinite(n) || n < 4 || n > 240) return { ok: false, field: 'length', error: 'Length must be between 4 and 240 seconds.' };
  const s = (seedText ?? '').trim();
  let seed: number | undefined;
  if (s !== '') {
    seed = Number(s);
    if (!Number.isInteger(seed) || seed < 0 || seed > 4294967295)
      return { ok: false, field: 'seed', error: 'Seed must be a whole number from 0 to 4294967295.' };
  }
  const next: GenerateRequest = { ...request, prompt: p, durationSec: n };
  if (seed === undefined) delete next.seed;
  else next.seed = seed;
  return { ok: true, request: next };
}
