import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createHttpInvoke,
  createVorelClient,
  decodeResponse,
  encodeArgs,
  eventsUrl,
  nativeAdapter,
  type SocketLike,
} from '../src/core/bridge';
import { EVENT_METHODS, VERB_METHODS } from '../src/core/channels';
import {
  GESTURE_CHANNELS,
  prefsStorage,
  prefsWritesSettled,
  setPrefsBackend,
  syncPrefsFromCore,
  type PrefsBackend,
  type ShellHost,
} from '../src/core/renderer-prefs';
import { bootCoreBridge, bootRendererPrefs } from '../src/core/boot';
import { fakeFetch, installLocalStorage } from './support';

describe('bridge table', () => {
  it('has 128 verb methods and 11 event methods', () => {
    const count = (o: Record<string, Record<string, string>>) => Object.values(o).reduce((n, g) => n + Object.keys(g).length, 0);
    expect(count(VERB_METHODS)).toBe(128);
    expect(count(EVENT_METHODS)).toBe(11);
    expect(GESTURE_CHANNELS).toHaveLength(15);
  });
});

describe('verb calls', () => {
  it('encodes arguments: trailing undefined dropped, inner undefined as null', () => {
    expect(encodeArgs(['id', undefined])).toBe('["id"]');
    expect(encodeArgs([undefined, 1])).toBe('[null,1]');
    expect(encodeArgs([])).toBe('[]');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(() => encodeArgs([cyclic])).toThrow();
  });

  it.each([
    [200, '{"ok":true,"data":{"a":1}}', { ok: true, data: { a: 1 } }],
    [200, '{"ok":true}', { ok: true, data: null }],
    [500, '{"ok":false,"error":"boom"}', { ok: false, error: 'boom' }],
    [500, '{"ok":false,"error":""}', { ok: false, error: 'x:y failed (HTTP 500)' }],
    [404, '{"ok":false,"error":"No handler registered for \'x:y\'"}', { ok: false, error: "No handler registered for 'x:y'" }],
    [401, '{"ok":false,"error":"unauthorized"}', { ok: false, error: 'unauthorized' }],
    [401, 'nope', { ok: false, error: 'Core refused the token (HTTP 401)' }],
    [403, '', { ok: false, error: 'Core refused the token (HTTP 403)' }],
    [502, '[1,2]', { ok: false, error: 'unexpected response from Core for x:y (HTTP 502)' }],
    [200, 'not json', { ok: false, error: 'unexpected response from Core for x:y (HTTP 200)' }],
  ])('status %i body %s', (status, body, expected) => {
    expect(decodeResponse('x:y', status, body)).toEqual(expected);
  });

  it('posts to the encoded channel with the token, without a double slash', async () => {
    const f = fakeFetch(() => ({ status: 200, body: '{"ok":true,"data":1}' }));
    const invoke = createHttpInvoke('http://127.0.0.1:9/', 'tok', f.fn);
    expect(await invoke('queue:edit', 'a', undefined)).toEqual({ ok: true, data: 1 });
    expect(f.calls[0].url).toBe('http://127.0.0.1:9/v1/ipc/queue%3Aedit');
    expect(f.calls[0].headers).toEqual({ 'content-type': 'application/json', authorization: 'Bearer tok' });
    expect(f.calls[0].body).toBe('["a"]');
  });

  it('answers network failures and bad arguments without throwing', async () => {
    const f = fakeFetch(() => new TypeError('Failed to fetch'));
    const invoke = createHttpInvoke('http://127.0.0.1:9', 't', f.fn);
    expect(await invoke('app:getInfo')).toEqual({ ok: false, error: 'Core unreachable for app:getInfo: Failed to fetch' });
    const big = { n: 1n };
    const r = await invoke('x:y', big);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error.startsWith('x:y: arguments are not JSON-serializable (')).toBe(true);
    expect(f.calls).toHaveLength(1);
  });

  it('event address follows the base address', () => {
    expect(eventsUrl('http://127.0.0.1:4000//')).toBe('ws://127.0.0.1:4000/v1/events');
    expect(eventsUrl('https://h')).toBe('wss://h/v1/events');
    expect(eventsUrl('HTTP://h/')).toBe('ws://h/v1/events');
  });
});

function shell(answers: Record<string, unknown>) {
  const calls: { command: string; args: unknown }[] = [];
  let handler: ((e: { payload: unknown }) => void) | null = null;
  let unlistened = 0;
  const host: ShellHost = {
    async invoke(command, args) {
      calls.push({ command, args });
      const a = answers[command];
      if (a instanceof Error) throw a;
      return a;
    },
    async listen(_event, h) {
      handler = h;
      return () => void unlistened++;
    },
  };
  return { host, calls, emit: (p: unknown) => handler?.({ payload: p }), unlistened: () => unlistened };
}

