import { describe, expect, it } from 'vitest';
import { engineReady, homeStatus, type HomeEngine } from '../src/views/home-status';

const RUNTIME = { synthModels: ['m@r'] };

describe('Home follows the engine state', () => {
  // loaded, failed, engine -> headline, ready
  it.each([
    ['not loaded yet', false, false, null, 'The shell is awake.', false],
    ['the check failed', true, true, { id: 'e', running: true, runtime: RUNTIME }, 'Engine status is unavailable.', true],
    ['no engine installed', true, false, { id: null }, 'The shell is awake.', false],
    ['a runtime error', true, false, { id: 'e', running: true, runtime: RUNTIME, runtimeError: 'bad profile' }, 'The engine needs attention.', false],
    ['running with a runtime', true, false, { id: 'e', running: true, runtime: RUNTIME }, 'Ready to create.', true],
    ['running, runtime not reported yet', true, false, { id: 'e', running: true }, 'The engine is starting.', false],
    ['not running and not on demand', true, false, { id: 'e', running: false, startsOnDemand: false, runtime: RUNTIME }, 'The engine is starting.', false],
    // An engine that starts on demand idles between takes: it is ready, not starting.
    ['starts on demand, idle, with a runtime', true, false, { id: 'e', running: false, startsOnDemand: true, runtime: RUNTIME }, 'Ready to create.', true],
    ['starts on demand, runtime error', true, false, { id: 'e', running: false, startsOnDemand: true, runtime: RUNTIME, runtimeError: 'x' }, 'The engine needs attention.', false],
    ['starts on demand, no runtime', true, false, { id: 'e', running: false, startsOnDemand: true }, 'The engine is starting.', false],
  ] as const)('%s', (_what, loaded, failed, engine, headline, ready) => {
    const s = homeStatus(loaded, failed, engine as HomeEngine | null);
    expect(s.h).toBe(headline);
    expect(engineReady(engine as HomeEngine | null)).toBe(ready);
  });

  it('the texts of the ready and the starting states', () => {
    const ready = { h: 'Ready to create.', muted: 'Open Create to compose a track, compare recipes, and keep the result in your local library.' };
    expect(homeStatus(true, false, { id: 'e', running: true, startsOnDemand: true, runtime: RUNTIME })).toEqual({
      ...ready, lead: 'Your local engine is running.' });
    // Idle between takes, as its engine card says ("Ready, starts on demand"): not "running".
    expect(homeStatus(true, false, { id: 'e', running: false, startsOnDemand: true, runtime: RUNTIME })).toEqual({
      ...ready, lead: 'Your local engine is ready and starts on demand.' });
    expect(homeStatus(true, false, { id: 'e' }).muted).toBe('This can take a moment on first launch. Vorel will update when it is ready.');
    expect(homeStatus(true, false, { id: 'e', runtimeError: 'bad' })).toMatchObject({ muted: 'bad', alert: true });
    expect(homeStatus(true, false, { id: null })).toMatchObject({ setup: true });
  });
});
