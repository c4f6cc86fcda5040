// The page's shared pieces that keep views in agreement: the popover
// registry, the one engine state and the analysis follower of library rows.
import { describe, expect, it } from 'vitest';
import { createPopoverRegistry, type PopoverEvents } from '../src/components/popover';
import { createEngineState, ENGINE_POLL_MS } from '../src/lib/engine-state.svelte';
import { ANALYSIS_READ_MS, createAnalysisFollower, NO_JOB_READS } from '../src/library/analysis-follow';
import { catalogProblem } from '../src/lib/catalog';

/** An event target that records its listeners and fires events at them. */
function fakeWindow() {
  const listeners = new Map<string, Set<(e: Event) => void>>();
  const events: PopoverEvents = {
    addEventListener: (type, fn) => void (listeners.get(type) ?? listeners.set(type, new Set()).get(type)!).add(fn),
    removeEventListener: (type, fn) => void listeners.get(type)?.delete(fn),
  };
  const fire = (type: string, e: Record<string, unknown>) => {
    let prevented = false;
    const ev = { ...e, get defaultPrevented() { return prevented; }, preventDefault: () => (prevented = true) } as unknown as Event;
    for (const fn of [...(listeners.get(type) ?? [])]) fn(ev);
    return prevented;
  };
  const count = () => [...listeners.values()].reduce((n, s) => n + s.size, 0);
  return { events, fire, count };
}

function fakePopover(name: string, log: string[]) {
  const inside = { name };
  return {
    inside,
    contains: (t: unknown) => t === inside,
    close: (focus: boolean) => log.push(`${name} closed${focus ? ', focus to its opener' : ''}`),
  };
}

describe('popovers', () => {
  it('Escape closes the open one and gives focus back; a press outside closes it and leaves focus', () => {
    const w = fakeWindow();
    const r = createPopoverRegistry(() => w.events);
    const log: string[] = [];
    const a = fakePopover('a', log);
    r.opened(a);
    expect(w.fire('keydown', { key: 'Enter' })).toBe(false);
    expect(w.fire('pointerdown', { target: a.inside })).toBe(false);
    expect(log).toEqual([]);
    expect(w.fire('keydown', { key: 'Escape' })).toBe(true);
    expect(log).toEqual(['a closed, focus to its opener']);
    expect(r.current).toBe(null);
    expect(w.count()).toBe(0);
    // Escape with nothing open is left to others.
    expect(w.fire('keydown', { key: 'Escape' })).toBe(false);
    r.opened(a);
    w.fire('pointerdown', { target: { elsewhere: true } });
    expect(log).toEqual(['a closed, focus to its opener', 'a closed']);
    expect(w.count()).toBe(0);
  });

  it('one at a time: opening a second closes the first; closeAll closes the open one', () => {
    const w = fakeWindow();
    const r = createPopoverRegistry(() => w.events);
    const log: string[] = [];
    const a = fakePopover('a', log);
    const b = fakePopover('b', log);
    r.opened(a);
    r.opened(b);
    expect(log).toEqual(['a closed']);
    expect(r.current).toBe(b);
    // The first one reporting its own close later does not drop the second.
    r.closed(a);
    expect(r.current).toBe(b);
    r.closeAll();
    expect(log).toEqual(['a closed', 'b closed']);
    expect(w.count()).toBe(0);
    r.closeAll();
    expect(log.length).toBe(2);
  });
});

/** A scheduler that runs nothing by itself: the test runs the pending call. */
function manualTimer() {
  const due: { fn: () => void; ms: number }[] = [];
  return {
    schedule: (fn: () => void, ms: number) => void due.push({ fn, ms }),
    pending: () => due.length,
    delays: () => due.map((d) => d.ms),
    runNext: () => due.shift()!.fn(),
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));
const RUNTIME = { synthModels: ['m'] };

