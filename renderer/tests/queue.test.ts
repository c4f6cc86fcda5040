import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import GenerateActions from '../src/create/GenerateActions.svelte';
import { compareCandidates, compareValid, candidateValues } from '../src/create/compare';
import { applyEdit } from '../src/create/queue-edit';
import { createLibraryCatchUp, REFRESH_RETRY_MS, revealablePairs } from '../src/create/QueueHistory.svelte';
import {
  createQueueStore,
  createResourceStore,
  queueDescription,
  queueLabel,
  queueTitle,
  type QueueBridge,
  type QueueEntry,
  type QueueSnapshot,
} from '../src/create/queue.svelte';
import type { EngineProfile } from '../src/create/draft.svelte';

const snap = (over: Partial<QueueSnapshot> = {}): QueueSnapshot => ({ paused: false, entries: [], pendingCount: 0, ...over });
const entry = (over: Partial<QueueEntry> = {}): QueueEntry => ({ id: 'e1', request: { prompt: 'p' }, status: 'pending', ...over });

/** A scripted bridge: each verb answers from a queue of deferred answers the test resolves. */
function scripted() {
  const calls: { verb: string; args: unknown[] }[] = [];
  const waiting: ((v: unknown) => void)[] = [];
  let push: ((s: QueueSnapshot) => void) | null = null;
  const verb = (name: string) => (...args: unknown[]) => {
    calls.push({ verb: name, args });
    return new Promise((resolve) => waiting.push(resolve as (v: unknown) => void));
  };
  const names = ['snapshot', 'enqueue', 'compare', 'edit', 'move', 'duplicate', 'remove', 'pause', 'resume', 'cancel', 'clear', 'reveal', 'discardComparison'];
  const queue = Object.fromEntries(names.map((n) => [n, verb(n)])) as unknown as QueueBridge['queue'];
  queue.onSnapshot = (h) => {
    push = h;
    return () => {};
  };
  return {
    bridge: { queue } as QueueBridge,
    calls,
    answer: (v: unknown) => waiting.shift()!(v),
    push: (s: QueueSnapshot) => push!(s),
  };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('queue store', () => {
  it('runs one action at a time; a refusal keeps the snapshot and shows the text', async () => {
    const b = scripted();
    const q = createQueueStore(() => b.bridge);
    const first = q.enqueue({ prompt: 'a', durationSec: 30 });
    expect(q.pendingAction).toBe('enqueue');
    expect(await q.pause()).toBe(false);
    expect(b.calls.map((c) => c.verb)).toEqual(['enqueue']);
    const s1 = snap({ entries: [entry()], pendingCount: 1 });
    b.answer({ ok: true, data: s1 });
    expect(await first).toBe(true);
    expect([q.snapshot, q.pendingAction, q.pendingCount]).toEqual([s1, null, 1]);
    const second = q.edit('e1', { prompt: 'b' });
    expect(q.pendingAction).toBe('edit:e1');
    b.answer({ ok: false, error: 'generation request is invalid or too large' });
    expect(await second).toBe(false);
    expect([q.snapshot, q.error]).toEqual([s1, 'generation request is invalid or too large']);
    const third = q.move('e1', 0);
    b.answer({ ok: true, data: s1 });
    await third;
    expect(q.error).toBeNull();
    expect(b.calls[2]).toEqual({ verb: 'move', args: ['e1', 0] });
  });

  it('sends plain copies of requests', async () => {
    const b = scripted();
    const q = createQueueStore(() => b.bridge);
    const request = { prompt: 'a', config: { steps: 8 } };
    void q.compare(request, { profileId: 'turbo-expert', steps: 12, guidance: 1 });
    request.config.steps = 9;
    expect(b.calls[0].args).toEqual([{ prompt: 'a', config: { steps: 8 } }, { profileId: 'turbo-expert', steps: 12, guidance: 1 }]);
  });

  it('a push before the first answer wins; the load is shared', async () => {
    const b = scripted();
    const q = createQueueStore(() => b.bridge);
    const load = q.initialize();
    expect(q.initialize()).toBe(load);
    const pushed = snap({ paused: true });
    b.push(pushed);
    b.answer({ ok: true, data: snap() });
    expect(await load).toBe(true);
    expect(q.snapshot).toBe(pushed);
    expect(b.calls.filter((c) => c.verb === 'snapshot')).toHaveLength(1);
  });

  it('a failed first load shows its error and is tried again by the next caller', async () => {
    const b = scripted();
    const q = createQueueStore(() => b.bridge);
    const load = q.initialize();
    b.answer({ ok: false, error: 'queue is not ready' });
    expect(await load).toBe(false);
    expect([q.loaded, q.error]).toEqual([true, 'queue is not ready']);
    const again = q.initialize();
    expect(again).not.toBe(load);
    b.answer({ ok: true, data: snap() });
    expect(await again).toBe(true);
    expect(q.error).toBeNull();
  });

  it('views: active, pending, history most recent first', async () => {
    const b = scripted();
    const q = createQueueStore(() => b.bridge);
    void q.initialize();
    b.push(snap({
      activeId: 'r', pendingCount: 1, entries: [
        entry({ id: 'd1', status: 'done' }), entry({ id: 'f', status: 'failed' }), entry({ id: 'r', status: 'running' }), entry({ id: 'p', status: 'pending' }),
      ],
    }));
    await tick();
    expect(q.active?.id).toBe('r');
    expect(q.pending.map((e) => e.id)).toEqual(['p']);
    expect(q.history.map((e) => e.id)).toEqual(['f', 'd1']);
  });

  it('resource store: a push wins over the answer', async () => {
    let resolve!: (v: unknown) => void;
    let push!: (s: unknown) => void;
    const r = createResourceStore(() => ({
      resource: { state: () => new Promise((res) => (resolve = res as never)), onState: (h) => { push = h as never; return () => {}; } },
    }));
    const init = r.initialize();
    push({ state: 'training', detail: 'Training holds the GPU', since: 1 });
    resolve({ ok: true, data: { state: 'idle', detail: '' } });
    await init;
    expect([r.training, r.detail]).toEqual([true, 'Training holds the GPU']);
  });
});

describe('labels and summaries', () => {
  it.each([
    [{ status: 'pending' }, 'Pending'], [{ status: 'running' }, 'Running'], [{ status: 'done' }, 'Done'], [{ status: 'failed' }, 'Failed'],
    [{ status: 'cancelled' }, 'Stopped'], [{ status: 'interrupted' }, 'Interrupted'],
    [{ status: 'running', job: { status: 'queued' } }, 'Starting'], [{ status: 'running', job: { status: 'lm' } }, 'Composing'],
    [{ status: 'running', job: { status: 'synth' } }, 'Rendering'], [{ status: 'running', job: { status: 'finishing' } }, 'Finishing'],
    [{ status: 'running', job: { status: 'error' } }, 'Failed'], [{ status: 'done', job: { status: 'lm' } }, 'Done'],
  ])('%j reads %s', (over, want) => expect(queueLabel(entry(over as Partial<QueueEntry>))).toBe(want));

  it('queueDescription joins what the request carries', () => {
    const e = entry({ request: { prompt: 'p', durationSec: 30, preset: 'turbo-expert', seed: 7, config: { steps: 12, guidance: 1.5, shift: 3, solver: 'euler', lmSeed: 9, synthModel: 'turbo', adapter: 'neuro', adapterScale: 0.8 } } });
    expect(queueDescription(e)).toBe('30s · turbo-expert · 12 steps · seed 7 · CFG 1.5 · shift 3 · euler · LM seed 9 · turbo · style neuro @ 0.8');
    expect(queueDescription(entry({ request: { prompt: 'p', durationSec: 10, config: { adapter: 'neuro' } } }))).toBe('10s · style neuro');
    expect(queueDescription(entry({ comparison: { groupId: 'g', blindLabel: 'A', revealed: false }, request: { prompt: 'p', durationSec: 10 } }))).toBe('Controlled variant hidden');
    expect(queueDescription(entry({ comparison: { groupId: 'g', blindLabel: 'A', revealed: true }, request: { prompt: 'p', durationSec: 10 } }))).toBe('10s');
  });

  it('queueTitle prefixes blind candidates', () => {
    expect(queueTitle(entry({ comparison: { groupId: 'g', blindLabel: 'B', revealed: false } }), 'Next 2')).toBe('Candidate B · Next 2');
    expect(queueTitle(entry(), 'Next 2')).toBe('Next 2');
  });

  it('a pair is revealable only when both members ended', () => {
    const pair = (a: string, b: string, revealed = false) => [
      entry({ id: 'a', status: a as never, comparison: { groupId: 'g', blindLabel: 'A', revealed }, request: { prompt: 'first' } }),
      entry({ id: 'b', status: b as never, comparison: { groupId: 'g', blindLabel: 'B', revealed } }),
    ];
    expect(revealablePairs(pair('done', 'running'))).toEqual([]);
    expect(revealablePairs(pair('done', 'failed'))).toEqual([{ groupId: 'g', prompt: 'first' }]);
    expect(revealablePairs(pair('done', 'done', true))).toEqual([]);
  });
});

describe('edit form', () => {
  const req = { prompt: 'old', durationSec: 30, preset: 'turbo-validated', seed: 5 };
  it.each([
    ['', 30, '', 'prompt', 'Enter a prompt.'],
    ['new', 3, '', 'length', 'Length must be between 4 and 240 seconds.'],
    ['new', 241, '', 'length', 'Length must be between 4 and 240 seconds.'],
    ['new', null, '', 'length', 'Length must be between 4 and 240 seconds.'],
    ['new', 30, 'abc', 'seed', 'Seed must be a whole number from 0 to 4294967295.'],
    ['new', 30, '4294967296', 'seed', 'Seed must be a whole number from 0 to 4294967295.'],
  ])('prompt %j length %j seed %j fails on %s', (p, len, seed, field, error) => {
    expect(applyEdit(req, p, len, seed)).toEqual({ ok: false, field, error });
  });
  it('accepts 4 and 240 and removes a cleared seed', () => {
    expect(applyEdit(req, ' new ', 4, '')).toEqual({ ok: true, request: { prompt: 'new', durationSec: 4, preset: 'turbo-validated' } });
    expect(applyEdit(req, 'new', 240, '9')).toEqual({ ok: true, request: { prompt: 'new', durationSec: 240, preset: 'turbo-validated', seed: 9 } });
  });
});

describe('blind quality check', () => {
  const r = (d: number, min: number, max: number) => ({ default: d, min, max });
  const p = (id: string, kind: string, steps = r(8, 1, 20), guidance = r(1, 1, 1)): EngineProfile =>
    ({ id, name: id, kind, synthModel: 'm', steps, guidance, shift: 3, solver: 'euler' });
  it('offers every profile but the validated turbo, only when it exists', () => {
    expect(compareCandidates([p('turbo-expert', 'expert')])).toEqual([]);
    expect(compareCandidates([p('turbo-validated', 'validated'), p('turbo-expert', 'expert')]).map((x) => x.id)).toEqual(['turbo-expert']);
  });
  it('starts turbo-expert at 12 steps and refuses the validated recipe itself', () => {
    expect(candidateValues(p('turbo-expert', 'expert'))).toEqual({ steps: 12, guidance: 1 });
    expect(candidateValues(p('sft-experiment', 'expert', r(50, 50, 50), r(3, 1, 7)))).toEqual({ steps: 50, guidance: 3 });
    expect(compareValid(p('turbo-expert', 'expert'), 8, 1)).toBe(false);
    expect(compareValid(p('turbo-expert', 'expert'), 12, 1)).toBe(true);
    expect(compareValid(p('turbo-expert', 'expert'), 12.5, 1)).toBe(false);
    expect(compareValid(p('turbo-expert', 'expert'), 21, 1)).toBe(false);
    expect(compareValid(undefined, 12, 1)).toBe(false);
  });
});

describe('library catch-up after finished takes', () => {
  it('a track that never shows up triggers exactly two refreshes, 1500 ms apart', async () => {
    const waits: number[] = [];
    let refreshes = 0;
    const listed = new Set<string>();
    const check = createLibraryCatchUp(() => ['t1'], (id) => listed.has(id), async () => void refreshes++, async (ms) => void waits.push(ms));
    await check();
    await check();
    expect([refreshes, waits]).toEqual([2, [REFRESH_RETRY_MS]]);
  });
  it('a track listed after the first refresh stops the checks', async () => {
    let refreshes = 0;
    const listed = new Set<string>();
    const check = createLibraryCatchUp(() => ['t1'], (id) => listed.has(id), async () => { refreshes++; listed.add('t1'); }, async () => {});
    await check();
    expect(refreshes).toBe(1);
  });
});

describe('the Create actions', () => {
  // A queue action on its way makes the store refuse the next one, so the
  // buttons wait for it instead of dropping a click.
  it.each([
    ['ready', true, false, false],
    ['a queue action on its way', true, true, true],
    ['nothing to generate', false, false, true],
  ] as const)('%s', (_what, canGenerate, busy, disabled) => {
    const { body } = render(GenerateActions, {
      props: { profiles: [], canGenerate, actionLabel: 'Add to queue', busy, ongenerate: () => {}, oncompare: () => {} },
    });
    const main = body.match(/<button[^>]*>(?:(?!<\/button>)[\s\S])*Add to queue/)?.[0] ?? '';
    expect(main).not.toBe('');
    expect(/\sdisabled(=|\s|>)/.test(main.slice(0, main.indexOf('>') + 1))).toBe(disabled);
  });
});
