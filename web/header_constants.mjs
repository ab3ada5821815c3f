// SPDX-License-Identifier: MIT
// Writes velmar_h.js, the numbers of libvelmar's header (include/velmar/velmar.h) that the page
// and its worker use, so that no number of the header is written again by hand: a renumbering
// there is a renumbering here at the next build.
//
//   node header_constants.mjs HEADER OUT
//
// Every enumerator `VELMAR_NAME = VALUE` of the header (VALUE a number, or `1u << N`) becomes
// VELMAR_H.NAME. The build fails when one that the page needs is missing.
import fs from 'node:fs';

const [header, out] = process.argv.slice(2);
if (!header || !out) {
  console.error('usage: node header_constants.mjs HEADER OUT');
  process.exit(2);
}
const constants = {};
for (const m of fs.readFileSync(header, 'utf-8').matchAll(/^\s*VELMAR_([A-Z0-9_]+)\s*=\s*([^,\n/]+?)\s*(?:,|\n|\/)/gm)) {
  const value = m[2].trim();
  const shift = value.match(/^(\d+)u?\s*<<\s*(\d+)$/);
  const number = shift ? Number(shift[1]) << Number(shift[2]) : /^\d+$/.test(value) ? Number(value) : null;
  if (number === null) throw new Error(`header_constants: VELMAR_${m[1]} = ${value} is no number`);
  constants[m[1]] = number;
}
const needed = ['UNROLL_PINGPONG', 'FATAL_SOURCE_EXTENSION', 'FATAL_TOO_MANY_TRACKS', 'FATAL_NOT_XM',
  'FATAL_SOURCE_TRUNCATED', 'WARNING_SOURCE_TRUNCATED', 'WARNING_SAMPLE_LENGTH'];
const absent = needed.filter((n) => !(n in constants));
if (absent.length) throw new Error(`header_constants: ${header} names no ${absent.map((n) => 'VELMAR_' + n).join(', ')}`);
fs.writeFileSync(out, `// Generated from include/velmar/velmar.h by web/header_constants.mjs at build time: the
// numbers of libvelmar's interface that the page and its worker use.
'use strict';
const VELMAR_H = Object.freeze(${JSON.stringify(constants, null, 1).replace(/\n\s*/g, ' ')});
`);
