// The assist stand-in read by the official `openai` client: the wire form
// the Core is tested against is one that code we did not write accepts.
//
//   node openai_client_check.mjs <assist_provider.py>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import OpenAI from "openai";

const standinPath = process.argv[2];
const KEY = "sk-or-v1-standin-check-key";
let failures = 0;

function check(what, ok, detail = "") {
  if (ok) {
    console.log(`ok   ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL ${what} ${detail}`);
  }
}

async function startStandin() {
  const child = spawn("/usr/bin/python3", [standinPath, "--port", "0", "--key", KEY],
                      { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`stand-in exited with ${code}`)));
  });
  return { child, port: Number(first.trim()) };
}

async function debug(port, method, path, body) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

async function errorOf(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e;
  }
}

async function main() {
  const { child, port } = await startStandin();
  try {
    const request = { model: "vorel/test-chat", messages: [{ role: "user", content: "an idea" }],
                      max_tokens: 200, temperature: 0.9, stream: false };
    const cloud = new OpenAI({ apiKey: KEY, baseURL: `http://127.0.0.1:${port}/api/v1`, maxRetries: 0 });
    const ids = [];
    for await (const m of cloud.models.list()) ids.push(m.id);
    check("openrouter models.list", ids.includes("vorel/test-chat") && ids.includes("vorel/free-chat"),
          JSON.stringify(ids));
    const done = await cloud.chat.completions.create(request);
    const text = done.choices?.[0]?.message?.content ?? "";
    check("openrouter chat.completions.create", text.startsWith("neon synthwave"), JSON.stringify(done));

    const wrong = new OpenAI({ apiKey: "sk-or-v1-wrong", baseURL: `http://127.0.0.1:${port}/api/v1`,
                               maxRetries: 0 });
    const e401 = await errorOf(wrong.chat.completions.create(request));
    check("a wrong key is the client's authentication error", e401 instanceof OpenAI.AuthenticationError,
          String(e401));

    for (const [code, type] of [[401, OpenAI.AuthenticationError], [429, OpenAI.RateLimitError]]) {
      await debug(port, "POST", "/debug/faults", [`status:${code}`]);
      const before = (await debug(port, "GET", "/debug/requests")).length;
      const e = await errorOf(cloud.chat.completions.create(request));
      await debug(port, "POST", "/debug/faults", []);
      const after = (await debug(port, "GET", "/debug/requests")).length;
      check(`status:${code} is the client's ${type.name}`, e instanceof type, String(e));
      // Debug calls are not recorded: one request, not retried.
      check(`status:${code} sent once`, after - before === 1, `${after - before}`);
      if (code === 429) check("429 carries Retry-After", e?.headers?.get?.("retry-after") === "5");
    }

    const local = new OpenAI({ apiKey: "unused", baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
    const localIds = [];
    for await (const m of local.models.list()) localIds.push(m.id);
    check("local models.list", JSON.stringify(localIds) === '["llama3","qwen2"]', JSON.stringify(localIds));
    const localDone = await local.chat.completions.create({ ...request, model: "llama3" });
    check("local chat.completions.create",
          (localDone.choices?.[0]?.message?.content ?? "").startsWith("neon synthwave"));
  } finally {
    child.kill();
  }
  if (failures > 0) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
  }
}

main().catch((e) => {
  console.log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
