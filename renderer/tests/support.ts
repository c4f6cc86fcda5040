// Test helpers: a Map-backed storage installed as the global localStorage.
export class MemoryStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}

export function installLocalStorage(): MemoryStorage {
  const s = new MemoryStorage();
  Object.defineProperty(globalThis, 'localStorage', { value: s, configurable: true, writable: true });
  return s;
}

/** A fetch that answers from a function of (url, body) and records every request. */
export function fakeFetch(answer: (url: string, body: string) => { status: number; body: string } | Error) {
  const calls: { url: string; headers: Record<string, string>; body: string }[] = [];
  const fn = async (url: string, init: { headers: Record<string, string>; body: string }) => {
    calls.push({ url, headers: init.headers, body: init.body });
    const a = answer(url, init.body);
    if (a instanceof Error) throw a;
    return { status: a.status, text: async () => a.body };
  };
  return { fn, calls };
}
