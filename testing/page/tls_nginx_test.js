// The page tests' TLS nginx (tls_nginx.js): a program that cannot start, or
// ends at once, fails the start with its reason and leaves node running, so
// that the caller's clean-up still stops what it started; the real nginx
// answers over TLS with its CA, and stop() resolves once it has gone.
// Usage: node tls_nginx_test.js   (VOREL_NGINX: the nginx the build found)
'use strict';
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');

require('./tls_nginx').skipWithoutNginx();
const realNginx = process.env.VOREL_NGINX;
const failures = [];
function check(what, cond, detail) {
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}${cond || detail === undefined ? '' : ': ' + detail}`);
  if (!cond) failures.push(what);
}

// The module as loaded with VOREL_NGINX set to `program`.
function withProgram(program) {
  process.env.VOREL_NGINX = program;
  delete require.cache[require.resolve('./tls_nginx')];
  return require('./tls_nginx');
}

function get(url, ca) {
  return new Promise((resolve) => {
    https.get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', (e) => resolve({ error: e.message }));
  });
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-tls-nginx-'));
  try {
    const cases = [
      ['a program that is not there', path.join(work, 'no-such-nginx'), /^nginx did not start: spawn .*ENOENT/],
      ['a program that ends at once', '/bin/false', /^nginx did not start: nginx exited \(1\)/],
    ];
    for (const [what, program, want] of cases) {
      const { startTlsNginx } = withProgram(program);
      const got = await startTlsNginx(path.join(work, what.replace(/\W+/g, '-'))).then(
        async (n) => (await n.stop(), 'started'), (e) => e.message);
      check(`${what}: the start fails with its reason`, want.test(got), got);
    }

    const { startTlsNginx } = withProgram(realNginx);
    const nginx = await startTlsNginx(path.join(work, 'real'));
    fs.writeFileSync(path.join(nginx.www, 'hello.txt'), 'hello');
    const ca = fs.readFileSync(nginx.ca);
    const answer = await get(nginx.url('hello.txt'), ca);
    check('nginx answers over TLS with its CA', answer.status === 200 && answer.body === 'hello', JSON.stringify(answer));
    const alive = () => { try { process.kill(nginx.pid, 0); return true; } catch (e) { return e.code !== 'ESRCH'; } };
    check('nginx runs until stopped', alive());
    await nginx.stop();
    check('stop() resolves once it has gone', !alive());
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log('FAIL ' + (e.stack || e));
  process.exit(1);
});
