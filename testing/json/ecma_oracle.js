// Answers ECMAScript questions for the differential tests of core/json.
// usage: node ecma_oracle.js IN OUT
// Each input line is "<op> <hex>" and gives one output line, in order:
//   num      hex = 8 bytes of a double (big-endian) -> "String(x) JSON.stringify(x)"
//   tonumber hex = UTF-8 text   -> 8 bytes of Number(s), big-endian hex
//   length   hex = UTF-8 text   -> s.length
//   trim     hex = UTF-8 text   -> hex of the UTF-8 of s.trim()
//   uri      hex = UTF-8 text   -> encodeURIComponent(s)
'use strict';
const fs = require('fs');

const [inPath, outPath] = process.argv.slice(2);
const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const hexOf = (s) => Buffer.from(s, 'utf8').toString('hex');
const bits = Buffer.alloc(8);

const ops = {
  num(hex) {
    const x = Buffer.from(hex, 'hex').readDoubleBE(0);
    return String(x) + ' ' + JSON.stringify(x);
  },
  tonumber(hex) {
    bits.writeDoubleBE(Number(text(hex)), 0);
    return bits.toString('hex');
  },
  length: (hex) => String(text(hex).length),
  trim: (hex) => hexOf(text(hex).trim()),
  uri: (hex) => encodeURIComponent(text(hex)),
};

const out = [];
for (const line of fs.readFileSync(inPath, 'latin1').split('\n')) {
  if (line === '') continue;
  const space = line.indexOf(' ');
  const op = ops[line.slice(0, space)];
  if (!op) throw new Error('unknown op in line: ' + line);
  out.push(op(line.slice(space + 1)));
}
fs.writeFileSync(outPath, out.join('\n') + '\n');
