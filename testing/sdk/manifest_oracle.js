// Answers the manifest differential tests' questions with ECMAScript itself.
// usage: node manifest_oracle.js IN OUT
// Each input line is "<op> <hex of UTF-8 text>" and gives one output line:
//   stringify -> hex of JSON.stringify(JSON.parse(s), null, 2)
//   length    -> s.length
//   patterns  -> six 0/1 digits, one per manifest pattern, in their order
//   https     -> 1 when s.slice(0, 8).toLowerCase() === "https://", else 0
'use strict';
const fs = require('fs');

const [inPath, outPath] = process.argv.slice(2);
const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const hexOf = (s) => Buffer.from(s, 'utf8').toString('hex');

const patterns = [
  /^[a-z0-9]+(?:\.[a-z0-9-]+)+$/,
  /^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/,
  /^[a-f0-9]{64}$/,
  /^https:\/\/[^\s]+$/i,
  /^(?:LicenseRef-)?[A-Za-z0-9][A-Za-z0-9.+-]*$/,
  /^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$/,
];

const ops = {
  stringify: (hex) => hexOf(JSON.stringify(JSON.parse(text(hex)), null, 2)),
  length: (hex) => String(text(hex).length),
  patterns: (hex) => patterns.map((p) => (p.test(text(hex)) ? '1' : '0')).join(''),
  https: (hex) => (text(hex).slice(0, 8).toLowerCase() === 'https://' ? '1' : '0'),
};

const out = [];
for (const line of fs.readFileSync(inPath, 'utf8').split('\n')) {
  if (line === '') continue;
  const [op, hex] = line.split(' ');
  out.push(ops[op](hex || ''));
}
fs.writeFileSync(outPath, out.join('\n') + '\n');
