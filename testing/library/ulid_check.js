// Checks library ids against the npm ulid package: each input line is
// "<t> <id>"; the id's time part must be encodeTime(t, 10) in lower case and
// decodeTime of the id must give t back. Prints the first mismatch.
const fs = require('fs');
const { encodeTime, decodeTime } = require('./node_modules/ulid');
for (const line of fs.readFileSync(process.argv[2], 'utf8').trim().split('\n')) {
  const [t, id] = line.split(' ');
  const time = Number(t);
  if (encodeTime(time, 10).toLowerCase() !== id.slice(0, 10) || decodeTime(id.toUpperCase()) !== time) {
    console.log('mismatch', line);
    process.exit(1);
  }
}