describe('native routing', () => {
  const f = fakeFetch(() => ({ status: 200, body: '{"ok":true,"data":"core"}' }));

  it('a plain browser refuses native-only channels and sends native-optional ones to the Core', async () => {
    const c = createVorelClient({ baseUrl: 'http://127.0.0.1:1', token: 't', fetch: f.fn });
    expect(await c.bridge.window.minimize()).toEqual({
      ok: false,
      error: 'window:minimize needs the native app and is not available in this client',
    });
    expect(await c.bridge.library.reveal('t1')).toEqual({ ok: true, data: 'core' });
    expect(f.calls.at(-1)!.url).toMatch(/library%3Areveal$/);
    const off = c.bridge.window.onMaximizeChange(() => {});
    off();
  });

  it('the shell performs window commands and gestures', async () => {
    const s = shell({
      window_toggle_maximize: null,
      window_is_maximized: 'true',
      core_gesture: { ok: true, data: 5 },
    });
    const c = createVorelClient({ baseUrl: 'http://127.0.0.1:1', token: 't', fetch: f.fn, native: nativeAdapter(s.host) });
    expect(await c.bridge.window.toggleMaximize()).toEqual({ ok: true, data: { maximized: false } });
    expect(await c.bridge.library.reveal('t1')).toEqual({ ok: true, data: 5 });
    expect(s.calls.at(-1)).toEqual({ command: 'core_gesture', args: { channel: 'library:reveal', args: ['t1'] } });
  });

  it('bad shell answers and failures become error results', async () => {
    const s = shell({ core_gesture: { ok: true }, window_minimize: new Error('no window') });
    const c = createVorelClient({ baseUrl: 'http://x', token: 't', fetch: f.fn, native: nativeAdapter(s.host) });
    expect(await c.bridge.stems.exportSet('a', 'b')).toEqual({ ok: false, error: 'stems:export: the shell returned no result' });
    expect(await c.bridge.window.minimize()).toEqual({ ok: false, error: 'no window' });
  });

  it('maximize listener passes booleans and stops at once', async () => {
    const s = shell({});
    const c = createVorelClient({ baseUrl: 'http://x', token: 't', native: nativeAdapter(s.host) });
    const seen: boolean[] = [];
    const off = c.bridge.window.onMaximizeChange((m: boolean) => seen.push(m));
    await Promise.resolve();
    s.emit(true);
    s.emit('true');
    off();
    s.emit(true);
    expect(seen).toEqual([true, false]);
    expect(s.unlistened()).toBe(1);
  });
});

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  closed = false;
  constructor(public url: string, public protocols: string[]) {}
  close() {
    this.closed = true;
  }
}

describe('event stream', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function client() {
    const sockets: FakeSocket[] = [];
    const states: string[] = [];
    const failures: unknown[] = [];
    const c = createVorelClient({
      baseUrl: 'http://127.0.0.1:7/',
      token: 'tok',
      socketFactory: (u, p) => {
        const s = new FakeSocket(u, p);
        sockets.push(s);
        return s;
      },
      onStateChange: (s) => states.push(s),
      onListenerError: (_c, e) => failures.push(e),
    });
    return { c, sockets, states, failures };
  }

  it('connects on the first subscription with the subprotocols', () => {
    const { c, sockets } = client();
    expect(c.connectionState()).toBe('idle');
    c.subscribe('queue:snapshot', () => {});
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:7/v1/events');
    expect(sockets[0].protocols).toEqual(['vorel.v1', 'vorel.bearer.tok']);
    sockets[0].onopen!({});
    expect(c.connectionState()).toBe('open');
  });

  it('reconnects after 250, 500 … 4000 then 5000 ms, and an open resets the sequence', () => {
    const { c, sockets } = client();
    c.subscribe('a', () => {});
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = sockets.length;
      sockets.at(-1)!.onclose!({});
      let waited = 0;
      while (sockets.length === before) {
        vi.advanceTimersByTime(50);
        waited += 50;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000]);
    expect(c.connectionState()).toBe('reconnecting');
    sockets.at(-1)!.onopen!({});
    sockets.at(-1)!.onerror!({});
    vi.advanceTimersByTime(249);
    const n = sockets.length;
    vi.advanceTimersByTime(1);
    expect(sockets.length).toBe(n + 1);
  });

  it('dispatches only well-formed frames; a throwing listener does not stop the others', () => {
    const { c, sockets, failures } = client();
    const got: unknown[] = [];
    c.subscribe('x', () => {
      throw new Error('bad listener');
    });
    const off = c.subscribe('x', (p) => got.push(p));
    const s = sockets[0];
    s.onopen!({});
    for (const data of ['not json', '[]', 'null', '{"channel":1}', new ArrayBuffer(2), '{"channel":"y","payload":1}'])
      s.onmessage!({ data });
    s.onmessage!({ data: '{"channel":"x","payload":{"v":2}}' });
    expect(got).toEqual([{ v: 2 }]);
    expect(failures).toHaveLength(1);
    off();
    off();
    s.onmessage!({ data: '{"channel":"x","payload":3}' });
    expect(got).toHaveLength(1);
    expect(s.closed).toBe(false);
  });

  it('close stops everything; later subscriptions do nothing', () => {
    const { c, sockets } = client();
    c.subscribe('a', () => {});
    sockets[0].onclose!({});
    c.close();
    vi.advanceTimersByTime(10_000);
    expect(sockets).toHaveLength(1);
    c.subscribe('b', () => {})();
    expect(sockets).toHaveLength(1);
    expect(c.connectionState()).toBe('closed');
  });
});

