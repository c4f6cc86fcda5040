#!/usr/bin/env node
// The Node-script sidecar stand-in: a health route behind the session header.
import http from "node:http";
const i = process.argv.lastIndexOf("--port");
const port = Number(process.argv[i + 1]);
const session = process.env.VOREL_SESSION ?? "";
http
  .createServer((req, res) => {
    const ok = session !== "" && req.headers["x-vorel-session"] === session;
    res.writeHead(ok ? 200 : 401, { "content-type": "application/json" });
    res.end(JSON.stringify(ok ? { ok: true, electron: process.env.ELECTRON_RUN_AS_NODE ?? null } : {}));
  })
  .listen(port, "127.0.0.1");
