// SPDX-License-Identifier: MIT
// Builds velmar.html, the page as one self-contained file that works when opened from the disk
// (file://), where a page may load no other file: no worker script, no WebAssembly binary, no
// style sheet.
//
//   node single_page.mjs DIR
//
// DIR holds the built site (index.html and what it loads). Its style sheet and scripts go inline;
// every worker script (a `new Worker(scriptUrl('NAME'...))` of the page or of a worker) and the
// player's AudioWorklet module (`addModule(scriptUrl('NAME'))`, one file already) becomes a
// string of self.velmarInline, with the scripts it imports (importScripts) put before it, and
// scriptUrl() makes a blob: URL of it; the WebAssembly binary goes in as base64, beside the
// emscripten loader that takes it (velmar.js), as self.velmarWasmBase64. The page's
// Content-Security-Policy is replaced by one that allows exactly these inline parts, by hash.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node single_page.mjs DIR');
  process.exit(2);
}
const read = (name) => {
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) throw new Error(`single_page: ${name} is not in ${dir}`);
  return fs.readFileSync(file, 'utf-8');
};

// A script with the scripts it imports put before it, in their order (each once).
function withImports(name, seen = new Set()) {
  if (seen.has(name)) return '';
  seen.add(name);
  let source = read(name);
  let before = '';
  source = source.replace(/^importScripts\(([^)]*)\);$/m, (_, list) => {
    for (const m of list.matchAll(/'([^']+)'/g)) before += withImports(m[1], seen);
    return '';
  });
  if (name === 'velmar.js') {
    const wasm = fs.readFileSync(path.join(dir, 'velmar.wasm')).toString('base64');
    before += `self.velmarWasmBase64 = '${wasm}';\n`;
  }
  return before + source + '\n';
}

// Every worker script the page starts, and the ones they start: NAME -> the names it starts.
const starts = new Map();
const findWorkers = (source) => {
  const names = [...source.matchAll(/(?:new Worker\(scriptUrl|addModule\(moduleUrl)\('([^']+)'/g)].map((m) => m[1]);
  for (const name of names) {
    if (starts.has(name)) continue;
    starts.set(name, []);
    starts.set(name, findWorkers(withImports(name)));
  }
  return names;
};

let html = read('index.html');
const pageScripts = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
const pageStarts = pageScripts.flatMap((name) => findWorkers(read(name)));
if (!pageStarts.includes('worker.js')) throw new Error('single_page: the page starts no worker.js');

// A string of JavaScript that is safe inside an HTML <script> element.
const literal = (value) => JSON.stringify(value).replace(/</g, '\\u003c');
// The table of the workers that `names` start, each with the table of its own.
const table = (names) => {
  const entries = {};
  for (const name of names) entries[name] = table(starts.get(name)) + withImports(name);
  return names.length ? `self.velmarInline = ${literal(entries)};\n` : '';
};
const prelude = table(pageStarts);

const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf-8').digest('base64')}'`;
const scriptHashes = [];
const inlineScript = (source) => {
  const body = source.replace(/<\/script/gi, '<\\/script');
  scriptHashes.push(hash(body));
  return `<script>${body}</script>`;
};

// A page opened from the disk installs nothing: no manifest (nor its service worker, which
// page.js registers only when served).
html = html.replace(/<link rel="manifest" href="[^"]*">\n?/, '');

const css = read('style.css');
html = html.replace('<link rel="stylesheet" href="style.css">', () => `<style>${css}</style>`);
let first = true;
html = html.replace(/<script src="([^"]+)"><\/script>/g, (_, name) => {
  const script = (first ? inlineScript(prelude) + '\n' : '') + inlineScript(read(name));
  first = false;
  return script;
});
if (first) throw new Error('single_page: index.html loads no script');

// The policy of the served page, for a page of one file: its own inline parts by hash, its
// workers from blob: URLs (which take the page's policy), nothing from anywhere else.
const policy = [
  "default-src 'none'",
  `script-src ${scriptHashes.join(' ')} blob: data: 'wasm-unsafe-eval'`,
  'worker-src blob:',
  `style-src ${hash(css)}`,
  'img-src data:',
  'connect-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
const before = html;
html = html.replace(/<meta http-equiv="Content-Security-Policy" content="[^"]*">/,
  `<meta http-equiv="Content-Security-Policy" content="${policy}">`);
if (html === before) throw new Error('single_page: index.html has no Content-Security-Policy');
if (/\b(src|href)="(?!data:)[^"#]/.test(html.replace(/<script>[\s\S]*?<\/script>/g, '')))
  throw new Error('single_page: velmar.html still loads a file');
html = html.replace('<html lang="en">', '<html lang="en" data-single="true">');
fs.writeFileSync(path.join(dir, 'velmar.html'), html);
