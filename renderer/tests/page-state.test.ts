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
  it('reads every 2000 ms for as long as the page lives: an engine placed, then removed, shows within one period', async () => {
    const answers: unknown[] = [
      { ok: true, data: { id: null } },
      { ok: false, error: 'Core away' },
      // An engine pack placed in the plugins folder while the program runs.
      { ok: true, data: { id: 'tq.engine', startsOnDemand: true, runtime: RUNTIME } },
      // Ready, and still read: then it is removed.
      { ok: true, data: { id: 'tq.engine', running: true, runtime: RUNTIME } },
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
    const seen: boolean[] = [];
    for (let i = 0; i < 3; i++) {
      t.runNext();
      await settle();
      seen.push(s.installed);
      expect(t.delays()).toEqual([ENGINE_POLL_MS]);
    }
    expect([calls, seen]).toEqual([5, [true, true, false]]);
    // A view's read in between makes no second timer.
    await s.read();
    expect([calls, s.installed, t.pending()]).toEqual([6, true, 1]);
  });

  it('a record another verb answered is taken, and the poll goes on; so it does when a newer answer drops a read in flight', async () => {
    const gates: ((v: unknown) => void)[] = [];
    const t = manualTimer();
    const s = createEngineState(() => () => new Promise((r) => gates.push(r as (v: unknown) => void)) as never, t.schedule);
    s.follow();
    // The GPU retry answers while the poll's read is on its way; that read is dropped.
    s.set({ id: 'retried', running: false, startsOnDemand: true });
    gates[0]({ ok: true, data: { id: 'old' } });
    await settle();
    expect([s.info?.id, t.pending()]).toEqual(['retried', 1]);
    t.runNext();
    expect(gates.length).toBe(2);
    gates[1]({ ok: true, data: { id: null } });
    await settle();
    // The engine removed after the retry shows at the next read.
    expect([s.installed, t.pending()]).toEqual([false, 1]);
  });

  it('rests while the document is hidden and reads at once when it shows', async () => {
    let calls = 0;
    const t = manualTimer();
    let hidden = false;
    let changed = () => {};
    const visibility = { hidden: () => hidden, onChange: (fn: () => void) => void (changed = fn) };
    const s = createEngineState(() => async () => (calls++, { ok: true, data: { id: null } }) as never, t.schedule, visibility);
    s.follow();
    await settle();
    expect([calls, t.pending()]).toEqual([1, 1]);
    // Hidden: the pending timer reads nothing and plans no other.
    hidden = true;
    changed();
    t.runNext();
    await settle();
    expect([calls, t.pending()]).toEqual([1, 0]);
    // A view's own read still goes; the poll stays at rest.
    await s.read();
    expect([calls, t.pending()]).toEqual([2, 0]);
    // Shown: a read at once, and the poll goes on from it.
    hidden = false;
    changed();
    await settle();
    expect([calls, t.delays()]).toEqual([3, [ENGINE_POLL_MS]]);
    // Hidden and shown again before the timer ran: one read at once, and the
    // timer planned before it reads nothing.
    hidden = true;
    changed();
    hidden = false;
    changed();
    await settle();
    expect([calls, t.pending()]).toEqual([4, 2]);
    t.runNext();
    await settle();
    expect([calls, t.pending()]).toEqual([4, 1]);
    t.runNext();
    await settle();
    expect([calls, t.delays()]).toEqual([5, [ENGINE_POLL_MS]]);
  });

  it('a later read wins over an earlier one that answers after it; a thrown read counts as failed', async () => {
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

describe('library rows follow an analysis asked for', () => {
  const jobs = (...status: string[]) => ({ ok: true, data: { processorJobs: status.map((x) => ({ status: x })) } });

  it('a track followed before is followed again when its analysis is asked for; not without', async () => {
    const answers = [jobs('done'), jobs('queued'), jobs('done')];
    let n = 0;
    let refreshed = 0;
    const f = createAnalysisFollower(async () => answers[Math.min(n++, answers.length - 1)] as never, () => void refreshed++, async () => undefined);
    f.follow('t1');
    for (let i = 0; i < 20; i++) await settle();
    expect([n, refreshed]).toEqual([1, 1]);
    f.follow('t1'); // a finished take's follow is once per page
    for (let i = 0; i < 20; i++) await settle();
    expect([n, refreshed]).toEqual([1, 1]);
    f.follow('t1', true); // Analyze in an imported track's details
    for (let i = 0; i < 20; i++) await settle();
    expect([n, refreshed]).toEqual([3, 2]);
  });

  it('asked for while a round runs: one more round once it ends, not a second reader beside it', async () => {
    const gates: ((v: unknown) => void)[] = [];
    let refreshed = 0;
    const f = createAnalysisFollower(() => new Promise((r) => gates.push(r as (v: unknown) => void)) as never, () => void refreshed++, async () => undefined);
    f.follow('t1');
    await settle();
    f.follow('t1', true);
    await settle();
    expect(gates.length).toBe(1);
    // The first round reads the jobs from before the new ones: over.
    gates[0](jobs('error'));
    for (let i = 0; i < 20; i++) await settle();
    expect([gates.length, refreshed]).toEqual([2, 1]);
    gates[1](jobs('running'));
    for (let i = 0; i < 20; i++) await settle();
    gates[2](jobs('done'));
    for (let i = 0; i < 20; i++) await settle();
    expect([gates.length, refreshed]).toEqual([3, 2]);
  });
});

describe('the catalog out of reach', () => {
  it('is said in words a person can act on; other failures keep the Core\'s text', () => {
    expect(catalogProblem('catalog fetch failed: error sending request')).toBe(
      'The plugin catalog could not be reached. Check the internet connection, then try again.');
    expect(catalogProblem('plugin store is locked')).toBe('plugin store is locked');
  });
});
