// The web page's conversion time in headless Chromium, for bench/run.sh.
//
//   node bench/page_bench.mjs --page DIR --runs N [--plain] [--private] MODULE...
//
// The page is served cross-origin isolated, as scripts/web.sh serves it (a second worker then
// reads the file while the first converts), or with --plain without the two headers, where the
// converter's worker reads the file itself. It runs in a browser profile of its own on the disk,
// as a user's browser does (the page then keeps its songs as files on the disk), or with
// --private in a private window's kind of profile (where it keeps them as Blobs).
//
// For each module: one untimed conversion, then N timed ones, each in a freshly loaded page
// whose converter is ready. A timed run lasts from handing the file to the page's file input to
// its download link appearing (the Blob built; saving the file is not counted). Prints one line
// per module: "page MODULE SECONDS READ_MS COPY_IN_MS COPY_OUT_MS BLOB_MS WORKER_MS READER STORE", the
// medians of the total and of where the worker's time went (reading the File's slices, or
// waiting for the reading worker's, copying into and out of WebAssembly memory, building the
// Blob, and the whole conversion in the worker), how the page read the file and where it kept the
// song. Then one line
// "floor MODULE READ_MS BLOB_MS BOTH_MS": what the browser takes, in the same kind of page, for
// the two things no conversion can skip: reading the File (as the reading worker does, eight
// slices of 4 MiB in flight), building a Blob of the NTK file's size (32 MiB parts, in a
// worker), and the two at once.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const argv = process.argv.slice(2);
let pageDir = null;
let runs = 5;
let plain = false;
let privateProfile = false;
const modules = [];
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--page') pageDir = argv[++i];
  else if (argv[i] === '--runs') runs = Number(argv[++i]);
  else if (argv[i] === '--plain') plain = true;
  else if (argv[i] === '--private') privateProfile = true;
  else modules.push(path.resolve(argv[i]));
}

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
  '.wasm': 'application/wasm' };
const server = http.createServer((req, res) => {
  const url = req.url.split('?')[0];
  const name = url === '/' ? 'index.html' : url.slice(1);
  const file = path.join(pageDir, name);
  if (name.includes('/') || !fs.existsSync(file)) return res.writeHead(404).end();
  const headers = { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' };
  if (!plain) {
    headers['Cross-Origin-Opener-Policy'] = 'same-origin';
    headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
  }
  res.writeHead(200, headers);
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}/`;

const launchOptions = {
  executablePath: process.env.VELMAR_CHROMIUM || '/usr/bin/chromium',
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
};
const browser = await chromium.launch(launchOptions);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-bench-profile-'));
// A fresh page in the chosen kind of profile; close() closes it again.
async function newContext() {
  if (privateProfile) return browser.newContext();
  return chromium.launchPersistentContext(profile, launchOptions);
}
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function once(file) {
  const context = await newContext();
  const page = await context.newPage();
  await page.goto(origin);
  await page.waitForSelector('body[data-ready=true]');
  // Timed on the page's clock: the moment the link is added is seen by an observer, not by
  // polling from here, which would add its own delay.
  await page.evaluate(() => {
    window.linkAt = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (document.querySelector('li.result a[download]')) {
          observer.disconnect();
          resolve(performance.now());
        }
      });
      observer.observe(document.body, { subtree: true, childList: true });
    });
  });
  const t0 = await page.evaluate(() => performance.now());
  await page.setInputFiles('input[type=file]', file);
  await page.waitForSelector('li.result a[download]', { timeout: 300000 });
  const seconds = (await page.evaluate(() => window.linkAt) - t0) / 1000;
  const row = page.locator('li.result');
  const figure = async (name) => Number(await row.getAttribute(name));
  const result = {
    seconds,
    read: await figure('data-read-ms'),
    copyIn: await figure('data-copy-in-ms'),
    copyOut: await figure('data-copy-out-ms'),
    blob: await figure('data-blob-ms'),
    bytes: await figure('data-bytes'),
    worker: await figure('data-ms'),
    reader: await row.getAttribute('data-reader'),
    store: await row.getAttribute('data-store'),
  };
  await context.close();
  return result;
}

// The two steps alone, in a fresh page, for a File of the module and a Blob of ntkBytes.
async function floor(file, ntkBytes) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(origin);
  // An input of its own: the page's empties itself once it has taken its files.
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'floor';
    document.body.append(input);
  });
  await page.setInputFiles('#floor', file);
  const result = await page.evaluate(async (ntk) => {
    const f = document.getElementById('floor').files[0];
    const SLICE = 4 * 1024 * 1024;
    const read = async () => {
      let next = 0;
      let seen = 0;
      const lane = async () => {
        while (next < f.size) {
          const start = next;
          next = Math.min(f.size, next + SLICE);
          const bytes = await f.slice(start, next).arrayBuffer();
          seen += bytes.byteLength;
        }
      };
      await Promise.all(Array.from({ length: 8 }, lane));
      if (seen !== f.size) throw new Error('read ' + seen + ' of ' + f.size + ' bytes');
    };
    // The Blob is built in a worker, as the page's converter builds it, so that the reading
    // can go on beside it in the "both" figure.
    const code = `onmessage = (e) => {
      const part = new Uint8Array(32 * 1024 * 1024).fill(1);
      const parts = [];
      for (let left = e.data; left > 0; left -= part.length)
        parts.push(new Blob([left < part.length ? part.subarray(0, left) : part]));
      postMessage(new Blob(parts).size);
    };`;
    const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const blob = () => new Promise((resolve, reject) => {
      worker.onmessage = (e) => (e.data === ntk ? resolve() : reject(new Error('a Blob of ' + e.data)));
      worker.postMessage(ntk);
    });
    const timed = async (f) => {
      const t = performance.now();
      await f();
      return performance.now() - t;
    };
    const result = { read: await timed(read), blob: await timed(blob) };
    result.both = await timed(() => Promise.all([read(), blob()]));
    worker.terminate();
    return result;
  }, ntkBytes);
  await context.close();
  return result;
}

for (const file of modules) {
  await once(file);
  const all = [];
  for (let r = 0; r < runs; ++r) all.push(await once(file));
  const m = (key) => median(all.map((x) => x[key]));
  console.log(`page ${file} ${m('seconds').toFixed(3)} ${m('read').toFixed(0)} ` +
    `${m('copyIn').toFixed(0)} ${m('copyOut').toFixed(0)} ${m('blob').toFixed(0)} ${m('worker').toFixed(0)} ` +
    `${[...new Set(all.map((x) => x.reader))].join(',')} ${[...new Set(all.map((x) => x.store))].join(',')}`);
  const floors = [];
  for (let r = 0; r < runs; ++r) floors.push(await floor(file, all[0].bytes));
  const f = (key) => median(floors.map((x) => x[key])).toFixed(0);
  console.log(`floor ${file} ${f('read')} ${f('blob')} ${f('both')}`);
}
await browser.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
