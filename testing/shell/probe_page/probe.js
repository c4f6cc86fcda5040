// What the page scheme's origin may do: each answer is reported as one line
// "<name> <json>" through the window's "report" handler, then "done".
const q = new URLSearchParams(location.search);
const report = (name, value) =>
  window.webkit.messageHandlers.report.postMessage(name + " " + JSON.stringify(value));
const LIMIT_MS = 20000; // a failure that never reports itself still ends the probe

function bounded(promise) {
  return Promise.race([promise, new Promise((r) => setTimeout(() => r({ outcome: "no answer" }), LIMIT_MS))]);
}

async function post(url, token) {
  try {
    const headers = { "content-type": "application/json" };
    if (token) headers.authorization = "Bearer " + token;
    const r = await fetch(url, { method: "POST", headers, body: "[]" });
    return { outcome: "answered", status: r.status, body: (await r.text()).slice(0, 200) };
  } catch (e) {
    return { outcome: "failed", error: String(e) };
  }
}

function socket(url, protocols) {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket(url, protocols);
    } catch (e) {
      resolve({ outcome: "threw", error: String(e) });
      return;
    }
    ws.onopen = () => { resolve({ outcome: "open", protocol: ws.protocol }); ws.close(); };
    ws.onerror = () => resolve({ outcome: "error" });
  });
}

function audio(src) {
  return new Promise((resolve) => {
    const a = new Audio();
    a.preload = "auto";
    a.onloadedmetadata = () => {
      const duration = a.duration;
      a.onseeked = () => resolve({ outcome: "played", duration, seekedTo: a.currentTime });
      a.currentTime = 1.0;
    };
    a.onerror = () => resolve({ outcome: "error", code: a.error && a.error.code, message: a.error && a.error.message });
    a.src = src;
    a.load();
  });
}

(async () => {
  report("origin", location.origin);
  const logger = q.get("logger");
  if (logger) {
    report("logger-post", await bounded(post(logger + "/post")));
    report("logger-ws", await bounded(socket(logger.replace("http:", "ws:") + "/ws")));
  }
  const core = q.get("core");
  const token = q.get("token");
  if (core) {
    report("core-post", await bounded(post(core + "/v1/ipc/test:echo", token)));
    report("core-ws", await bounded(socket(core.replace("http:", "ws:") + "/v1/events", ["vorel.v1", "vorel.bearer." + token])));
  }
  if (q.get("scheme-audio")) report("scheme-audio", await bounded(audio(q.get("scheme-audio"))));
  if (q.get("http-audio")) report("http-audio", await bounded(audio(q.get("http-audio"))));
  window.webkit.messageHandlers.report.postMessage("done");
})();
