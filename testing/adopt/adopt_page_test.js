// The adopt page's rules run in node with a fake document and bridge:
// sizes, target lines, and the adopt view's polling to "done".
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const script = fs.readFileSync(process.argv[2], "utf8");

function element(id) {
  return {
    id, hidden: true, disabled: false, textContent: "", max: 1, value: 0, children: [],
    listeners: {},
    addEventListener(type, f) { this.listeners[type] = f; },
    focus() {},
    appendChild(c) { this.children.push(c); },
    removeChild(c) { this.children.splice(this.children.indexOf(c), 1); },
    get firstChild() { return this.children[0] || null; },
  };
}

function page(answers) {
  const els = {};
  const fields = {};
  const lists = {};
  const calls = [];
  let loaded;
  const document = {
    getElementById: (id) => (els[id] = els[id] || element(id)),
    querySelectorAll: (sel) => {
      const name = /data-field="([^"]+)"/.exec(sel)[1];
      return [(fields[name] = fields[name] || element(name))];
    },
    querySelector: (sel) => {
      const name = /data-list="([^"]+)"/.exec(sel)[1];
      return (lists[name] = lists[name] || element(name));
    },
    createElement: () => element("li"),
    addEventListener: (type, f) => { loaded = f; },
  };
  const window = {
    __VOREL_SHELL__: {
      invoke(command, args) {
        calls.push(command);
        const a = answers[command];
        const v = typeof a === "function" ? a() : a;
        return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
      },
    },
  };
  const timers = [];
  vm.runInNewContext(script, {
    window, document, Promise, Math, Date,
    setTimeout: (f) => timers.push(f),
  });
  return { window, els, fields, lists, calls, timers, load: () => loaded() };
}

const tick = () => new Promise((r) => setImmediate(r));

(async () => {
  const p = page({});
  const { size, targetLine } = p.window.__VOREL_ADOPT_PAGE__;
  const sizes = [[0, "0 bytes"], [1023, "1023 bytes"], [1024, "1.0 KB"], [10240, "10 KB"],
                 [1572864, "1.5 MB"], [undefined, "unknown"], [null, "unknown"]];
  for (const [v, text] of sizes) assert.strictEqual(size(v), text, String(v));
  assert.strictEqual(targetLine({ dir: "/a" }), "/a");
  assert.strictEqual(targetLine({ dir: "/a", bytes: 2048 }), "/a (2.0 KB)");
  assert.strictEqual(targetLine({ dir: "/a", bytes: 0, free: 1024 }), "/a (0 bytes, 1.0 KB free there)");

  // The adopt view: a problem shows "The backup cannot start" and "Try again".
  const q = page({ adopt_view: { view: "adopt", backupBytes: null, targets: [], problem: "X overlaps." } });
  q.load();
  await tick();
  assert.strictEqual(q.els["adopt"].hidden, false);
  assert.strictEqual(q.fields["errorTitle"].textContent, "The backup cannot start");
  assert.strictEqual(q.fields["error"].textContent, "X overlaps.");
  assert.strictEqual(q.els["adopt-go"].textContent, "Try again");

  // Begin, poll twice, done.
  const statuses = [
    { phase: "running", done: 0, total: 0, step: "Checking the library", error: null },
    { phase: "done", done: 2, total: 3, step: "Backing up and checking: file 2 of 3", error: null },
  ];
  const r = page({
    adopt_view: { view: "adopt", backupBytes: 1024, targets: [{ dir: "/v", bytes: 1024, free: null }], problem: null },
    adopt_begin: null,
    adopt_status: () => statuses.shift(),
  });
  r.load();
  await tick();
  assert.deepStrictEqual(r.lists["targets"].children.map((c) => c.textContent), ["/v (1.0 KB)"]);
  r.els["adopt-go"].listeners.click();
  await tick();
  assert.strictEqual(r.els["adopt-go"].disabled, true);
  assert.strictEqual(r.els["bar"].max, 1);
  r.timers.shift()();
  await tick();
  assert.strictEqual(r.els["bar"].max, 3);
  assert.strictEqual(r.fields["step"].textContent, "Backup verified. Opening Vorel…");
  assert.deepStrictEqual(r.calls, ["adopt_view", "adopt_begin", "adopt_status", "adopt_status"]);

  // The backup view: a cancelled command shows its message.
  const b = page({
    adopt_view: { view: "backup", backupBytes: 0, backupDir: "/b", createdAt: null, preRestore: null },
    backup_delete: { ok: false, cancelled: true, message: "Cancelled. Nothing was changed." },
  });
  b.load();
  await tick();
  assert.strictEqual(b.fields["backupSummary"].textContent, "Made on an unknown date, 0 bytes, in /b.");
  b.els["backup-delete"].listeners.click();
  await tick();
  assert.strictEqual(b.fields["result"].textContent, "Cancelled. Nothing was changed.");
  assert.strictEqual(b.els["backup-delete"].disabled, false);
  console.log("adopt page: all checks passed");
})().catch((e) => { console.error(e); process.exit(1); });
