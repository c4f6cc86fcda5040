// How much longer the page and media tests' deadlines are in this run:
// VOREL_TEST_TIME_SCALE, by the rule the C++, Python and shell tests read it
// by: a positive finite number, fractions included ("1.5"); anything else
// (unset, empty, blanks, "+2", hex, zero or negative) is 1.
'use strict';

function timeScale(text) {
  if (typeof text !== 'string' || !/^([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/.test(text)) return 1;
  const v = Number(text);
  return Number.isFinite(v) && v > 0 ? v : 1;
}

module.exports = { timeScale, TIME_SCALE: timeScale(process.env.VOREL_TEST_TIME_SCALE) };
