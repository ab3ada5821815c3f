// The web page's conversion time in headless Chromium, for bench/run.sh.
//
//   node bench/page_bench.mjs --page DIR --runs N MODULE...
//
// For each module: one untimed conversion, then N timed ones, each in a freshly loaded page
// whose converter is ready. A timed run lasts from handing the file to the page's file input to
// its download link appearing (the Blob built; saving the file is not counted). Prints one line
// per module: "page MODULE SECONDS READ_MS COPY_IN_MS COPY_OUT_MS BLOB_MS WORKER_MS", the medians
// of the total and of where the worker's time went (reading the File's slices, copying into and
// out of WebAssembly memory, building the Blob, and the whole conversion in the worker).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const argv = process.argv.slice(2);
let pageDir = null;
let runs = 5;
const modules = [];
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--page') pageDir = argv[++i];
  else if (argv[i] === '--runs') runs = Number(argv[++i]);
  else modules.push(path.resolve(argv[i]));
}

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
  '.wasm': 'application/wasm' };
const server = http.createServer((req, res) => {
  const name = req.url === '/' ? 'index.html' : req.url.slice(1).split('?')[0];
  const file = path.join(pageDir, name);
  if (name.includes('/') || !fs.existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: process.env.VELMAR_CHROMIUM || '/usr/bin/chromium',
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function once(file) {
  const context = await browser.newContext();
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
    worker: await figure('data-ms'),
  };
  await context.close();
  return result;
}

for (const file of modules) {
  await once(file);
  const all = [];
  for (let r = 0; r < runs; ++r) all.push(await once(file));
  const m = (key) => median(all.map((x) => x[key]));
  console.log(`page ${file} ${m('seconds').toFixed(3)} ${m('read').toFixed(0)} ` +
    `${m('copyIn').toFixed(0)} ${m('copyOut').toFixed(0)} ${m('blob').toFixed(0)} ${m('worker').toFixed(0)}`);
}
await browser.close();
server.close();
