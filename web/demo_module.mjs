// SPDX-License-Identifier: MIT
// Writes demo.js, the demo module (demo/mph.xm, GPL-2+, see demo/README.md) as base64 for the
// page's "Try the demo module" button and for the worker's warm-up, so that both the served
// site and velmar.html (which may load no file) hold it.
//
//   node demo_module.mjs MODULE OUT
import fs from 'node:fs';
import path from 'node:path';

const [module, out] = process.argv.slice(2);
if (!module || !out) {
  console.error('usage: node demo_module.mjs MODULE OUT');
  process.exit(2);
}
const bytes = fs.readFileSync(module);
fs.writeFileSync(out, `// Generated from demo/${path.basename(module)} by web/demo_module.mjs: the demo module, the theme
// of the game VoR, copyright 2001 Paul Holt, 2004 Joshua Grams, 2007 Jason Woofenden, under the
// GNU General Public License, version 2 or later (see demo/README.md in Velmar's source).
'use strict';
const VELMAR_DEMO = Object.freeze({ name: ${JSON.stringify(path.basename(module))}, base64: '${bytes.toString('base64')}' });
function demoBytes() {
  const raw = atob(VELMAR_DEMO.base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}
`);
