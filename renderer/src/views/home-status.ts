// Home's reading of the engine state the Core answers (`engine:info`): which
// block to show. An engine that starts on demand (an engine-v2 plugin) is not
// running between takes, yet it is ready the moment it has a runtime: Create
// counts it ready then, and so does Home, in the words of the engine cards
// ("Ready, starts on demand"), not as running.

export type HomeEngine = {
  id?: string | null;
  running?: boolean;
  startsOnDemand?: boolean;
  runtime?: unknown;
  runtimeError?: string | null;
};

export type HomeStatus = { h: string; lead: string; muted: string; alert?: boolean; setup?: boolean };

/** Ready: running, or started on demand, with a runtime and no error. */
export function engineReady(e: HomeEngine | null): boolean {
  return !!e && (!!e.running || !!e.startsOnDemand) && !!e.runtime && !e.runtimeError;
}

/** The status block; the first matching case wins. */
export function homeStatus(loaded: boolean, failed: boolean, engine: HomeEngine | null): HomeStatus {
  if (!loaded)
    return { h: 'The shell is awake.', lead: 'Checking your local workstation.', muted: 'Reading the installed engine and its live runtime capabilities.' };
  if (failed)
    return {
      h: 'Engine status is unavailable.',
      lead: 'The shell could not read the local engine state.',
      muted: 'Reopen Vorel to try again. If the problem continues, check the engine from Plugins.',
      alert: true,
    };
  if (!engine?.id)
    return {
      h: 'The shell is awake.',
      lead: 'Install the engine pack to get started.',
      muted: 'Vorel picked an engine for this computer. Set it up below, or open Plugins to choose another, then use Create to compose and render a track.',
      setup: true,
    };
  if (engine.runtimeError)
    return { h: 'The engine needs attention.', lead: 'The engine is installed, but its runtime profile could not be verified.', muted: engine.runtimeError, alert: true };
  if (engineReady(engine))
    return {
      h: 'Ready to create.',
      lead: engine.running ? 'Your local engine is running.' : 'Your local engine is ready and starts on demand.',
      muted: 'Open Create to compose a track, compare recipes, and keep the result in your local library.',
    };
  return { h: 'The engine is starting.', lead: 'Your installed engine is preparing its local models.', muted: 'This can take a moment on first launch. Vorel will update when it is ready.' };
}