describe('the one engine state', () => {
  it('reads every 2000 ms until an installed engine is ready, then rests; a read finding it gone polls again', async () => {
    const answers: unknown[] = [
      { ok: true, data: { id: null } },
      { ok: false, error: 'Core away' },
      // An engine pack placed in the plugins folder while the program runs.
      { ok: true, data: { id: 'tq.engine', startsOnDemand: true, runtime: RUNTIME } },
      { ok: true, data: { id: null } },
      { ok: true, data: { id: 'tq.engine', running: true, runtime: RUNTIME } },
    ];
    let calls = 0;
    const t = manualTimer();
    const s = createEngineState(() => async () => answers[calls++] as never, t.schedule);
    expect([s.loaded, s.installed]).toEqual([false, false]);
    s.follow();
    s.follow(); // once per page
    await settle();
    expect([calls, s.loaded, s.failed, s.installed, t.delays()]).toEqual([1, true, false, false, [ENGINE_POLL_MS]]);
    t.runNext();
    await settle();
    // A failed read keeps the last engine and says so.
    expect([calls, s.failed, s.info, t.pending()]).toEqual([2, true, { id: null }, 1]);
    t.runNext();
    await settle();
    expect([calls, s.failed, s.installed, t.pending()]).toEqual([3, false, true, 0]);
    // A view's read that finds the engine gone wakes the poll.
    await s.read();
    expect([calls, s.installed, t.pending()]).toEqual([4, false, 1]);
    await s.read(); // no second timer while one is due
    expect([calls, s.installed, t.pending()]).toEqual([5, true, 1]);
  });

  it('a later read wins over an earlier one that answers after it; a record another verb answered is taken', async () => {
    const gates: ((v: unknown) => void)[] = [];
    const s = createEngineState(() => () => new Promise((r) => gates.push(r as (v: unknown) => void)) as never, () => undefined);
    const first = s.read();
    const second = s.read();
    gates[1]({ ok: true, data: { id: 'new' } });
    await second;
    gates[0]({ ok: true, data: { id: 'old' } });
    await first;
    expect(s.info).toEqual({ id: 'new' });
    s.set({ id: 'retried', running: true, runtime: RUNTIME });
    expect([s.installed, s.info?.id]).toEqual([true, 'retried']);
    const thrown = createEngineState(() => async () => { throw new Error('socket closed'); }, () => undefined);
    await thrown.read();
    expect([thrown.loaded, thrown.failed, thrown.info]).toEqual([true, true, null]);
  });
});

describe('library rows follow a take\'s analysis', () => {
  const jobs = (...status: string[]) => ({ ok: true, data: { processorJobs: status.map((x) => ({ status: x })) } });

  it.each([
    // answers in order -> reads made, refreshes asked
    ['jobs run, then end: one refresh', [jobs('queued'), jobs('running', 'queued'), jobs('done', 'error')], 3, 1],
    ['jobs already over at the first read', [jobs('done', 'done')], 1, 1],
    ['no detector: let go after a few reads', Array(NO_JOB_READS + 3).fill(jobs()), NO_JOB_READS, 0],
    ['jobs appear after a jobless read', [jobs(), jobs('running'), jobs('done')], 3, 1],
    ['the track is gone', [{ ok: false, error: 'track not found' }], 1, 0],
  ] as const)('%s', async (_what, answers, reads, refreshes) => {
    let n = 0;
    const asked: string[] = [];
    let refreshed = 0;
    const waits: number[] = [];
    const f = createAnalysisFollower(
      async (id) => { asked.push(id); return answers[Math.min(n++, answers.length - 1)] as never; },
      () => void refreshed++,
      async (ms) => void waits.push(ms),
    );
    f.follow('t1');
    f.follow('t1'); // followed once
    for (let i = 0; i < 50; i++) await settle();
    expect([asked.length, refreshed]).toEqual([reads, refreshes]);
    expect(asked.every((id) => id === 't1')).toBe(true);
    expect(waits.every((ms) => ms === ANALYSIS_READ_MS)).toBe(true);
  });
});

describe('the catalog out of reach', () => {
  it('is said in words a person can act on; other failures keep the Core\'s text', () => {
    expect(catalogProblem('catalog fetch failed: error sending request')).toBe(
      'The plugin catalog could not be reached. Check the internet connection, then try again.');
    expect(catalogProblem('plugin store is locked')).toBe('plugin store is locked');
  });
});