describe('preferences', () => {
  let local: ReturnType<typeof installLocalStorage>;
  beforeEach(() => {
    local = installLocalStorage();
    setPrefsBackend(null);
  });

  function backend(values: Record<string, string> | null, fail = false) {
    const sets: [string, string][] = [];
    let release: () => void = () => {};
    const gate = { hold: false };
    const b: PrefsBackend = {
      get: async () => values,
      set: async (k, v) => {
        if (gate.hold) await new Promise<void>((r) => (release = r));
        sets.push([k, v]);
        if (fail) throw new Error('refused');
      },
    };
    return { b, sets, gate, release: () => release() };
  }

  it('the Core value wins; the boot then reports a change', async () => {
    local.setItem('vorel.skin', 'dark-3d');
    const { b, sets } = backend({ 'vorel.skin': 'light-paper' });
    expect(await syncPrefsFromCore(b)).toBe(true);
    expect(local.getItem('vorel.skin')).toBe('light-paper');
    expect(sets).toEqual([]);
  });

  it('a local value the Core lacks is sent to it and changes nothing', async () => {
    local.setItem('vorel.display.v1', '{"version":1}');
    const { b, sets } = backend({ 'vorel.skin': 'dark-3d', other: 'x' });
    local.setItem('vorel.skin', 'dark-3d');
    expect(await syncPrefsFromCore(b)).toBe(false);
    await prefsWritesSettled();
    expect(sets).toEqual([['vorel.display.v1', '{"version":1}']]);
  });

  it('an unreadable Core ends the sync with false', async () => {
    const { b } = backend(null);
    local.setItem('vorel.skin', 'infernal');
    expect(await syncPrefsFromCore(b)).toBe(false);
  });

  it('mirrors only the three keys, in order, a failure not stopping the next', async () => {
    const { b, sets } = backend({}, true);
    setPrefsBackend(b);
    const s = prefsStorage();
    s.setItem('vorel.skin', 'a');
    s.setItem('vorel.skin.installed', '[]');
    s.setItem('vorel.skin.overrides', '{}');
    await prefsWritesSettled();
    expect(sets).toEqual([['vorel.skin', 'a'], ['vorel.skin.overrides', '{}']]);
    expect(local.getItem('vorel.skin.installed')).toBe('[]');
  });

  it('while a write is in flight, later writes of one key collapse into the last value', async () => {
    const { b, sets, gate, release } = backend({});
    setPrefsBackend(b);
    gate.hold = true;
    const s = prefsStorage();
    s.setItem('vorel.skin.overrides', '1');
    await Promise.resolve();
    await Promise.resolve();
    s.setItem('vorel.skin.overrides', '2');
    s.setItem('vorel.skin', 'x');
    s.setItem('vorel.skin.overrides', '3');
    gate.hold = false;
    release();
    await prefsWritesSettled();
    expect(sets).toEqual([['vorel.skin.overrides', '1'], ['vorel.skin.overrides', '3'], ['vorel.skin', 'x']]);
    expect(local.getItem('vorel.skin.overrides')).toBe('3');
  });

  it('a slow Core lets the boot go on after 2000 ms', async () => {
    vi.useFakeTimers();
    try {
      const never = () => new Promise<never>(() => {});
      const p = bootRendererPrefs('http://127.0.0.1:1', 't', never as never);
      vi.advanceTimersByTime(2000);
      expect(await p).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('boot', () => {
  it.each([
    [undefined, 'Vorel Core is not available: the shell gave no Core address'],
    [{ url: '', token: 't', error: '' }, 'Vorel Core is not available: the shell gave no Core address'],
    [{ url: null, token: null, error: 'boom & more' }, 'Vorel Core is not available: boom & more'],
  ])('refuses %j', async (core, text) => {
    const root = { textContent: '' } as unknown as Element;
    const target = { __VOREL_CORE__: core } as unknown as Window;
    await expect(bootCoreBridge(target, root)).rejects.toThrow(text);
    expect(root.textContent).toBe(text);
    expect(target.vorel).toBeUndefined();
  });

  it('keeps a bridge another host provided', async () => {
    const existing = {} as never;
    const target = { vorel: existing } as unknown as Window;
    expect(await bootCoreBridge(target, {} as Element)).toBe(false);
    expect(target.vorel).toBe(existing);
  });
});
