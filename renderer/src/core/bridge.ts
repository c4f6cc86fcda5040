// The Core bridge: verb calls over the Core's loopback HTTP interface, the
// event stream over its WebSocket, and the routing of native channels to the
// desktop shell. Lives as long as the page; single event loop.
import { EVENT_METHODS, VERB_METHODS, type Vorel } from './channels';
import {
  GESTURE_CHANNELS,
  GESTURE_COMMAND,
  MAXIMIZE_EVENT,
  NATIVE_CHANNELS,
  NATIVE_ONLY_CHANNELS,
  err,
  errorMessage,
  ok,
  type ShellHost,
  type VerbResult,
} from './renderer-prefs';

export const RECONNECT_BASE_MS = 250;
export const RECONNECT_CAP_MS = 5000;
export const RECONNECT_EXPONENT_CAP = 16;
export const EVENTS_SUBPROTOCOL = 'vorel.v1';
export const BEARER_SUBPROTOCOL_PREFIX = 'vorel.bearer.';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyFn = (...args: any[]) => any;
export type FetchLike = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
  status: number;
  text(): Promise<string>;
}>;

/** The part of a WebSocket the stream uses. */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  close(): void;
}
export type SocketFactory = (url: string, protocols: string[]) => SocketLike;
export type StreamState = 'idle' | 'connecting' | 'open' | 'reconnecting' | 'closed';

/** The argument array's JSON: trailing undefined dropped, the rest as null. Throws when not serialisable. */
export function encodeArgs(args: unknown[]): string {
  let end = args.length;
  while (end > 0 && args[end - 1] === undefined) end--;
  return JSON.stringify(args.slice(0, end).map((a) => (a === undefined ? null : a)));
}

/** One answer of the Core, whatever its status, as a verb result. */
export function decodeResponse(channel: string, status: number, text: string): VerbResult<unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const env = value as Record<string, unknown>;
    if (env.ok === true) return ok('data' in env ? env.data : null);
    if (env.ok === false) {
      return err(typeof env.error === 'string' && env.error !== '' ? env.error : `${channel} failed (HTTP ${status})`);
    }
  }
  if (status === 401 || status === 403) return err(`Core refused the token (HTTP ${status})`);
  return err(`unexpected response from Core for ${channel} (HTTP ${status})`);
}

export type Invoke = (channel: string, ...args: unknown[]) => Promise<VerbResult<unknown>>;

