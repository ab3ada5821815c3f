// SPDX-License-Identifier: MIT
// Writes the site's sw.js from web/sw.js: the list of the site's files (site.txt) and a version,
// the SHA-256 of their contents, so that a new build is a new service worker.
//
//   node service_worker.mjs TEMPLATE DIR
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const [template, dir] = process.argv.slice(2);
if (!template || !dir) {
  console.error('usage: node service_worker.mjs TEMPLATE DIR');
  process.exit(2);
}
const files = fs.readFileSync(path.join(dir, 'site.txt'), 'utf-8').split('\n')
  .filter((f) => f !== '' && f !== 'sw.js');
const hash = createHash('sha256');
for (const f of files) hash.update(f + '\0').update(fs.readFileSync(path.join(dir, f)));
let source = fs.readFileSync(template, 'utf-8');
const listed = source.replace('[/* site files */]', JSON.stringify(files))
  .replace("'/* version */'", `'${hash.digest('hex').slice(0, 16)}'`);
if (listed === source) throw new Error('service_worker: the template has no list to fill');
fs.writeFileSync(path.join(dir, 'sw.js'), listed);
