// SPDX-License-Identifier: MIT
// Writes velmar_h.js, the numbers of libvelmar's header (include/velmar/velmar.h) that the page
// and its worker use, so that no number of the header is written again by hand: a renumbering
// there is a renumbering here at the next build.
//
//   node header_constants.mjs HEADER OUT SCRIPT...
//
// Every enumerator `VELMAR_NAME = VALUE` of the header (VALUE a number, or `1u << N`) becomes
// VELMAR_H.NAME. The SCRIPTs are the page's and the worker's: each name they read as
// `VELMAR_H.NAME` must be in the header, or the build fails naming it, so that a name renamed
// or removed there fails here rather than giving the page `undefined`. A script reads the names
// in that form alone: one that takes VELMAR_H under another name, or by an index, fails too.
import fs from 'node:fs';
import path from 'node:path';

const [header, out, ...scripts] = process.argv.slice(2);
if (!header || !out) {
  console.error('usage: node header_constants.mjs HEADER OUT SCRIPT...');
  process.exit(2);
}
const fail = (message) => {
  console.error(`header_constants: ${message}`);
  process.exit(1);
};

const constants = {};
for (const m of fs.readFileSync(header, 'utf-8').matchAll(/^\s*VELMAR_([A-Z0-9_]+)\s*=\s*([^,\n/]+?)\s*(?:,|\n|\/)/gm)) {
  const value = m[2].trim();
  const shift = value.match(/^(\d+)u?\s*<<\s*(\d+)$/);
  const number = shift ? Number(shift[1]) << Number(shift[2]) : /^\d+$/.test(value) ? Number(value) : null;
  if (number === null) fail(`VELMAR_${m[1]} = ${value} is no number`);
  constants[m[1]] = number;
}

// The names each script reads, where it reads them (comments left out).
const absent = [];
for (const script of scripts) {
  const source = fs.readFileSync(script, 'utf-8').replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\//g, '');
  const name = path.basename(script);
  for (const m of source.matchAll(/\bVELMAR_H\b(\s*\.\s*([A-Za-z0-9_$]+))?/g)) {
    const line = source.slice(0, m.index).split('\n').length;
    if (!m[2]) fail(`${name}:${line}: VELMAR_H is read only as VELMAR_H.NAME, whose NAME the build checks`);
    if (!(m[2] in constants)) absent.push(`${name}:${line}: VELMAR_H.${m[2]} (VELMAR_${m[2]})`);
  }
}
if (absent.length) fail(`${header} names none of these:\n  ${absent.join('\n  ')}`);

fs.writeFileSync(out, `// Generated from include/velmar/velmar.h by web/header_constants.mjs at build time: the
// numbers of libvelmar's interface that the page and its worker use.
'use strict';
const VELMAR_H = Object.freeze(${JSON.stringify(constants, null, 1).replace(/\n\s*/g, ' ')});
`);
