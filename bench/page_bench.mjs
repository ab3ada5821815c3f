// SPDX-License-Identifier: MIT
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
// song. Then one line "floor MODULE FLOOR_MS SLICES_MS STREAM_MS STORE": the medians of what the
// browser takes, in the same kind of page, for reading the File in one worker while another
// writes the song's bytes into a file of the origin private file system, with each of its two
// readers, and the faster of the two (see floor() below); STORE is where the page kept the song.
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
  if (privateProfile) {
    // A browser of its own each time: Blobs of closed pages may hold the browser's memory a
    // while, and a private window's Blobs all live there.
    const own = await chromium.launch(launchOptions);
    const context = await own.newContext();
    const close = context.close.bind(context);
    context.close = async () => {
      await close();
      await own.close();
    };
    return context;
  }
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
  // Timed on the page's clock, from the input's change event (the files chosen: the driver's own
  // delay in handing them over is not the page's) to the moment the link is added, seen by an
  // observer rather than by polling from here, which would add its own delay.
  await page.evaluate(() => {
    window.chosenAt = new Promise((resolve) => {
      window.addEventListener('change', () => resolve(performance.now()), { capture: true, once: true });
    });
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
  await page.setInputFiles('input[type=file]', file);
  await page.waitForSelector('li.result a[download]', { timeout: 300000 });
  const seconds = (await page.evaluate(async () => await window.linkAt - await window.chosenAt)) / 1000;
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

// The floor: what the browser itself takes, in a fresh page of the same kind, for the two things
// no conversion can skip, at once, in two workers started together: one reads the File with one
// of the browser's fast readers (slices of 4 MiB read with arrayBuffer() eight at a time, or a
// BYOB reader of File.stream() into a buffer of 8 MiB), the other writes the song's number of
// bytes (ntkBytes) into a file of the origin private file system through a sync access handle,
// 8 MiB a write. The floor is the time until both have ended; each reader is timed in a page of
// its own, and the faster one is the floor.
async function floor(file, ntkBytes, reader) {
  const context = await newContext();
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
  const result = await page.evaluate(async ([ntk, reader]) => {
    const readCode = `onmessage = async (e) => {
      const { file, reader } = e.data;
      let seen = 0;
      if (reader === 'slices') {
        const SLICE = 4 * 1024 * 1024;
        const pending = [];
        let next = 0;
        while (next < file.size || pending.length) {
          while (pending.length < 8 && next < file.size) {
            const end = Math.min(file.size, next + SLICE);
            pending.push(file.slice(next, end).arrayBuffer());
            next = end;
          }
          seen += (await pending.shift()).byteLength;
        }
      } else {
        const r = file.stream().getReader({ mode: 'byob' });
        let buffer = new ArrayBuffer(8 * 1024 * 1024);
        for (;;) {
          const { done, value } = await r.read(new Uint8Array(buffer));
          if (done) break;
          seen += value.length;
          buffer = value.buffer;
        }
      }
      postMessage(seen === file.size ? 0 : -1);
    };`;
    const writeCode = `let access = null;
    let root = null;
    onmessage = async (e) => {
      if (e.data.open) {
        root = await navigator.storage.getDirectory();
        const handle = await root.getFileHandle('velmar-floor', { create: true });
        access = await handle.createSyncAccessHandle();
        access.truncate(0);
        postMessage('open');
        return;
      }
      const piece = new Uint8Array(8 * 1024 * 1024).fill(0x5a);
      let at = 0;
      while (at < e.data.ntk) at += access.write(piece.subarray(0, Math.min(piece.length, e.data.ntk - at)), { at });
      access.flush();
      const size = access.getSize();
      access.close();
      await root.removeEntry('velmar-floor');
      postMessage(size === e.data.ntk ? 0 : -1);
    };`;
    const f = document.getElementById('floor').files[0];
    const start = (code) => new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const answer = (worker) => new Promise((resolve, reject) => {
      worker.onmessage = (e) => resolve(e.data);
      worker.onerror = (e) => reject(new Error('a floor worker failed: ' + e.message));
    });
    const readWorker = start(readCode);
    const writeWorker = start(writeCode);
    const opened = answer(writeWorker);
    writeWorker.postMessage({ open: true });
    await opened;
    const t = performance.now();
    const read = answer(readWorker).then((r) => [r, performance.now()]);
    const written = answer(writeWorker).then((r) => [r, performance.now()]);
    readWorker.postMessage({ file: f, reader });
    writeWorker.postMessage({ ntk });
    const [[r, readEnd], [w, writeEnd]] = await Promise.all([read, written]);
    readWorker.terminate();
    writeWorker.terminate();
    if (r < 0 || w < 0) throw new Error('the floor read or wrote the wrong number of bytes');
    return Math.max(readEnd, writeEnd) - t;
  }, [ntkBytes, reader]);
  await context.close();
  return result;
}

// The page's runs and the floor's taken in turn, one of each after the other, so that a machine
// busy with other work slows both alike (on a shared machine the load moved the floor alone by
// half its time when all of its runs came after all of the page's).
for (const file of modules) {
  const first = await once(file);
  const all = [];
  const floors = [];
  // A floor whose page crashes counts as no figure: NaN, printed as such.
  const tryFloor = (way) => floor(file, first.bytes, way).catch((e) => {
    console.error(`floor ${file} ${way}: ${e.message.split('\n')[0]}`);
    return NaN;
  });
  for (let r = 0; r < runs; ++r) {
    all.push(await once(file));
    floors.push({ slices: await tryFloor('slices'), stream: await tryFloor('stream') });
  }
  const m = (key) => median(all.map((x) => x[key]));
  console.log(`page ${file} ${m('seconds').toFixed(3)} ${m('read').toFixed(0)} ` +
    `${m('copyIn').toFixed(0)} ${m('copyOut').toFixed(0)} ${m('blob').toFixed(0)} ${m('worker').toFixed(0)} ` +
    `${[...new Set(all.map((x) => x.reader))].join(',')} ${[...new Set(all.map((x) => x.store))].join(',')}`);
  const f = (key) => median(floors.map((x) => x[key]).filter((v) => !Number.isNaN(v)));
  console.log(`floor ${file} ${Math.min(f('slices'), f('stream')).toFixed(0)} ${f('slices').toFixed(0)} ` +
    `${f('stream').toFixed(0)} ${all[0].store}`);
}
await browser.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