/** One verb caller on the Core's address. */
export function createHttpInvoke(baseUrl: string, token: string, fetchFn?: FetchLike): Invoke {
  const base = baseUrl.replace(/\/+$/, '');
  return async (channel, ...args) => {
    let body: string;
    try {
      body = encodeArgs(args);
    } catch (e) {
      return err(`${channel}: arguments are not JSON-serializable (${errorMessage(e)})`);
    }
    const f = fetchFn ?? (typeof fetch === 'function' ? (fetch.bind(globalThis) as unknown as FetchLike) : undefined);
    try {
      if (!f) throw new Error('no fetch implementation in this environment');
      const res = await f(`${base}/v1/ipc/${encodeURIComponent(channel)}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
        body,
      });
      const text = await res.text();
      return decodeResponse(channel, res.status, text);
    } catch (e) {
      return err(`Core unreachable for ${channel}: ${errorMessage(e)}`);
    }
  };
}

export function eventsUrl(baseUrl: string): string {
  return baseUrl.replace(/\/+$/, '').replace(/^http/i, 'ws') + '/v1/events';
}

export function eventsProtocols(token: string): string[] {
  return [EVENTS_SUBPROTOCOL, BEARER_SUBPROTOCOL_PREFIX + token];
}

export function reconnectDelay(attempt: number, base = RECONNECT_BASE_MS, cap = RECONNECT_CAP_MS): number {
  return Math.min(cap, base * 2 ** Math.min(attempt, RECONNECT_EXPONENT_CAP));
}

export interface StreamOptions {
  socketFactory?: SocketFactory;
  baseDelayMs?: number;
  capDelayMs?: number;
  onState?: (state: StreamState) => void;
  onListenerError?: (channel: string, error: unknown) => void;
}

/** The Core's event stream: one socket, reconnected with a capped back-off for as long as the page lives. */
export class EventStream {
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private socket: SocketLike | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private attempt = 0;
  private current: StreamState = 'idle';

  constructor(
    private readonly url: string,
    private readonly protocols: string[],
    private readonly options: StreamOptions = {},
  ) {}

  state(): StreamState {
    return this.current;
  }

  private setState(s: StreamState) {
    this.current = s;
    this.options.onState?.(s);
  }

  subscribe(channel: string, listener: (payload: unknown) => void): () => void {
    if (this.current === 'closed') return () => {};
    const wrapper = (payload: unknown) => listener(payload);
    let set = this.listeners.get(channel);
    if (!set) this.listeners.set(channel, (set = new Set()));
    set.add(wrapper);
    if (!this.socket && !this.timer) this.connect();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const s = this.listeners.get(channel);
      if (!s) return;
      s.delete(wrapper);
      if (s.size === 0 && this.listeners.get(channel) === s) this.listeners.delete(channel);
    };
  }

  private connect() {
    this.setState(this.attempt === 0 ? 'connecting' : 'reconnecting');
    let socket: SocketLike;
    try {
      const factory =
        this.options.socketFactory ??
        (typeof WebSocket === 'function'
          ? (u: string, p: string[]) => new WebSocket(u, p) as unknown as SocketLike
          : () => {
              throw new Error('no WebSocket implementation in this environment');
            });
      socket = factory(this.url, this.protocols);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.attempt = 0;
      this.setState('open');
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      this.dispatch(ev.data);
    };
    const fail = () => {
      if (this.socket !== socket) return;
      this.detach(socket);
      this.socket = null;
      this.scheduleReconnect();
    };
    socket.onerror = fail;
    socket.onclose = fail;
  }

  private detach(socket: SocketLike) {
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // Already closed.
    }
  }

  private scheduleReconnect() {
    if (this.current === 'closed' || this.timer) return;
    const wait = reconnectDelay(this.attempt, this.options.baseDelayMs, this.options.capDelayMs);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.attempt += 1;
      this.setState('reconnecting');
      this.connect();
    }, wait);
  }

  private dispatch(data: unknown) {
    if (typeof data !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!frame || typeof frame !== 'object') return;
    const { channel, payload } = frame as { channel?: unknown; payload?: unknown };
    if (typeof channel !== 'string') return;
    const set = this.listeners.get(channel);
    if (!set) return;
    for (const l of [...set]) {
      try {
        l(payload);
      } catch (e) {
        this.options.onListenerError?.(channel, e);
      }
    }
  }

  close() {
    this.setState('closed');
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.listeners.clear();
    if (this.socket) this.detach(this.socket);
    this.socket = null;
  }
}

/** Native handlers by channel. */
export interface NativeAdapter {
  handlers: Record<string, (...args: unknown[]) => Promise<VerbResult<unknown>>>;
  onMaximizeChange(cb: (maximized: boolean) => void): () => void;
}

const isVerbResult = (v: unknown): v is VerbResult<unknown> => {
  if (!v || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return (r.ok === true && 'data' in r) || (r.ok === false && typeof r.error === 'string');
};

/** The native adapter over the shell host. */
export function nativeAdapter(shell: ShellHost): NativeAdapter {
  const maximized = async () => ok({ maximized: (await shell.invoke('window_is_maximized', {})) === true });
  const handlers: NativeAdapter['handlers'] = {
    'window:minimize': async () => (await shell.invoke('window_minimize', {}), ok(null)),
    'window:toggleMaximize': async () => {
      await shell.invoke('window_toggle_maximize', {});
      return maximized();
    },
    'window:isMaximized': maximized,
    'window:close': async () => (await shell.invoke('window_close', {}), ok(null)),
  };
  for (const channel of GESTURE_CHANNELS) {
    handlers[channel] = async (...args) => {
      const answer = await shell.invoke(GESTURE_COMMAND, { channel, args });
      return isVerbResult(answer) ? answer : err(`${channel}: the shell returned no result`);
    };
  }
  return {
    handlers,
    onMaximizeChange(cb) {
      let stopped = false;
      let release: (() => void) | null = null;
      shell
        .listen(MAXIMIZE_EVENT, (ev) => {
          if (!stopped) cb(ev?.payload === true);
        })
        .then(
          (unlisten) => {
            if (stopped) unlisten();
            else release = unlisten;
          },
          () => {
            // A failed subscription leaves the toggle's label as it was.
          },
        );
      return () => {
        if (stopped) return;
        stopped = true;
        release?.();
      };
    },
  };
}

async function runNative(handler: (...a: unknown[]) => Promise<VerbResult<unknown>>, args: unknown[]) {
  try {
    return await handler(...args);
  } catch (e) {
    return err(errorMessage(e));
  }
}

export interface ClientOptions {
  baseUrl: string;
  token: string;
  native?: NativeAdapter | null;
  fetch?: FetchLike;
  socketFactory?: SocketFactory;
  reconnectBaseMs?: number;
  reconnectCapMs?: number;
  onStateChange?: (state: StreamState) => void;
  onListenerError?: (channel: string, error: unknown) => void;
}

export interface VorelClient {
  bridge: Vorel;
  invoke: Invoke;
  subscribe(channel: string, listener: (payload: unknown) => void): () => void;
  channels: { invoke: Invoke; on(channel: string, cb: (payload: unknown) => void): () => void };
  connectionState(): StreamState;
  close(): void;
}

export function createVorelClient(o: ClientOptions): VorelClient {
  const baseUrl = o.baseUrl.replace(/\/+$/, '');
  const http = createHttpInvoke(baseUrl, o.token, o.fetch);
  const stream = new EventStream(eventsUrl(baseUrl), eventsProtocols(o.token), {
    socketFactory: o.socketFactory,
    baseDelayMs: o.reconnectBaseMs,
    capDelayMs: o.reconnectCapMs,
    onState: o.onStateChange,
    onListenerError: o.onListenerError,
  });
  const native = o.native ?? null;
  const invoke: Invoke = async (channel, ...args) => {
    const handler = NATIVE_CHANNELS.includes(channel) ? native?.handlers[channel] : undefined;
    if (handler) return runNative(handler, args);
    if ((NATIVE_ONLY_CHANNELS as readonly string[]).includes(channel)) {
      return err(`${channel} needs the native app and is not available in this client`);
    }
    return http(channel, ...args);
  };
  const subscribe = (channel: string, listener: (payload: unknown) => void) => stream.subscribe(channel, listener);
  const on = (channel: string, cb: (payload: unknown) => void): (() => void) => {
    if (channel === MAXIMIZE_EVENT) return native ? native.onMaximizeChange((m) => cb(m)) : () => {};
    return subscribe(channel, cb);
  };
  const bridge: Record<string, Record<string, AnyFn>> = {};
  for (const [group, methods] of Object.entries(VERB_METHODS)) {
    const g: Record<string, AnyFn> = (bridge[group] = {});
    for (const [name, channel] of Object.entries(methods)) g[name] = (...args: unknown[]) => invoke(channel, ...args);
  }
  for (const [group, methods] of Object.entries(EVENT_METHODS)) {
    const g = (bridge[group] ??= {});
    for (const [name, channel] of Object.entries(methods)) g[name] = (cb: (payload: unknown) => void) => on(channel, cb);
  }
  return {
    bridge: bridge as unknown as Vorel,
    invoke,
    subscribe,
    channels: { invoke, on },
    connectionState: () => stream.state(),
    close: () => stream.close(),
  };
}

/** The bridge alone, as the page installs it. */
export function createVorelBridge(o: ClientOptions): Vorel {
  return createVorelClient(o).bridge;
}
