// SPDX-License-Identifier: MIT
// The web page in headless Chromium against the command line: the same modules must give the
// same NTK bytes, the same transcript (as code page 437 shows it) and the same outcome.
//
//   node page_test.mjs CASE --page DIR --velmar BIN --manifest tests/corpus.tsv --make-xm BIN
//                           --work DIR --screenshots DIR
//
// CASE: corpus, damaged, spoof, drop, large, plain, unloadable, changed, opfs, report, pingpong, split,
// layout, list, file, firefox, picker, advice, offline, demo. Exit status 0 passed, 1 failed, 77
// skipped (a missing browser, page or corpus; with CI=true these fail instead, loudly).
//
// The page is served cross-origin isolated, as scripts/web.sh serves it, so its converter reads
// the file through a second worker and shared memory; the plain case serves it without the two
// headers, where the converter reads the file itself.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const ci = process.env.CI === 'true';

function parseArgs(argv) {
  const args = { case: argv[0] };
  for (let i = 1; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  return args;
}
const args = parseArgs(process.argv.slice(2));
for (const key of ['page', 'velmar', 'manifest', 'make-xm', 'work', 'screenshots'])
  if (args[key]) args[key] = path.resolve(args[key]);
const chromiumPath = process.env.VELMAR_CHROMIUM || '/usr/bin/chromium';
const firefoxPath = process.env.VELMAR_FIREFOX || '/usr/bin/firefox-esr';

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.log('FAIL: ' + what);
  }
}
function missing(what) {
  console.log((ci ? 'FAIL (CI): ' : 'SKIP: ') + what);
  process.exit(ci ? 1 : SKIP);
}

// ---- the command line, as a user runs it in the module's folder ----

// A small XM module: a drum kit of three samples, the first empty, notes 37 and 38 on the
// other two, on two channels of one pattern of four rows (unpacked cells), some notes without an
// instrument number.
function drumKitModule() {
  const u16 = (v) => [v & 255, v >> 8];
  const u32 = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, v >>> 24];
  const text = (s, n) => [...Buffer.from(s.padEnd(n, '\0').slice(0, n), 'latin1')];
  const head = [...text('Extended Module: ', 17), ...text('Kit', 20), 0x1a, ...text('FastTracker v2.00', 20),
    ...u16(0x104), ...u32(276), ...u16(1), ...u16(0), ...u16(2), ...u16(1), ...u16(1), ...u16(1),
    ...u16(6), ...u16(125), ...new Array(256).fill(0)];
  const cell = (note, ins) => [note, ins, 0, 0, 0];
  const empty = cell(0, 0);
  const cells = [...cell(37, 1), ...empty, ...cell(38, 0), ...empty, ...cell(37, 1), ...empty, ...empty,
    ...cell(38, 1)];
  const pattern = [...u32(9), 0, ...u16(4), ...u16(cells.length), ...cells];
  const map = new Array(96).fill(0);
  map[36] = 1;
  map[37] = 2;
  const extension = [...u32(40), ...map, ...new Array(234 - 4 - 96).fill(0)];
  const sample = (data, name) => [...u32(data.length), ...u32(0), ...u32(0), 64, 0, 0, 128, 0, 0,
    ...text(name, 22)];
  const kick = [40, -10, -10, -10, -10, 5].map((v) => v & 255);
  const snare = [20, 30, -60, 25, -15].map((v) => v & 255);
  const instrument = [...u32(263), ...text('Kit', 22), 0, ...u16(3), ...extension, ...sample([], 'none'),
    ...sample(kick, 'Kick'), ...sample(snare, 'Snare'), ...kick, ...snare];
  return Buffer.from([...head, ...pattern, ...instrument]);
}

const scratch = fs.mkdtempSync(path.join(args.work || os.tmpdir(), 'velmar-page-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Runs `velmar [OPTION]... NAME` in a folder of its own holding the module under that name.
function runCli(bytes, name, options = []) {
  const dir = fs.mkdtempSync(path.join(scratch, 'cli-'));
  fs.writeFileSync(path.join(dir, name), bytes);
  const r = spawnSync(args.velmar, [...options, name], { cwd: dir, maxBuffer: 1 << 26 });
  if (r.error || r.status === null) throw new Error(`${args.velmar} did not run: ${r.error ?? r.signal}`);
  const outputs = fs.readdirSync(dir).filter((f) => f !== name);
  check(outputs.length <= 1, `${name}: the command line left ${outputs.join(', ')}`);
  const ntkName = outputs[0] ?? null;
  const ntk = ntkName ? fs.readFileSync(path.join(dir, ntkName)) : null;
  fs.rmSync(dir, { recursive: true, force: true });
  return { status: r.status, stdout: r.stdout, ntkName, ntk };
}

// The transcript as the page shows it: the lines that name the files decoded as the UTF-8 they
// are, every other line as a DOS console shows it, from code page 437 (by Python's codec, not by
// the page's own table).
function shown(bytes) {
  const r = spawnSync('python3', ['-c', `import re, sys
lines = sys.stdin.buffer.read().split(b"\\n")
out = [l.decode("utf-8") if re.match(rb"(Sourcefile|Destinationfile): ", l) else l.decode("cp437") for l in lines]
sys.stdout.buffer.write("\\n".join(out).encode("utf-8"))`], { input: bytes, maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error('python3 decoding failed: ' + r.stderr);
  return r.stdout.toString('utf-8');
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// ---- the page, served on this machine only ----

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
  '.wasm': 'application/wasm', '.webmanifest': 'application/manifest+json', '.png': 'image/png' };

function serve(dir, isolated) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(dir, name);
    if (name.includes('/') || name.includes('..') || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' };
    if (isolated) {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
    }
    res.writeHead(200, headers);
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Every page records the Content-Security-Policy violations it sees: none may happen.
const watchPolicy = () => {
  window.policyViolations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));
};

// The page in a fresh browser: in a private window's kind of profile, or with `profile` in one
// on the disk (a folder), as a user's browser has. `query` goes after the page's address; `file`
// opens that file from the disk (file://) instead of the served page. `context` holds more
// options of the browser context (a phone's viewport, a colour scheme); `site` serves another
// build of the page than --page.
// Returns the first page, `open()` for one more in the same profile, and `close()`.
async function openBrowser({ isolated = true, profile = null, query = '', file = null, context: more = {},
  ready = true, init = null, site = args.page } = {}) {
  let playwright;
  try {
    playwright = await import('playwright-core');
  } catch {
    missing('playwright-core is not installed (run npm ci in the source folder)');
  }
  if (!fs.existsSync(chromiumPath)) missing(`no browser at ${chromiumPath}`);
  const server = file ? null : await serve(site, isolated);
  const origin = file ? 'file://' : `http://127.0.0.1:${server.address().port}`;
  const address = file ? 'file://' + file : origin + '/' + query;
  const launch = {
    executablePath: chromiumPath,
    // Chromium's sandbox refuses to start as root; only then is it turned off.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  };
  const contextOptions = { acceptDownloads: true, viewport: { width: 1100, height: 900 }, ...more };
  let browser;
  let context;
  if (profile) {
    context = await playwright.chromium.launchPersistentContext(profile, { ...launch, ...contextOptions });
    browser = context;
  } else {
    browser = await playwright.chromium.launch(launch);
    context = await browser.newContext(contextOptions);
  }
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));  // the workers' requests as well
  const pages = [];
  const open = async () => {
    const page = await context.newPage();
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => check(false, 'page error: ' + e.message));
    await page.addInitScript(watchPolicy);
    if (init) await page.addInitScript(init);
    await page.goto(address);
    if (ready) {
      await page.waitForSelector('body[data-ready=true]');
      check(await page.evaluate(() => self.crossOriginIsolated) === (isolated && !file),
        `the page is ${isolated && !file ? 'not ' : ''}cross-origin isolated`);
    }
    pages.push(page);
    return page;
  };
  const page = await open();
  const close = async () => {
    for (const p of pages) {
      if (p.isClosed()) continue;
      const violations = await p.evaluate(() => window.policyViolations);
      check(violations.length === 0, 'the page broke its own Content-Security-Policy: ' + violations.join(', '));
    }
    // Nothing leaves the machine: every request is for the page's own files (or its blobs).
    // From the disk velmar.html asks for no file but itself; the site's index.html, for its own.
    const own = !file ? [origin + '/', 'blob:' + origin + '/']
      : file.endsWith('velmar.html') ? [address, 'blob:null/'] : ['file://' + path.dirname(file) + '/'];
    for (const url of new Set(requests))
      check(own.some((o) => url.startsWith(o)), 'request outside the page: ' + url);
    await browser.close();
    if (server) server.close();
  };
  return { page, open, close, context };
}

// The same in Firefox, through puppeteer-core's WebDriver BiDi: the page served cross-origin
// isolated, or `file` from the disk. The page it returns answers the few calls the cases make
// of both browsers: evaluate, waitForFunction, setInputFiles, as Playwright's page does.
async function openFirefox({ file = null, query = '', dark = false, env = null } = {}) {
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch {
    missing('puppeteer-core is not installed (run npm ci in the source folder)');
  }
  if (!fs.existsSync(firefoxPath)) missing(`no browser at ${firefoxPath}`);
  const server = file ? null : await serve(args.page, true);
  const address = file ? 'file://' + file : `http://127.0.0.1:${server.address().port}/${query}`;
  // A busy machine can take Firefox a while to start the page's workers; once in a full suite
  // (the Windows tests and the release builds beside it) a Firefox never got there in 120 s.
  // Such a start is told as it was seen, and Firefox started once more; a page that does not
  // become ready twice fails.
  let browser;
  let raw;
  for (let attempt = 1; ; ++attempt) {
    // The dark scheme through Firefox's own setting: WebDriver BiDi emulates no media feature.
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefoxPath, headless: true,
      env: env ? { ...process.env, ...env } : process.env,
      extraPrefsFirefox: dark ? { 'layout.css.prefers-color-scheme.content-override': 0 } : {} });
    raw = await browser.newPage();
    const messages = [];
    raw.on('console', (m) => messages.push(m.text()));
    raw.on('pageerror', (e) => check(false, 'page error: ' + e.message));
    await raw.evaluateOnNewDocument(watchPolicy);
    await raw.goto(address);
    try {
      await raw.waitForSelector('body[data-ready=true]', { timeout: 60000 });
      break;
    } catch (e) {
      const seen = await raw.evaluate(() => JSON.stringify({ body: { ...document.body.dataset },
        notice: document.getElementById('notice')?.textContent })).catch((f) => String(f));
      const what = `Firefox did not make the page ready in 60 s (${address}): ${seen}, ` +
        `console ${JSON.stringify(messages)}`;
      await browser.close();
      check(attempt < 2, what);
      if (attempt >= 2) throw e;
      console.log('NOTE: ' + what + '; starting Firefox once more');
    }
  }
  const page = {
    evaluate: (f, arg) => raw.evaluate(f, arg),
    waitForFunction: (f, arg, { timeout }) => raw.waitForFunction(f, { timeout, polling: 100 }, arg),
    async setInputFiles(selector, paths) {
      await (await raw.$(selector)).uploadFile(...paths);
    },
    raw,
  };
  const close = async () => {
    const violations = await raw.evaluate(() => window.policyViolations);
    check(violations.length === 0, 'the page broke its own Content-Security-Policy: ' + violations.join(', '));
    await browser.close();
    if (server) server.close();
  };
  return { page, close };
}

// A sound server for headless Firefox, whose AudioContext never runs without an output device:
// PulseAudio with a null sink on a socket of the scratch folder, run by this test alone.
// Returns the environment that points Firefox to it, and stop().
async function soundServer() {
  const dir = fs.mkdtempSync(path.join(scratch, 'pulse-'));
  const socket = path.join(dir, 'native');
  const { spawn } = await import('node:child_process');
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
    '--use-pid-file=no', '-L', 'module-null-sink', '-L',
    `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
  { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir }, stdio: 'ignore' });
  const failed = await new Promise((resolve) => {
    server.on('error', (e) => resolve(e));
    const wait = (n) => (fs.existsSync(socket) ? resolve(null)
      : n === 0 ? resolve(new Error('no socket')) : setTimeout(() => wait(n - 1), 100));
    wait(100);
  });
  if (failed?.code === 'ENOENT') missing('pulseaudio is not installed (Debian package pulseaudio)');
  check(!failed, `the sound server did not start: ${failed}`);
  return { env: { PULSE_SERVER: 'unix:' + socket }, stop: () => server.kill() };
}

// Hands files to the page's file input (paths) and waits until every one has finished.
async function convertInPage(page, paths, timeout = 120000) {
  const before = await page.evaluate(() => document.querySelectorAll('li.result').length);
  await page.setInputFiles('input[type=file]', paths);
  return collect(page, before, paths.length, timeout);
}

// The rows from `before` on, once `count` of them have finished: what each shows, and its song's
// bytes, read in the page from its link (in Chromium the first one is also downloaded, as a
// person would, and saved under the link's name).
async function collect(page, before, count, timeout) {
  // (and their players, whose kept modules the worker makes after the songs)
  await page.waitForFunction((n) =>
    document.querySelectorAll('li.result').length >= n &&
    document.querySelectorAll('li.result.working, li.result[data-kept=pending]').length === 0,
  before + count, { timeout });
  // Playwright's pages can download: the first song is saved as a download, not read in the page.
  const downloads = typeof page.waitForEvent === 'function';
  const rows = await page.evaluate(async ([from, n, skipFirst]) => {
    const out = [];
    const items = [...document.querySelectorAll('li.result')].slice(from, from + n);
    for (const li of items) {
      const link = li.querySelector('a[download]');
      let base64 = null;
      if (link && skipFirst) {
        skipFirst = false;
      } else if (link) {
        const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
        let raw = '';
        for (let k = 0; k < bytes.length; k += 0x8000)
          raw += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
        base64 = btoa(raw);
      }
      const text = (selector) => li.querySelector(selector)?.textContent ?? null;
      out.push({
        name: text('.name'),
        transcript: text('pre.transcript'),
        failed: li.classList.contains('failed'),
        warned: li.classList.contains('warned'),
        message: text('.message'),
        advice: text('.advice'),
        folded: !li.querySelector('details.transcript-box').open,
        progressShown: !li.querySelector('progress').hidden,
        links: li.querySelectorAll('a[download]').length,
        download: link ? link.getAttribute('download') : null,
        memory: Number(li.dataset.memory),
        reader: li.dataset.reader ?? null,
        store: li.dataset.store ?? null,
        base64,
      });
    }
    return out;
  }, [before, count, downloads]);
  for (const row of rows) {
    row.ntk = row.base64 === null ? null : Buffer.from(row.base64, 'base64');
    delete row.base64;
  }
  const first = rows.findIndex((r) => r.links === 1);
  if (first >= 0 && downloads) {
    const link = page.locator('li.result').nth(before + first).locator('a[download]');
    const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const saved = path.join(scratch, 'download-' + first);
    await dl.saveAs(saved);
    check(dl.suggestedFilename() === rows[first].download,
      `download saved as ${dl.suggestedFilename()}, the link says ${rows[first].download}`);
    rows[first].ntk = fs.readFileSync(saved);
    fs.rmSync(saved);
  }
  return rows;
}

// Plays the first row's player and listens: it plays (data-playing), its position advances, its
// output is not silent; switched to "what the song keeps" it goes on within 0.1 s of where it
// was; Stop stops it. `page` is Playwright's or openFirefox's.
async function listensTo(page, label) {
  const click = (selector) => (page.raw ? page.raw.click(selector) : page.click(selector));
  const row = 'li.result:first-child';
  const state = () => page.evaluate(() => {
    const li = document.querySelector('li.result');
    return { playing: li.dataset.playing, position: Number(li.dataset.position), source: li.dataset.source,
      started: Number(li.dataset.started), note: li.querySelector('.player-note').textContent };
  });
  await click(`${row} .play`);
  await page.waitForFunction(() => document.querySelector('li.result').dataset.playing === 'true' &&
    Number(document.querySelector('li.result').dataset.position) > 0.3, null, { timeout: 30000 })
    .catch(async () => check(false, `${label}: the player did not start: ${JSON.stringify(await state())}`));
  const first = await state();
  const peak = await page.evaluate(async () => {
    const { context, output } = velmar.player.audio();
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    output.connect(analyser);
    const data = new Float32Array(analyser.fftSize);
    let most = 0;
    for (let i = 0; i < 20; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      analyser.getFloatTimeDomainData(data);
      for (const v of data) most = Math.max(most, Math.abs(v));
    }
    output.disconnect(analyser);
    return most;
  });
  check(peak > 0.01, `${label}: the player's output is silent (peak ${peak})`);
  const later = await state();
  check(later.playing === 'true' && later.position > first.position + 0.5,
    `${label}: the position went from ${first.position} to ${later.position} in a second`);
  // The switch: the position it was at, read just before, and where the kept module goes on.
  // (read and clicked in one task of the page's, so that the module has not moved on between them)
  const before = await page.evaluate(() => {
    const li = document.querySelector('li.result');
    const at = Number(li.dataset.position);
    li.querySelector('.kept-switch').click();
    return at;
  });
  await page.waitForFunction(() => document.querySelector('li.result').dataset.started !== undefined &&
    document.querySelector('li.result').dataset.source === 'kept' &&
    document.querySelector('li.result').dataset.sounding === 'kept', null, { timeout: 10000 })
    .catch(async () => check(false, `${label}: "what the song keeps" did not start: ${JSON.stringify(await state())}`));
  const switched = await state();
  check(Math.abs(switched.started - before) <= 0.1,
    `${label}: "what the song keeps" went on at ${switched.started} s, the module was at ${before} s`);
  await page.waitForFunction((at) => Number(document.querySelector('li.result').dataset.position) > at + 0.2,
    switched.started, { timeout: 10000 })
    .catch(async () => check(false, `${label}: the kept module does not advance: ${JSON.stringify(await state())}`));
  await click(`${row} .play`);
  await page.waitForFunction(() => document.querySelector('li.result').dataset.playing === 'false', null,
    { timeout: 10000 });
  const text = await page.evaluate(() => document.querySelector('li.result .player-position').textContent);
  check(/^\d+:\d\d, order \d+ of \d+$/.test(text), `${label}: the player shows its position as "${text}"`);
}

// The page's outcome for one module must be the command line's.
function compare(row, cli, label) {
  check(row.transcript === shown(cli.stdout), `${label}: transcript differs from the command line's`
    + `\n--- page ---\n${row.transcript}\n--- command line ---\n${shown(cli.stdout)}`);
  if (cli.status === 0) {
    check(row.links === 1, `${label}: ${row.links} download links, want 1`);
    check(row.download === cli.ntkName, `${label}: download named ${row.download}, want ${cli.ntkName}`);
    check(row.ntk !== null && Buffer.compare(row.ntk, cli.ntk) === 0,
      `${label}: downloaded NTK (${row.ntk?.length} bytes) differs from the command line's (${cli.ntk?.length})`);
  } else {
    check(row.links === 0, `${label}: failed on the command line, but the page offers a download`);
    check(row.failed, `${label}: failed on the command line, but the page does not show a failure`);
    const lines = shown(cli.stdout).split('\n').filter((l) => l.trim() !== '');
    check(row.message === lines[lines.length - 1],
      `${label}: page shows "${row.message}", the command line "${lines[lines.length - 1]}"`);
  }
}

// The real modules of the manifest (tests/corpus.tsv), in the cache that
// scripts/fetch-corpus.sh fills: $VELMAR_CORPUS_DIR, or else the user's cache.
function corpusDir() {
  if (process.env.VELMAR_CORPUS_DIR) return process.env.VELMAR_CORPUS_DIR;
  const cache = process.env.XDG_CACHE_HOME || path.join(process.env.HOME || '', '.cache');
  return path.join(cache, 'velmar', 'corpus');
}

function corpusModules() {
  const lines = fs.readFileSync(args.manifest, 'utf-8').split('\n');
  const names = lines.filter((l) => l !== '' && !l.startsWith('#')).map((l) => l.split('\t')[0]);
  if (names.length === 0) throw new Error(`no modules in the manifest ${args.manifest}`);
  const dir = corpusDir();
  for (const name of names)
    if (!fs.existsSync(path.join(dir, name)))
      missing(`corpus not fetched (${name} is not in ${dir}); fetch it with: bash scripts/fetch-corpus.sh`);
  return names.map((n) => path.join(dir, n));
}

// ---- the cases ----

// A module that converts (vor__mph.xm), one refused for its 32 channels (the first of the corpus
// that the command line refuses for its tracks), and two damaged files made from the first: cut
// in its first pattern (refused as truncated) and inside its last sample (converted with a
// warning).
function sampleModules() {
  const modules = corpusModules();
  const goodPath = modules.find((f) => f.endsWith('vor__mph.xm')) ?? modules[0];
  const good = fs.readFileSync(goodPath);
  const sixteen = modules.find((f) =>
    runCli(fs.readFileSync(f), path.basename(f)).stdout.includes('Sorry, NTK supports max. 16 tracks.'));
  if (!sixteen) throw new Error('no corpus module has more than 16 channels');
  const headerEnd = 60 + good.readUInt32LE(60);
  const write = (name, bytes) => {
    const p = path.join(scratch, name);
    fs.writeFileSync(p, bytes);
    return p;
  };
  return {
    good,
    sixteen,
    paths: {
      truncated: write('cut-in-patterns.xm', good.subarray(0, headerEnd + 9 + Math.floor(good.readUInt16LE(headerEnd + 7) / 2))),
      warned: write('cut-in-samples.xm', good.subarray(0, good.length - 2000)),
    },
  };
}


// axe-core on the page as it stands: no violation of any rule it runs by default.
const axeSource = (() => {
  try {
    return fs.readFileSync(path.join(path.dirname(args.manifest), '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf-8');
  } catch {
    return null;
  }
})();
async function axeFinds(page, label) {
  if (!axeSource) missing('axe-core is not installed (run npm ci in the source folder)');
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] }))
    .violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.length} × ${v.nodes[0].target.join(' ')}`));
  check(violations.length === 0, `${label}: axe finds ${violations.join('; ')}`);
}

// The page in the light and the dark scheme: its background follows, and axe-core finds
// nothing with every fold closed or open.
async function lightAndDark(page, screen) {
  for (const dark of [false, true]) {
    await page.emulateMedia({ colorScheme: dark ? 'dark' : 'light' });
    const label = `${screen}${dark ? ', dark' : ''}`;
    await axeFinds(page, label + ', folded');
    await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
    await axeFinds(page, label + ', unfolded');
    await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = false; }));
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = background.match(/\d+/g).map(Number);
    check(dark ? r + g + b < 150 : r + g + b > 600, `${label}: the page's background is ${background}`);
  }
}

// The reader's default font size of 24 px: the body text grows with the headings.
async function textFollowsTheReader() {
  const { page, close } = await openBrowser();
  const sizes = await page.evaluate(() => {
    document.documentElement.style.fontSize = '24px';
    const px = (selector) => parseFloat(getComputedStyle(document.querySelector(selector)).fontSize);
    return { body: px('body'), hint: px('.drop-hint'), h1: px('h1') };
  });
  check(sizes.body === 24 && sizes.hint === 24 && sizes.h1 === 42, `with 24 px as the default size: ${JSON.stringify(sizes)}`);
  await close();
}

// The corpus at a desktop's and a phone's width: a compact list.
async function corpusHeight() {
  const modules = corpusModules();
  // (A converted song's row holds its player, on the line of its folds: 110 px a row on a desktop.)
  for (const [width, perRow, phone] of [[1920, 110, false], [360, 260, true]]) {
    const context = { viewport: { width, height: 900 } };
    if (phone) Object.assign(context, { isMobile: true, hasTouch: true });
    const { page, close } = await openBrowser({ context });
    await convertInPage(page, modules);
    const { height, list } = await page.evaluate(() => ({ height: document.documentElement.scrollHeight,
      list: document.getElementById('results').getBoundingClientRect().height }));
    console.log(`${modules.length} corpus modules at ${width} px: the page is ${height} px high, the list ${Math.round(list)} px`);
    check(list <= perRow * modules.length, `${width} px: the list of ${modules.length} songs is ${list} px high`);
    await close();
  }
}

// Drops on the page, as a drag from a file manager gives them, the files and folders of `tree`
// (a name for a file holding `bytes`, { folder, in: [...] } for a folder), in their order.
async function dropTree(page, bytes, tree) {
  await page.evaluate(([base64, tree]) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const entry = (node) => typeof node === 'string'
      ? { isFile: true, isDirectory: false, name: node, file: (ok) => ok(new File([data], node)) }
      : { isFile: false, isDirectory: true, name: node.folder, createReader() {
        let given = false;
        return { readEntries(ok) { ok(given ? [] : node.in.map(entry)); given = true; } };
      } };
    const item = (node) => ({ kind: 'file', webkitGetAsEntry: () => entry(node),
      getAsFile: () => (typeof node === 'string' ? new File([data], node) : null) });
    velmar.drop.takeDropped({ items: tree.map(item) });
  }, [bytes.toString('base64'), tree]);
}

// "Download all": every song in one .zip, each entry the command line's song, made on Unix so
// that Info-ZIP's unzip lists its name as it is.
async function zipHoldsTheSongs(page, clis) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#download-all')]);
  const zip = path.join(scratch, 'all.zip');
  await dl.saveAs(zip);
  const listing = spawnSync('python3', ['-c', `import zipfile, sys, json, hashlib
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps({i.filename: [hashlib.sha256(z.read(i)).hexdigest(), i.create_system] for i in z.infolist()}))`, zip]);
  check(listing.status === 0, 'the .zip does not read back: ' + listing.stderr);
  const entries = listing.status === 0 ? JSON.parse(listing.stdout) : {};
  check(entries['velmar-report.txt']?.[1] === 3, `the .zip holds no velmar-report.txt: ${Object.keys(entries)}`);
  delete entries['velmar-report.txt'];
  const want = Object.fromEntries(clis.filter((c) => c.status === 0).map((c) => [c.ntkName, [sha256(c.ntk), 3]]));
  check(JSON.stringify(entries) === JSON.stringify(want),
    `the .zip holds ${JSON.stringify(entries)}, want the ${Object.keys(want).length} songs, each made on Unix (3)`);
  check(dl.suggestedFilename() === 'velmar-songs.zip', `the .zip is named ${dl.suggestedFilename()}`);
  const unzip = spawnSync('unzip', ['-l', zip], { env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  if (unzip.error?.code === 'ENOENT') missing('unzip is not installed (Debian package unzip)');
  const listed = unzip.stdout.toString('utf-8');
  check(unzip.status === 0 && listed.includes(' Über-Sönğ 音楽.ntk\n') && listed.includes(' song-01.ntk\n'),
    `unzip -l lists the .zip so:\n${listed}${unzip.stderr}`);
  return zip;
}

// velmar-report.txt of the .zip, read back by unzip: the totals, then each file with its outcome
// as its row says it, and under it what the row shows of it in the page's words (the message, the
// warnings and the advice; what the song does not hold), in the order of the list.
async function zipReportsTheBatch(page, zip, label) {
  const read = spawnSync('unzip', ['-p', zip, 'velmar-report.txt']);
  const report = read.stdout.toString('utf-8');
  const shown = await page.evaluate(() => ({
    summary: document.getElementById('summary').textContent,
    rows: [...document.querySelectorAll('li.result')].map((li) => ({
      name: li.querySelector('.name').textContent,
      status: li.querySelector('.status').textContent,
      said: [...li.querySelectorAll('.advice-box .message, .advice-box .warnings li, .advice-box .advice')]
        .map((e) => e.textContent),
      lost: li.dataset.outcome === 'refused' ? []
        : [...li.querySelectorAll('.report-list li')].map((e) => e.textContent) })) }));
  const want = [`Velmar: ${shown.rows.length} files: ${shown.summary}`, ''];
  for (const row of shown.rows) {
    want.push(`${row.name}: ${row.status}`);
    for (const line of [...row.said, ...row.lost]) want.push('    ' + line);
  }
  check(read.status === 0 && report === want.join('\n') + '\n',
    `${label}: velmar-report.txt reads\n${report}\nwant\n${want.join('\n')}`);
  // The refused module's message is the command line's, and its advice, with its figures, the
  // command line's report of the refusal.
  check(/\n {4}Sorry, NTK supports max\. 16 tracks\.\n {4}Refused: the module has \d+ tracks, \d+ of them with notes/.test(report) &&
    report.includes('\n    Warning: sourcefile is truncated !\n'),
  `${label}: velmar-report.txt lacks the refusal's advice or the warning:\n${report}`);
}

// "Download all" is off while a batch converts, and says what it waits for; "Clear" empties the
// list, its songs' links revoked, cancels the files still to convert (the running one and the
// queued ones: a file taken next is the worker's next conversion but one at most) and leaves the
// focus on the drop zone. Then "Refused" with nothing refused says so.
async function clearWhileConverting(page, label) {
  const big = path.join(scratch, 'queued-0.xm');
  const made = spawnSync(args['make-xm'], ['--target-mb', '60', '--bits', '16', '--patterns', '9',
    '--seed', '44', '--output', big]);
  check(made.status === 0, 'make_xm failed: ' + made.stderr);
  const queued = [big];
  for (let i = 1; i < 4; ++i) {
    queued.push(path.join(scratch, `queued-${i}.xm`));
    fs.linkSync(big, queued[i]);
  }
  const runs = await page.evaluate(() => Math.max(...[...document.querySelectorAll('li.result')].map((li) => Number(li.dataset.run))));
  const hrefs = await page.evaluate(() => [...document.querySelectorAll('a[download]')].map((a) => a.href));
  await page.setInputFiles('input[type=file]', queued);
  const waiting = await page.evaluate(() => ({ off: document.getElementById('download-all').disabled,
    note: document.getElementById('zip-note').hidden ? null : document.getElementById('zip-note').textContent }));
  check(waiting.off && waiting.note === 'Download all waits for the 4 files still to convert.',
    `${label}: while 4 files convert "Download all" is ${waiting.off ? 'off' : 'on'}, its note ${JSON.stringify(waiting.note)}`);
  await page.click('#clear');
  const after = await page.evaluate(async (links) => {
    const alive = [];
    for (const href of links) {
      try {
        await fetch(href);
        alive.push(href);
      } catch (e) {}
    }
    return { rows: document.querySelectorAll('li.result').length, hidden: document.getElementById('list').hidden,
      alive, focus: document.activeElement.id };
  }, hrefs);
  check(after.rows === 0 && after.hidden, `${label}: after Clear ${after.rows} rows are left`);
  check(hrefs.length === 19 && after.alive.length === 0, `${label}: after Clear ${after.alive.length} of ${hrefs.length} songs' links still work`);
  check(after.focus === 'files', `${label}: after Clear the focus is on #${after.focus}`);
  const [next] = await convertInPage(page, [path.join(corpusModules().find((f) => f.endsWith('vor__mph.xm')))]);
  const run = await page.evaluate(() => Number(document.querySelector('li.result').dataset.run));
  check(next.links === 1 && run <= runs + 2, `${label}: the file after Clear was conversion ${run}, after ${runs} before the batch`);
  await page.check('input[name=show][value=refused]');
  const empty = await page.evaluate(() => {
    const p = document.getElementById('filter-empty');
    return p.offsetParent === null ? null : p.textContent;
  });
  check(empty === 'No file is refused.', `${label}: "Refused" with nothing refused shows ${JSON.stringify(empty)}`);
}

const cases = {
  // Every corpus module through the file input.
  async corpus() {
    const modules = corpusModules();
    const { page, close } = await openBrowser();
    const rows = await convertInPage(page, modules);
    let refused = 0;
    modules.forEach((file, i) => {
      const name = path.basename(file);
      const cli = runCli(fs.readFileSync(file), name);
      check(rows[i].name === name, `row ${i} is ${rows[i].name}, want ${name}`);
      check(rows[i].reader === 'shared', `${name}: read by the "${rows[i].reader}" reader, want the worker's`);
      compare(rows[i], cli, name);
      if (cli.stdout.includes('Sorry, NTK supports max. 16 tracks.')) {
        refused++;
        check(rows[i].message === 'Sorry, NTK supports max. 16 tracks.' && rows[i].links === 0,
          `${name}: more than 16 channels, but the page shows "${rows[i].message}"`);
      }
    });
    // The corpus holds modules of more than 16 channels; without them this case proves less.
    check(refused > 0, 'no corpus module was refused for its channels');
    await close();
  },

  // Damaged modules: the same outcome as the command line.
  async damaged() {
    const good = fs.readFileSync(corpusModules().find((f) => f.endsWith('vor__mph.xm')) ??
                                 corpusModules()[0]);
    const headerEnd = 60 + good.readUInt32LE(60);
    const firstPacked = good.readUInt16LE(headerEnd + 7);
    const fixtures = {
      // Cut in the middle of the first pattern's packed cells.
      'cut-in-patterns.xm': good.subarray(0, headerEnd + 9 + Math.floor(firstPacked / 2)),
      // Cut inside the last sample's data.
      'cut-in-samples.xm': good.subarray(0, good.length - 2000),
      'not-a-module.xm': Buffer.from('This is not a module at all.\n'.repeat(20)),
      'empty.xm': Buffer.alloc(0),
      // The name check of the command line comes first.
      'song.mod': good,
    };
    const paths = Object.entries(fixtures).map(([name, bytes]) => {
      const p = path.join(scratch, name);
      fs.writeFileSync(p, bytes);
      return p;
    });
    const { page, close } = await openBrowser();
    const rows = await convertInPage(page, paths);
    Object.entries(fixtures).forEach(([name, bytes], i) => {
      const cli = runCli(bytes, name);
      compare(rows[i], cli, name);
    });
    // What each fixture is for must hold on the command line, or the case tests less.
    const transcript = (name) => rows[Object.keys(fixtures).indexOf(name)].transcript;
    check(transcript('cut-in-patterns.xm').includes('Sourcefile is truncated.'),
      'the pattern cut did not fail as truncated');
    check(transcript('cut-in-samples.xm').includes('Warning:'),
      'the sample cut converted without a warning');
    check(transcript('not-a-module.xm').includes('Sourcefile is not an XM-file!'),
      'the text file was not refused as no XM file');
    await close();
  },

  // Text in a module or its name that looks like the program's own lines must not move the
  // progress bar nor count as a warning: both come from the converter's events, never from the
  // transcript's text. A real warning still counts once.
  async spoof() {
    const good = fs.readFileSync(corpusModules().find((f) => f.endsWith('vor__mph.xm')) ??
                                 corpusModules()[0]);
    const field = (bytes, at, width, text) => {
      const b = Buffer.from(bytes);
      b.fill(0, at, at + width);
      b.write(text, at, 'latin1');
      return b;
    };
    // The title stands in the module report, the tracker name on a line of its own after it.
    const spoofed = field(field(good, 17, 20, '\nWarning: title'), 38, 20, '\nPatterns:   9999');
    const cut = spoofed.subarray(0, spoofed.length - 2000);  // a real warning: the source ends early
    const fixtures = [
      { name: 'spoofed.xm', bytes: spoofed, warnings: 0 },
      { name: 'x\nWarning: in the name\nPatterns:         9999\ny.xm', bytes: good, warnings: 0 },
      { name: 'cut.xm', bytes: cut, warnings: 1 },
    ];
    const plain = runCli(good, 'plain.xm');
    check(plain.status === 0 && !plain.stdout.includes('Warning:'),
      'the module chosen for the case has warnings of its own');
    const { page, close } = await openBrowser();
    await page.setInputFiles('input[type=file]', fixtures.map((f) =>
      ({ name: f.name, mimeType: 'application/octet-stream', buffer: f.bytes })));
    const rows = await collect(page, 0, fixtures.length, 120000);
    const items = page.locator('li.result');
    for (const [i, f] of fixtures.entries()) {
      const label = JSON.stringify(f.name);
      compare(rows[i], runCli(f.bytes, f.name), label);
      check(rows[i].transcript.split('\n').some((l) => l.startsWith('Warning:')),
        `${label}: no line of the transcript looks like a warning, so the case proves nothing`);
      const row = items.nth(i);
      const marked = await row.locator('pre.transcript .warning').count();
      const badge = await row.locator('.warning-count').allTextContents();
      check(marked === f.warnings, `${label}: ${marked} warning lines marked, want ${f.warnings}`);
      check(f.warnings === 0 ? badge.length === 0 : badge[0] === '1 warning',
        `${label}: the outcome says ${JSON.stringify(badge)} with ${f.warnings} warnings`);
      const steps = f.bytes.readUInt16LE(70) + f.bytes.readUInt16LE(72);
      const max = await row.locator('progress').evaluate((e) => e.max);
      check(max === steps, `${label}: the progress bar counts ${max} steps, the module ${steps}`);
    }
    await close();
  },

  // Twenty files in one drop, beside the drop zone: the whole window takes them, and outlines the
  // page's column while they are dragged over it.
  async drop() {
    const modules = corpusModules().map((f) => ({ file: f, cli: null }));
    const convertible = modules.filter((m) => {
      m.cli = runCli(fs.readFileSync(m.file), path.basename(m.file));
      return m.cli.status === 0;
    });
    if (convertible.length === 0) throw new Error('no convertible corpus module');
    const files = [];
    for (let i = 0; i < 20; ++i) {
      const m = convertible[i % convertible.length];
      const name = String(i + 1).padStart(2, '0') + '-' + path.basename(m.file);
      files.push({ name, bytes: fs.readFileSync(m.file) });
    }
    const { page, close } = await openBrowser();
    const dataTransfer = await page.evaluateHandle((list) => {
      const dt = new DataTransfer();
      for (const f of list) {
        const raw = atob(f.base64);
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
        dt.items.add(new File([bytes], f.name));
      }
      return dt;
    }, files.map((f) => ({ name: f.name, base64: f.bytes.toString('base64') })));
    // While the files are dragged over the window, the page's column is outlined, not the window.
    await page.dispatchEvent('header h1', 'dragenter', { dataTransfer });
    const frame = await page.evaluate(() => ({ main: getComputedStyle(document.querySelector('main')).outlineStyle,
      body: getComputedStyle(document.body).outlineStyle }));
    check(frame.main === 'dashed' && frame.body === 'none', `dragging over the page outlines ${JSON.stringify(frame)}`);
    await page.dispatchEvent('header h1', 'drop', { dataTransfer });
    const rows = await collect(page, 0, files.length, 120000);
    check(rows.length === 20, `${rows.length} results for 20 dropped files`);
    files.forEach((f, i) => {
      check(rows[i].name === f.name, `row ${i} is ${rows[i].name}, want ${f.name}`);
      compare(rows[i], runCli(f.bytes, f.name), f.name);
    });
    await close();
  },

  // A generated 100 MiB module: it converts, the progress bar moves, and the page's own thread
  // stays free meanwhile (a timer on the page keeps firing).
  async large() {
    if (!args['make-xm'] || !fs.existsSync(args['make-xm'])) missing(`no make_xm at ${args['make-xm']}`);
    const xm = path.join(scratch, 'large-16bit.xm');
    const made = spawnSync(args['make-xm'], ['--target-mb', '100', '--bits', '16', '--patterns', '43',
      '--seed', '18', '--output', xm]);
    check(made.status === 0, 'make_xm failed: ' + made.stderr);
    const size = fs.statSync(xm).size;
    check(size > 95 * 1024 * 1024, `the generated module has only ${size} bytes`);
    const cli = runCli(fs.readFileSync(xm), 'large-16bit.xm');
    check(cli.status === 0, 'the command line did not convert the large module');

    const { page, close } = await openBrowser();
    await page.evaluate(() => {
      window.samples = [];
      window.sampler = setInterval(() => {
        const bar = document.querySelector('li.result progress');
        window.samples.push({ t: performance.now(), value: bar ? bar.value : -1, max: bar ? bar.max : -1 });
      }, 20);
    });
    const [row] = await convertInPage(page, [xm], 240000);
    const samples = await page.evaluate(() => {
      clearInterval(window.sampler);
      return window.samples;
    });
    check(row.links === 1 && row.ntk !== null && sha256(row.ntk) === sha256(cli.ntk),
      'the large module\'s NTK differs from the command line\'s');
    check(row.transcript === shown(cli.stdout), 'the large module\'s transcript differs');
    // 100 MiB through the reading worker's 16 MiB ring: round it several times.
    check(row.reader === 'shared', `the large module was read by the "${row.reader}" reader`);
    const moving = samples.filter((s) => s.value > 0 && s.value < s.max);
    const distinct = new Set(moving.map((s) => s.value)).size;
    check(distinct >= 3, `the progress bar took ${distinct} values between empty and full`);
    const gaps = samples.slice(1).map((s, i) => s.t - samples[i].t);
    const longest = Math.max(...gaps);
    check(samples.length > 20 && longest < 500,
      `the page's timer fired ${samples.length} times, longest gap ${longest.toFixed(0)} ms`);
    // The module went through in slices: the converter's memory (8 MiB at its start, for its
    // stack, the two 2 MiB buffers and the 1.5 MiB pattern store) never grew.
    check(row.memory > 0 && row.memory <= 8 * 1024 * 1024,
      `WebAssembly memory ${row.memory} bytes after a ${size}-byte module`);
    console.log(`large: ${samples.length} timer ticks, longest gap ${longest.toFixed(0)} ms, ` +
      `${distinct} progress values, memory ${(row.memory / 1048576).toFixed(0)} MiB`);
    await close();
  },

  // Where the page is not cross-origin isolated, the converter's worker reads the file itself:
  // through asynchronous reads that suspend the converter where the browser can (as Chromium
  // can), and with FileReaderSync where it cannot (forced here by the worker's query). Each way,
  // the corpus, a damaged module and one of 40 MiB (ten of the asynchronous 4 MiB slices, three
  // of FileReaderSync's 16 MiB read-aheads) give the command line's outcome.
  async plain() {
    const modules = corpusModules();
    const cut = path.join(scratch, 'cut-in-samples.xm');
    const good = fs.readFileSync(modules.find((f) => f.endsWith('vor__mph.xm')) ?? modules[0]);
    fs.writeFileSync(cut, good.subarray(0, good.length - 2000));
    const big = path.join(scratch, 'big-8bit.xm');
    const made = spawnSync(args['make-xm'], ['--target-mb', '40', '--bits', '8', '--patterns', '17',
      '--seed', '40', '--output', big]);
    check(made.status === 0, 'make_xm failed: ' + made.stderr);
    const paths = [...modules, cut, big];
    const clis = paths.map((file) => runCli(fs.readFileSync(file), path.basename(file)));
    for (const [reader, query] of [['async', ''], ['sync', '?reader=sync']]) {
      const { page, close } = await openBrowser({ isolated: false, query });
      const rows = await convertInPage(page, paths);
      paths.forEach((file, i) => {
        const name = `${path.basename(file)} (${reader})`;
        check(rows[i].reader === reader, `${name}: read by the "${rows[i].reader}" reader`);
        compare(rows[i], clis[i], name);
      });
      await close();
    }
  },

  // A converter that cannot be loaded ends each file's run with the reason instead of leaving it
  // waiting: a damaged velmar.wasm, and a velmar.js of another build beside this worker.js (its
  // imports named otherwise, as a browser's cache may pair them after the site is updated). Each
  // with the worker's own loader, which marks the imports that may suspend, and emscripten's
  // (?reader=sync).
  async unloadable() {
    const module = path.join(scratch, 'never-read.xm');
    fs.writeFileSync(module, Buffer.alloc(64));
    const broken = (name, change) => {
      const dir = path.join(scratch, name);
      fs.cpSync(args.page, dir, { recursive: true });
      change(dir);
      return dir;
    };
    const sites = {
      'a damaged velmar.wasm': broken('damaged-wasm', (dir) => {
        const wasm = path.join(dir, 'velmar.wasm');
        fs.writeFileSync(wasm, fs.readFileSync(wasm).subarray(0, 4096));
      }),
      'a velmar.js of another build': broken('other-loader', (dir) => {
        const loader = path.join(dir, 'velmar.js');
        const source = fs.readFileSync(loader, 'utf-8');
        const other = source.replace(/"velmar_host_read":/g, '"velmar_host_read_v0":');
        if (other === source) throw new Error('velmar.js names no import velmar_host_read');
        fs.writeFileSync(loader, other);
      }),
    };
    for (const [what, site] of Object.entries(sites)) {
      for (const query of ['', '?reader=sync']) {
        const label = `${what}${query}`;
        const { page, close } = await openBrowser({ isolated: false, query, site, ready: false });
        // Two files: the second one tries the loading again, and must end as well.
        await page.setInputFiles('input[type=file]', [module, module]);
        const rows = await collect(page, 0, 2, 30000);
        for (const row of rows) {
          check(row.failed && row.links === 0, `${label}: converted, want a failure`);
          check(row.message?.startsWith('The converter could not be loaded: '),
            `${label}: shows "${row.message}"`);
        }
        await close();
      }
    }
  },

  // A file that changes on disk after it was handed to the page can no longer be read: the
  // conversion ends with the command line's message for an unreadable source, and no download.
  async changed() {
    const modules = corpusModules();
    const good = fs.readFileSync(modules.find((f) => f.endsWith('vor__mph.xm')) ?? modules[0]);
    const file = path.join(scratch, 'changed.xm');
    for (const [isolated, query, way] of [[true, '', 'reading worker'], [false, '', 'asynchronous reads'],
      [false, '?reader=sync', 'FileReaderSync']]) {
      fs.writeFileSync(file, good);
      // File times tick in steps of a few milliseconds, and the browser tells a changed file by
      // its time: dated back, the file cannot keep its time through the change below.
      const past = new Date(Date.now() - 3600 * 1000);
      fs.utimesSync(file, past, past);
      const { page, close } = await openBrowser({ isolated, query });
      // Chosen in an input of its own, changed, then handed to the page as its own input would.
      await page.evaluate(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.id = 'held';
        document.body.append(input);
      });
      await page.setInputFiles('#held', file);
      // The browser takes the file's size and time when they are first asked for: asked now, as
      // the page asks when the file is dropped, before the change.
      await page.evaluate(() => document.getElementById('held').files[0].size);
      fs.appendFileSync(file, Buffer.alloc(4096, 1));
      await page.evaluate(() => velmar.page.take(document.getElementById('held').files));
      const [row] = await collect(page, 0, 1, 60000);
      const label = `changed file (${way})`;
      check(row.failed && row.links === 0, `${label}: converted, want a failure`);
      check(row.message === "Couldn't read the sourcefile.", `${label}: shows "${row.message}"`);
      await close();
    }
  },

  // In a profile on the disk the songs are files of the origin private file system: the same
  // bytes, one file per song in a folder of the page's own, kept while the page is open (its
  // links are theirs), removed as it closes, and by the next page where it could not be (a
  // crash).
  async opfs() {
    const modules = corpusModules();
    const cut = path.join(scratch, 'cut-in-patterns.xm');
    const good = fs.readFileSync(modules.find((f) => f.endsWith('vor__mph.xm')) ?? modules[0]);
    const headerEnd = 60 + good.readUInt32LE(60);
    fs.writeFileSync(cut, good.subarray(0, headerEnd + 9 + Math.floor(good.readUInt16LE(headerEnd + 7) / 2)));
    const big = path.join(scratch, 'big-16bit.xm');
    const made = spawnSync(args['make-xm'], ['--target-mb', '40', '--bits', '16', '--patterns', '17',
      '--seed', '41', '--output', big]);
    check(made.status === 0, 'make_xm failed: ' + made.stderr);
    const paths = [...modules, cut, big];
    const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
    const { page, open, close } = await openBrowser({ profile, query: '?store=opfs' });
    const rows = await convertInPage(page, paths);
    let converted = 0;
    paths.forEach((file, i) => {
      const name = path.basename(file);
      const cli = runCli(fs.readFileSync(file), name);
      compare(rows[i], cli, name);
      if (cli.status === 0) {
        converted++;
        check(rows[i].store === 'opfs', `${name}: the song kept as "${rows[i].store}", want a file`);
      }
    });
    // What the page's storage holds: folder name -> its files.
    const folders = (p) => p.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const all = {};
      for await (const [name, handle] of root.entries()) {
        all[name] = [];
        if (handle.kind === 'directory')
          for await (const [file] of handle.entries()) all[name].push(file);
      }
      return all;
    });
    const first = await folders(page);
    const firstNames = Object.keys(first);
    check(firstNames.length === 1 && firstNames[0].startsWith('velmar-'),
      `the page's storage holds ${JSON.stringify(firstNames)}, want one song folder`);
    // A failed conversion leaves no file behind.
    check(firstNames.length === 1 && first[firstNames[0]].length === converted,
      `${first[firstNames[0]]?.length} song files for ${converted} converted modules`);

    // A second page while the first is open: it keeps the first one's songs.
    const second = await open();
    const both = Object.keys(await folders(second));
    check(both.length === 2 && both.includes(firstNames[0]),
      `with two pages open the storage holds ${JSON.stringify(both)}, the first page's ${firstNames[0]}, ` +
      `the second page keeps its songs as ${await second.evaluate(() => document.body.dataset.store)}`);
    const last = rows.length - 1;
    const size = await page.locator('li.result').nth(last).locator('a[download]')
      .evaluate(async (a) => (await (await fetch(a.href)).arrayBuffer()).byteLength);
    check(size === runCli(fs.readFileSync(big), 'big-16bit.xm').ntk.length,
      `the first page's last song reads back as ${size} bytes after a second page opened`);

    // The first page closed: its songs leave the disk with it, while the second page is open.
    const storage = path.join(profile, 'Default', 'File System');
    // Chromium removes the files while they are counted: one gone between the listing and its
    // stat counts as 0 bytes.
    const sizeOf = (file) => fs.statSync(file, { throwIfNoEntry: false })?.size ?? 0;
    const diskBytes = () => fs.existsSync(storage)
      ? fs.readdirSync(storage, { recursive: true, withFileTypes: true })
        .filter((e) => e.isFile()).reduce((n, e) => n + sizeOf(path.join(e.parentPath ?? e.path, e.name)), 0)
      : 0;
    const songBytes = rows.reduce((n, r) => n + (r.ntk ? r.ntk.length : 0), 0);
    const held = diskBytes();
    check(held >= songBytes, `the profile's storage holds ${held} bytes for ${songBytes} bytes of songs`);
    await page.close();
    // What stays is the storage's own bookkeeping, some kilobytes. The removal, asked for as the
    // page went, ends in its own time: the files' bytes may leave before the folder's entry.
    const gone = () => diskBytes() < held - songBytes + 1024 * 1024;
    const folderGone = async () => !Object.keys(await folders(second)).includes(firstNames[0]);
    for (let t = 0; t < 50 && !(gone() && await folderGone()); ++t)
      await new Promise((r) => setTimeout(r, 100));
    check(gone(),
      `the page closed, but the profile's storage went only from ${held} to ${diskBytes()} bytes`);
    check(await folderGone(), 'the page closed, but its song folder is still there');

    // The second page goes as a crashed one would, its folder left behind: the next page
    // removes it.
    await second.evaluate(() => {
      FileSystemDirectoryHandle.prototype.removeEntry = () => Promise.resolve();
    });
    await second.close();
    const third = await open();
    const left = Object.keys(await folders(third));
    check(left.length === 1 && !both.includes(left[0]),
      `after two pages closed the storage holds ${JSON.stringify(left)}, want only the new page's`);

    // A disk that refuses the song's writes past 5 MiB (as a full quota does): the song goes on
    // in memory, whole.
    const [converter] = third.workers().filter((w) => w.url().endsWith('/worker.js?store=opfs'));
    check(converter !== undefined, 'the converter\'s worker is not among the page\'s workers');
    if (converter) {
      await converter.evaluate(() => {
        const write = FileSystemSyncAccessHandle.prototype.write;
        FileSystemSyncAccessHandle.prototype.write = function (bytes, options) {
          if ((options?.at ?? 0) + bytes.length > 5 * 1024 * 1024)
            throw new DOMException('no room', 'QuotaExceededError');
          return write.call(this, bytes, options);
        };
      });
      const [row] = await convertInPage(third, [big]);
      compare(row, runCli(fs.readFileSync(big), 'big-16bit.xm'), 'big-16bit.xm with a full disk');
      check(row.store === 'opfs+memory', `with a full disk the song was kept as "${row.store}"`);
      const files = Object.values(await folders(third))[0];
      check(files.length === 0, `with a full disk the song folder holds ${JSON.stringify(files)}`);
    }
    await close();
  },

  // The box "Keep ping-pong loops (larger samples)": off in a new profile, and while it is off
  // every corpus module gives the song of `velmar`; ticked, the song of `velmar
  // --unroll-pingpong`, with no ping-pong loop in the report's list. The choice is kept for the
  // next visit in the same profile.
  async pingpong() {
    const modules = corpusModules();
    const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
    const { page, open, close } = await openBrowser({ profile });
    const box = page.getByLabel('Keep ping-pong loops (larger samples)', { exact: true });
    check(await box.count() === 1, 'no box "Keep ping-pong loops (larger samples)"');
    check(!(await box.isChecked()), 'the box is ticked in a new profile');
    const listed = async (n) => {
      const items = page.locator('li.result').nth(n).locator('.report li');
      return (await items.allTextContents()).some((t) => t.includes('ping-pong loop'));
    };
    const plainRows = await convertInPage(page, modules);
    const offered = await page.evaluate(() => document.querySelectorAll('.report li[data-kind=pingpong_loop]').length === 0 ? 0
      : new Set([...document.querySelectorAll('.report li[data-kind=pingpong_loop]')].map((l) => l.closest('li.result'))).size);
    check(await page.locator('#convert-again').isHidden(), 'an offer to convert again with the box not ticked');
    await box.check();
    const offer = await page.locator('#convert-again').textContent();
    check(offered > 0 && offer === `Convert the ${offered} songs with ping-pong loops again`,
      `ticked, the box offers "${offer}" for ${offered} songs with ping-pong loops`);
    const unrolledRows = await convertInPage(page, modules);
    let kept = 0;
    for (const [i, file] of modules.entries()) {
      const name = path.basename(file);
      const bytes = fs.readFileSync(file);
      const plain = runCli(bytes, name);
      const unrolled = runCli(bytes, name, ['--unroll-pingpong']);
      compare(plainRows[i], plain, name);
      compare(unrolledRows[i], unrolled, name + ' with the box ticked');
      if (plain.status !== 0 || Buffer.compare(plain.ntk, unrolled.ntk) === 0) continue;
      kept++;
      check(await listed(i), `${name}: the plain song's report lists no ping-pong loop`);
      check(!(await listed(modules.length + i)), `${name}: ticked, the report still lists a ping-pong loop`);
    }
    check(kept > 0, 'no corpus module has a ping-pong loop to keep');
    // Taken up: the first batch's songs with ping-pong loops, converted again in their rows.
    const looped = [];
    for (const i of modules.keys()) looped.push(await listed(i));
    await page.click('#convert-again');
    const redone = await collect(page, 0, modules.length, 120000);
    for (const [i, file] of modules.entries()) {
      const name = path.basename(file);
      compare(redone[i], runCli(fs.readFileSync(file), name, looped[i] ? ['--unroll-pingpong'] : []),
        name + (looped[i] ? ' converted again' : ' left as it was'));
    }
    check(await page.locator('#convert-again').isHidden(), 'the offer to convert again stays after it was taken');

    const again = await open();
    const boxAgain = again.getByLabel('Keep ping-pong loops (larger samples)', { exact: true });
    check(await boxAgain.isChecked(), 'the next visit forgot that the box was ticked');
    await boxAgain.uncheck();
    const third = await open();
    check(!(await third.getByLabel('Keep ping-pong loops (larger samples)', { exact: true }).isChecked()),
      'the next visit forgot that the box was cleared');
    await close();
  },

  // The box "Keep every sample as an instrument of its own": a drum kit whose first sample is
  // empty and whose notes play two others (with and without instrument numbers) gives, ticked,
  // the song of `velmar --split-samples` (an instrument more), and the plain song cleared.
  // Ticked, it offers to convert again the songs converted without it whose notes play samples
  // left out, and only those; the choice is kept for the next visit in the same profile.
  async split() {
    const file = path.join(scratch, 'kit.xm');
    fs.writeFileSync(file, drumKitModule());
    const whole = corpusModules().find((f) => f.endsWith('vodovod__vodovod.xm'));
    if (!whole) throw new Error('no vodovod__vodovod.xm in the corpus, the module that loses nothing');
    const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
    const { page, open, close } = await openBrowser({ profile });
    const box = page.getByLabel('Keep every sample as an instrument of its own', { exact: true });
    check(await box.count() === 1, 'no box "Keep every sample as an instrument of its own"');
    check(!(await box.isChecked()), 'the box is ticked at the start');
    const bytes = fs.readFileSync(file);
    const plain = runCli(bytes, 'kit.xm');
    const split = runCli(bytes, 'kit.xm', ['--split-samples']);
    check(plain.status === 0 && split.status === 0 && split.ntk.length > plain.ntk.length,
      'the kit converts, and split into a larger song');
    const [plainRow, wholeRow] = await convertInPage(page, [file, whole]);
    compare(plainRow, plain, 'kit.xm');
    compare(wholeRow, runCli(fs.readFileSync(whole), path.basename(whole)), path.basename(whole));
    const offer = page.locator('#convert-again-split');
    check(await offer.isHidden(), 'an offer to convert again with the box not ticked');
    await box.check();
    const rows = await convertInPage(page, [file]);
    compare(rows[rows.length - 1], split, 'kit.xm with the box ticked');
    // The plain kit is offered, not the kit split nor the module that keeps every sample.
    check(await offer.textContent() === 'Convert the song with samples left out again',
      `ticked, the box offers "${await offer.textContent()}"`);
    await offer.click();
    const redone = await collect(page, 0, 3, 60000);
    compare(redone[0], split, 'the plain kit converted again');
    compare(redone[1], runCli(fs.readFileSync(whole), path.basename(whole)), path.basename(whole) + ' left as it was');
    check(await offer.isHidden(), 'the offer to convert again stays after it was taken');

    const again = await open();
    const boxAgain = again.getByLabel('Keep every sample as an instrument of its own', { exact: true });
    check(await boxAgain.isChecked(), 'the next visit forgot that the box was ticked');
    await boxAgain.uncheck();
    const third = await open();
    check(!(await third.getByLabel('Keep every sample as an instrument of its own', { exact: true }).isChecked()),
      'the next visit forgot that the box was cleared');
    await close();
  },

  // What the NTK song does not hold, for every corpus module: the page's list holds one line
  // for each finding of the command line's --report-json, by instrument (its number, and its
  // name where it has one) and kind, in the order of what the ear notices first (the notes that
  // play the wrong sample or nothing, samples cut or detuned and loops changed before the
  // envelopes, the vibrato and the panning), folded
  // under a summary that counts them.
  async report() {
    const modules = corpusModules();
    const { page, close } = await openBrowser();
    await convertInPage(page, modules);
    const early = ['dropped_instruments', 'instruments_beyond_128', 'rows_beyond_128', 'note_map', 'extra_samples',
      'truncated_sample', 'stereo_sample', 'amiga_frequency_table', 'pingpong_loop', 'restart_position'];
    const late = ['volume_envelope', 'panning_envelope', 'fadeout', 'auto_vibrato', 'sample_panning'];
    let withFindings = 0;
    let ordered = 0;
    for (const [i, file] of modules.entries()) {
      const name = path.basename(file);
      const dir = fs.mkdtempSync(path.join(scratch, 'report-'));
      fs.copyFileSync(file, path.join(dir, name));
      const r = spawnSync(args.velmar, ['--report-json', 'report.json', name], { cwd: dir, maxBuffer: 1 << 26 });
      const row = page.locator('li.result').nth(i);
      const seen = await row.evaluate((li) => ({
        lines: [...li.querySelectorAll('.report li')].map((l) => ({ kind: l.dataset.kind, text: l.textContent })),
        none: li.querySelector('.report .report-none')?.textContent ?? null,
        summary: li.querySelector('.report summary')?.textContent ?? null,
        open: li.querySelector('.report details')?.open ?? null,
      }));
      if (r.status !== 0) {
        check(seen.lines.length === 0 && seen.none === null && seen.summary === null,
          `${name}: the command line failed, but the page shows a report`);
        fs.rmSync(dir, { recursive: true, force: true });
        continue;
      }
      const json = JSON.parse(fs.readFileSync(path.join(dir, 'report.json'), 'utf-8'));
      fs.rmSync(dir, { recursive: true, force: true });
      if (json.findings.length === 0) {
        check(seen.lines.length === 0 && seen.none === 'The NTK song holds all of the module that this report checks.',
          `${name}: no findings, but the page shows ${JSON.stringify(seen)}`);
        continue;
      }
      withFindings++;
      const ntk = name.replace(/\.xm$/i, '.ntk');
      check(seen.summary === `What the NTK song does not hold: ${ntk} (${json.findings.length})` && seen.open === false,
        `${name}: the report's summary is ${JSON.stringify(seen.summary)} (open ${seen.open})`);
      // Each finding once: its kind and its instrument, named as the JSON names it.
      const who = (f) => f.instrument === undefined ? '' : `Instrument ${f.instrument}${f.name ? ` "${f.name}"` : ''}: `;
      const key = (kind, text) => kind + '|' + text;
      const want = json.findings.map((f) => key(f.kind, who(f))).sort();
      const got = seen.lines.map((l) => {
        const m = l.text.match(/^(Instrument \d+(?: "[^"]*")?: )?/);
        return key(l.kind, m[1] ?? '');
      }).sort();
      check(JSON.stringify(got) === JSON.stringify(want),
        `${name}: the page's lines are not the findings of --report-json\n--- page ---\n` +
        got.join('\n') + '\n--- JSON ---\n' + want.join('\n'));
      check(!seen.lines.some((l) => l.text.includes('""')), `${name}: an instrument is shown with an empty name`);
      const last = Math.max(-1, ...seen.lines.map((l, k) => (early.includes(l.kind) ? k : -1)));
      const first = seen.lines.findIndex((l) => late.includes(l.kind));
      if (last >= 0 && first >= 0) {
        ordered++;
        check(last < first, `${name}: a line of a lost sample, note or loop comes after an envelope's or the panning's`);
      }
    }
    check(withFindings > 0 && ordered > 0, `${withFindings} corpus modules have findings, ${ordered} both early and late ones: the case proves little`);
    await close();
  },

  // Phone, tablet and desktop widths, light and dark, with a batch of refusals, warnings and
  // losses: nothing wider than the screen (the transcript scrolls in its own box, which the
  // keyboard reaches; long and non-ASCII names wrap and show as they are), "Choose" on a touch
  // screen and "Drop" elsewhere, the headings in order and named by their songs, text that
  // follows the reader's font size, the page's words on what the song does not hold the
  // README's, and axe-core finding nothing, folded and unfolded. Then the page's height with
  // the corpus, at a desktop's and a phone's width.
  async layout() {
    const { good, sixteen, paths: damaged } = sampleModules();
    const names = ['Über-Sönğ 音楽.xm', 'a-module-whose-name-has-no-space-to-break-at-' + 'x'.repeat(80) + '.xm'];
    const paths = names.map((n) => {
      const p = path.join(scratch, n);
      fs.writeFileSync(p, good);
      return p;
    });
    paths.push(damaged.warned, damaged.truncated, sixteen);
    const readme = fs.readFileSync(path.join(path.dirname(args.manifest), '..', 'README.md'), 'utf-8');
    const section = readme.split('\n## What the NTK song does not hold\n')[1];
    // Less an aside that points further down the README.
    const paragraph = section.trim().split('\n\n')[0].replace(/ \([^)]*below\)/, '').replace(/\s+/g, ' ');
    const screens = [
      { label: 'phone 320 px', width: 320, phone: true },
      { label: 'phone 360 px', width: 360, phone: true },
      { label: 'tablet 820 px', width: 820, phone: true },
      { label: 'desktop 1920 px', width: 1920, phone: false },
    ];
    for (const screen of screens) {
      const context = { viewport: { width: screen.width, height: 800 } };
      if (screen.phone) Object.assign(context, { isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
      const { page, close } = await openBrowser({ context });
      const rows = await convertInPage(page, paths);
      rows.forEach((r, i) => {
        if (i < names.length) check(r.name === names[i], `${screen.label}: the name shows as ${r.name}`);
        if (screen.width === 320) compare(r, runCli(fs.readFileSync(paths[i]), path.basename(paths[i])), path.basename(paths[i]));
      });
      await lightAndDark(page, screen.label);
      await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
      const seen = await page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const wide = [...document.querySelectorAll('body *')]
          .filter((e) => !e.closest('pre') && e.getBoundingClientRect().right > width + 0.5)
          .map((e) => e.tagName + '.' + e.className);
        const pre = document.querySelector('pre.transcript');
        return {
          width, page: document.documentElement.scrollWidth, wide,
          scrolls: pre.scrollWidth > pre.clientWidth, reachable: pre.tabIndex === 0,
          preRight: pre.getBoundingClientRect().right,
          title: document.querySelector('.drop-title').innerText,
          headings: [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => Number(h.tagName[1])),
          songHeadings: [...document.querySelectorAll('li.result h3')].map((h) => h.textContent),
          summaries: [...document.querySelectorAll('li.result summary')].map((e) => e.textContent),
          about: document.querySelector('#does-not-hold p').textContent.replace(/\s+/g, ' ').trim(),
        };
      });
      check(seen.page <= seen.width && seen.wide.length === 0,
        `${screen.label}: the page is ${seen.page} px wide on a ${seen.width} px screen (${seen.wide.slice(0, 5)})`);
      check(seen.preRight <= seen.width && (screen.width > 800 || seen.scrolls) && seen.reachable,
        `${screen.label}: the transcript does not scroll in its own box, or the keyboard cannot reach it`);
      const title = screen.phone ? 'Choose .xm files' : 'Drop .xm files here';
      check(seen.title === title, `${screen.label}: the drop zone says "${seen.title}", want "${title}"`);
      check(seen.headings[0] === 1 && seen.headings.every((h, i) => i === 0 || h <= seen.headings[i - 1] + 1),
        `${screen.label}: headings skip a level: ${seen.headings}`);
      check(JSON.stringify(seen.songHeadings) === JSON.stringify(paths.map((p) => path.basename(p))),
        `${screen.label}: the songs' headings are ${JSON.stringify(seen.songHeadings)}`);
      const transcripts = seen.summaries.filter((t) => t.startsWith('Transcript'));
      check(JSON.stringify(transcripts) === JSON.stringify(paths.map((p) => 'Transcript of ' + path.basename(p))),
        `${screen.label}: the transcripts are named ${JSON.stringify(transcripts)}`);
      check(seen.about === paragraph, `${screen.label}: the page's words on what the song does not hold ` +
        `are not the README's:\n${seen.about}\n${paragraph}`);
      await close();
    }
    await textFollowsTheReader();
    await corpusHeight();
  },

  // Many files, as a compact list: a row for each (at most 90 px on a desktop for a song that
  // converted), its transcript and report folded and the advice of a refusal or a warning open;
  // the summary counts each outcome apart, the filter shows one outcome (or says there is none),
  // "Download all" waits for the batch and gives every song in one .zip whose entries Info-ZIP's
  // unzip lists by their names, and "Clear" cancels what is still to convert and leaves the focus
  // on the drop zone. Screenshots of the batch at a desktop's and a phone's width, for a person
  // to look at.
  async list() {
    const { good, sixteen, paths: damaged } = sampleModules();
    const whole = corpusModules().find((f) => f.endsWith('vodovod__vodovod.xm'));
    if (!whole) throw new Error('no vodovod__vodovod.xm in the corpus, the module that loses nothing');
    const files = [];
    for (let i = 0; i < 16; ++i) {
      const p = path.join(scratch, 'song-' + String(i + 1).padStart(2, '0') + '.xm');
      fs.writeFileSync(p, good);
      files.push(p);
    }
    const accented = path.join(scratch, 'Über-Sönğ 音楽.xm');
    fs.writeFileSync(accented, good);
    files.push(accented, whole, damaged.warned, damaged.truncated, sixteen);
    const clis = files.map((f) => runCli(fs.readFileSync(f), path.basename(f)));
    const names = (list) => list.map((f) => path.basename(f));
    const shots = args.screenshots;
    fs.mkdirSync(shots, { recursive: true });
    for (const [label, context] of [['desktop', { viewport: { width: 1920, height: 1080 } }],
      ['phone', { viewport: { width: 360, height: 800 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }]]) {
      const { page, close } = await openBrowser({ context });
      const rows = await convertInPage(page, files);
      rows.forEach((row, i) => compare(row, clis[i], path.basename(files[i])));
      const at = (file) => rows[files.indexOf(file)];
      // The advice for too many tracks is the command line's report of the refusal, word for word.
      const refusal = runCli(fs.readFileSync(sixteen), path.basename(sixteen), ['--report'])
        .stdout.toString('utf-8').split('\n').find((l) => l.startsWith('Refused: '));
      check(at(sixteen).advice === refusal, `${label}: the advice for too many tracks is "${at(sixteen).advice}", ` +
        `the command line's "${refusal}"`);
      check(at(damaged.truncated).advice === 'The file is incomplete: download it again, or save it again from your tracker.',
        `${label}: the advice for a truncated file is "${at(damaged.truncated).advice}"`);
      check(at(damaged.warned).advice?.startsWith('The file ends before its last samples: what is missing plays as silence') &&
        at(damaged.warned).advice.includes('Save the module again from your tracker'),
      `${label}: the advice for a module cut in its samples is "${at(damaged.warned).advice}"`);
      check(rows.every((r) => r.folded && !r.progressShown), `${label}: a transcript is open, or a progress bar shown`);
      const seen = await page.evaluate(() => ({
        summary: document.getElementById('summary').textContent,
        status: document.getElementById('status').textContent,
        live: document.getElementById('status').getAttribute('aria-live'),
        warnings: [...document.querySelectorAll('li.warned .warnings li')].map((l) => l.textContent),
        rows: [...document.querySelectorAll('li.result')].map((li) => ({
          outcome: li.dataset.outcome, height: li.getBoundingClientRect().height,
          status: li.querySelector('.status').textContent,
          adviceShown: li.querySelector('.advice-box').offsetHeight > 0,
          reportOpen: li.querySelector('.report details')?.open ?? false })),
      }));
      const outcomes = seen.rows.map((r) => r.outcome);
      for (const outcome of ['converted', 'loses', 'warned', 'refused']) {
        const heights = seen.rows.filter((r) => r.outcome === outcome).map((r) => Math.round(r.height));
        console.log(`${label}: ${outcome} rows ${Math.min(...heights)} to ${Math.max(...heights)} px high`);
      }
      check(JSON.stringify(outcomes) === JSON.stringify([...Array(17).fill('loses'), 'converted', 'warned', 'refused', 'refused']),
        `${label}: the outcomes are ${outcomes}`);
      check(seen.rows.every((r) => r.status === { loses: 'loses something', converted: 'converted',
        warned: 'converted with warnings', refused: 'refused' }[r.outcome]), `${label}: a row's status does not say its outcome`);
      check(seen.rows.every((r) => r.adviceShown === (r.outcome === 'warned' || r.outcome === 'refused') && !r.reportOpen),
        `${label}: advice shown for a song without warnings, or missing for a refusal or a warning`);
      if (label === 'desktop') {
        // (90 px with the player, which shares the line of the folds.)
        const tall = seen.rows.filter((r) => ['loses', 'converted'].includes(r.outcome) && r.height > 90);
        check(tall.length === 0, `desktop: converted rows up to ${Math.max(...tall.map((r) => r.height))} px high`);
      } else {
        // On a phone a converted row is at most 160 px high with its player (Play/Stop beside
        // the link, its switch and position on the line of the folds), so that a screen shows
        // several. A row whose advice is open (a refusal, a warning) is taller: its message,
        // warnings and what to do are why the musician looks at it, and folded they would need a
        // tap each to be read.
        const tall = seen.rows.filter((r) => ['loses', 'converted'].includes(r.outcome) && r.height > 160);
        check(tall.length === 0, `phone: converted rows up to ${Math.max(...tall.map((r) => r.height))} px high`);
      }
      check(seen.summary === '1 converted whole, 17 lose something, 1 with warnings, 2 refused',
        `${label}: the summary says "${seen.summary}"`);
      // The last file's outcome, and once the batch has ended its totals.
      check(seen.live === 'polite' &&
        seen.status === path.basename(sixteen) + ' refused: Sorry, NTK supports max. 16 tracks. All 21 files done: ' +
          '1 converted whole, 17 lose something, 1 with warnings, 2 refused',
      `${label}: the live line says "${seen.status}"`);
      check(JSON.stringify(seen.warnings) === JSON.stringify(['Warning: sourcefile is truncated !']),
        `${label}: the warnings shown are ${JSON.stringify(seen.warnings)}`);
      await page.screenshot({ path: path.join(shots, `${label}-batch.png`), fullPage: true });
      await page.locator('#summary').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, `${label}-summary.png`) });
      await page.locator('li.result.warned').first().scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, `${label}-advice.png`) });

      // One outcome at a time.
      const visible = () => page.evaluate(() => [...document.querySelectorAll('li.result')]
        .filter((li) => li.offsetParent !== null).map((li) => li.querySelector('.name').textContent));
      for (const [show, want] of [['refused', [damaged.truncated, sixteen]], ['warned', [damaged.warned]],
        ['loses', files.slice(0, 17)], ['all', files]]) {
        await page.check(`input[name=show][value=${show}]`);
        const shown = await visible();
        check(JSON.stringify(shown) === JSON.stringify(names(want)), `${label}: "${show}" shows ${JSON.stringify(shown)}`);
      }

      if (label === 'desktop') {
        await zipReportsTheBatch(page, await zipHoldsTheSongs(page, clis), label);
        await clearWhileConverting(page, label);
      }
      await close();
    }
    console.log('screenshots: ' + shots);
  },

  // The single-file page, velmar.html, opened from the disk: every corpus module and the
  // damaged ones as on the command line; the site's index.html opened the same way says it
  // cannot convert there and points to velmar.html.
  async file() {
    // The site's index.html names only files that the site holds (the web zip holds it with
    // LICENSE and LICENSES/ beside it): paths with a folder, and the page's own kinds of file, in
    // its own words and Velmar's licence (the others' licences follow it, quoted as they are).
    const index = fs.readFileSync(path.join(args.page, 'index.html'), 'utf-8')
      .replace(/fflate \(the ZIP writer[\s\S]*?(-->|<\/pre>)/g, '$1');
    const named = new Set([...index.matchAll(/(?<![\w./:-])(?:[\w.-]+\/)+[\w.-]*\.\w+|[\w.-]+\.(?:js|wasm|css|png|webmanifest|html)\b/g)]
      .map((m) => m[0]).filter((name) => !/^(www\.|[\w-]+\.(org|com|net)\/)/.test(name)));
    const absent = [...named].filter((name) => !fs.existsSync(path.join(args.page, name)) &&
      !/^(LICENSE|LICENSES\/)/.test(name));
    check(named.has('style.css') && absent.length === 0, `index.html names files the site does not hold: ${absent}`);
    const { paths: damaged } = sampleModules();
    const single = path.join(path.dirname(args.page), 'velmar.html');
    if (!fs.existsSync(single)) missing(`no ${single}`);
    const paths = [...corpusModules(), damaged.truncated, damaged.warned];
    {
      const { page, close } = await openBrowser({ file: single });
      const rows = await convertInPage(page, paths);
      paths.forEach((file, i) => compare(rows[i], runCli(fs.readFileSync(file), path.basename(file)), path.basename(file)));
      await close();
    }
    {
      const { page, close } = await openBrowser({ file: path.join(args.page, 'index.html'), ready: false });
      await page.setInputFiles('input[type=file]', [paths[0]]);
      const notice = await page.locator('#notice').textContent();
      check(notice.includes('open velmar.html'), `index.html from the disk says "${notice}"`);
      const message = await page.locator('li.result .message').textContent();
      check(message.startsWith('Not converted: the page cannot start its converter here'),
        `index.html from the disk: its row says "${message}"`);
      await close();
    }
  },

  // Firefox: the page served cross-origin isolated and velmar.html from the disk give every
  // corpus module's and the damaged ones' outcome of the command line (the line printed says how
  // each read the file and kept the songs), and axe-core finds nothing, light and dark. Firefox has no showSaveFilePicker: a module whose
  // song would be too large for a Blob is flagged before its conversion instead.
  async firefox() {
    const { paths: damaged } = sampleModules();
    const paths = [...corpusModules(), damaged.truncated, damaged.warned];
    const clis = paths.map((f) => runCli(fs.readFileSync(f), path.basename(f)));
    const huge = path.join(scratch, 'huge.xm');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 600 * 1024 * 1024);  // sparse: no disk space taken
    for (const file of [null, path.join(path.dirname(args.page), 'velmar.html')]) {
      const label = file ? 'Firefox, velmar.html from the disk' : 'Firefox, served';
      const { page, close } = await openFirefox({ file });
      const rows = await convertInPage(page, paths);
      paths.forEach((p, i) => compare(rows[i], clis[i], `${label}: ${path.basename(p)}`));
      const ways = await page.evaluate(() => ({
        picker: typeof showSaveFilePicker, store: document.body.dataset.store,
        isolated: self.crossOriginIsolated,
      }));
      const readers = new Set(rows.map((r) => r.reader));
      const stores = new Set(rows.filter((r) => r.links).map((r) => r.store));
      console.log(`${label}: reader ${[...readers]}, songs kept as ${[...stores]}, page store ${ways.store}, ` +
        `isolated ${ways.isolated}, showSaveFilePicker ${ways.picker}`);
      check(ways.picker === 'undefined', `${label}: showSaveFilePicker is ${ways.picker}`);
      for (const open of [false, true]) {
        await page.evaluate((o) => document.querySelectorAll('details').forEach((d) => { d.open = o; }), open);
        await axeFinds(page, `${label}${open ? ', unfolded' : ''}`);
      }
      await close();
    }
    // The dark scheme: axe-core finds nothing in the batch there either.
    {
      const { page, close } = await openFirefox({ dark: true });
      await convertInPage(page, paths);
      check(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), 'Firefox is not in the dark scheme');
      for (const open of [false, true]) {
        await page.evaluate((o) => document.querySelectorAll('details').forEach((d) => { d.open = o; }), open);
        await axeFinds(page, `Firefox, dark${open ? ', unfolded' : ''}`);
      }
      await close();
    }
    // The songs kept as Blobs (as the page keeps them where it has no origin private file
    // system): a module whose song would be too large for them is flagged before converting.
    const { page, close } = await openFirefox({ query: '?store=blob' });
    const [row] = await convertInPage(page, [huge], 240000);
    const note = await page.evaluate(() => document.querySelector('li.result .too-large-note')?.textContent);
    check(note?.includes('convert it with the command line, velmar "huge.xm"'),
      `Firefox: a 600 MiB module is not flagged as too large for the browser (${note})`);
    check(row.failed, 'Firefox: the 600 MiB module of zeros converted');
    await close();
  },


  // Where the songs are Blobs and the browser has showSaveFilePicker, a song past the Blob limit
  // (lowered by the page's "?blob-limit=") is written straight into the file picked for it, here
  // one of the origin private file system: the command line's song, byte for byte, served
  // isolated (the worker held back by the shared counter) and not; a failed run leaves no file.
  async picker() {
    const good = path.join(scratch, 'picked.xm');
    const made = spawnSync(args['make-xm'], ['--target-mb', '24', '--bits', '16', '--patterns', '5',
      '--seed', '43', '--output', good]);
    check(made.status === 0, 'make_xm failed: ' + made.stderr);
    const bytes = fs.readFileSync(good);
    const headerEnd = 60 + bytes.readUInt32LE(60);
    const cut = path.join(scratch, 'picked-cut.xm');
    fs.writeFileSync(cut, bytes.subarray(0, headerEnd + 9 + Math.floor(bytes.readUInt16LE(headerEnd + 7) / 2)));
    const cli = runCli(bytes, 'picked.xm');
    check(cli.status === 0 && runCli(fs.readFileSync(cut), 'picked-cut.xm').status !== 0,
      'the command line did not convert picked.xm and refuse picked-cut.xm');
    // A file the picker made but that cannot be opened for writing (locked.ntk).
    const locked = path.join(scratch, 'locked.xm');
    fs.copyFileSync(cut, locked);
    // The picked file writes slowly (20 ms a piece), so that the converter is well ahead of it.
    const init = () => {
      window.showSaveFilePicker = async ({ suggestedName }) => {
        const handle = await (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
        if (suggestedName === 'locked.ntk') {
          handle.createWritable = async () => {
            throw new DOMException('the file is locked', 'NoModificationAllowedError');
          };
          return handle;
        }
        const create = handle.createWritable.bind(handle);
        handle.createWritable = async (options) => {
          const stream = await create(options);
          const write = stream.write.bind(stream);
          stream.write = (data) => new Promise((resolve) => setTimeout(resolve, 20)).then(() => write(data));
          return stream;
        };
        return handle;
      };
    };
    // Isolated, the worker waits on a shared counter; not isolated, for the page's messages,
    // suspended; and in a browser that cannot suspend it (?reader=sync) the pieces queue.
    for (const [isolated, query, bounded] of [[true, '', true], [false, '', true], [false, '&reader=sync', false]]) {
      const label = (isolated ? 'isolated' : 'not isolated') + query;
      const { page, close } = await openBrowser({ isolated, query: '?store=blob&blob-limit=100' + query, init });
      await page.setInputFiles('input[type=file]', [good, cut, locked]);
      for (let i = 0; i < 3; ++i) await page.locator('li.result').nth(i).locator('button.save-to-file').click();
      await page.waitForFunction(() => document.querySelectorAll('li.result.working').length === 0,
        null, { timeout: 60000 });
      const seen = await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        const files = {};
        for await (const [name, handle] of root.entries()) {
          const data = new Uint8Array(await (await handle.getFile()).arrayBuffer());
          let raw = '';
          for (let k = 0; k < data.length; k += 0x8000)
            raw += String.fromCharCode.apply(null, data.subarray(k, k + 0x8000));
          files[name] = btoa(raw);
        }
        const rows = [...document.querySelectorAll('li.result')].map((li) => ({
          failed: li.classList.contains('failed'), saved: li.querySelector('.saved')?.textContent ?? null,
          links: li.querySelectorAll('a[download]').length, store: li.dataset.store,
          mostQueued: Number(li.dataset.mostQueued), message: li.querySelector('.message')?.textContent ?? null }));
        return { files, rows, zipOff: document.getElementById('download-all').disabled };
      });
      // The one song is in its picked file: nothing for "Download all".
      check(seen.zipOff, `${label}: "Download all" is enabled with no song to put in the .zip`);
      check(JSON.stringify(Object.keys(seen.files)) === JSON.stringify(['picked.ntk']),
        `${label}: the picked files are ${JSON.stringify(Object.keys(seen.files))}, want only picked.ntk`);
      const saved = Buffer.from(seen.files['picked.ntk'] ?? '', 'base64');
      check(Buffer.compare(saved, cli.ntk) === 0,
        `${label}: the saved song (${saved.length} bytes) differs from the command line's (${cli.ntk.length})`);
      const [ok, bad, unopened] = seen.rows;
      check(ok.saved === 'Saved as picked.ntk' && ok.links === 0 && ok.store === 'file',
        `${label}: the converted row shows ${JSON.stringify(ok)}`);
      check(bad.failed && bad.saved === null, `${label}: the refused row shows ${JSON.stringify(bad)}`);
      check(unopened.failed && unopened.message === 'The file cannot be written: the file is locked',
        `${label}: the row whose file could not be opened shows ${JSON.stringify(unopened)}`);
      check(bounded ? ok.mostQueued <= 8 : ok.mostQueued > 8,
        `${label}: up to ${ok.mostQueued} pieces of the song waited for the file`);
      await close();
    }
  },


  // Advice for the files a musician may drop by mistake: a module named otherwise (converted as
  // it is at a click, its song the command line's for the module named .xm), a file of another
  // kind, an empty one; the advice for too many tracks with the module's figures; and a dropped
  // folder, whose .xm files (in it and in its folders) are taken, or which is said to hold none.
  async advice() {
    const { good } = sampleModules();
    const write = (name, bytes) => {
      const p = path.join(scratch, name);
      fs.writeFileSync(p, bytes);
      return p;
    };
    const files = [write('song.txt', good), write('notes.txt', Buffer.from('Not a module.\n')), write('empty.xm', Buffer.alloc(0))];
    const { page, close } = await openBrowser();
    const rows = await convertInPage(page, files);
    files.forEach((f, i) => compare(rows[i], runCli(fs.readFileSync(f), path.basename(f)), path.basename(f)));
    await page.waitForSelector('li.result button.convert-anyway');
    const advice = await page.evaluate(() => [...document.querySelectorAll('li.result')].map((li) =>
      [...li.querySelectorAll('.advice')].map((p) => p.textContent).join(' | ')));
    check(JSON.stringify(advice) === JSON.stringify([
      'It starts like an XM module: choose it again after renaming it to song.xm, or convert it as it is',
      'Only XM modules are converted, whose names end in .xm, and this file does not start like one',
      'The file is empty: it holds no module. Choose the module itself']), `the advice is ${JSON.stringify(advice)}`);
    await page.click('text=Convert it as song.xm');
    const [again] = await collect(page, 0, 1, 60000);
    compare(again, runCli(good, 'song.xm'), 'song.txt converted as song.xm');
    check(again.name === 'song.xm', `song.txt converted again shows as ${again.name}`);

    // The advice is the end's, made in C++, whatever figures come with it.
    const tracks = await page.evaluate(() => [[18, 18], null].map((f) => velmar.songList.refusalAdvice(
      { fatal: VELMAR_H.FATAL_TOO_MANY_TRACKS, advice: 'the advice of the end',
        figures: f ? { have: f[0], used: f[1], limit: 16 } : undefined }, { size: 1 })));
    check(JSON.stringify(tracks) === JSON.stringify(['the advice of the end', 'the advice of the end']),
      `the advice for tracks is ${JSON.stringify(tracks)}`);

    // The command line's rule for folders, on one tree on the disk: "mods" with a.xm, readme.txt,
    // a folder "more" with B.XM and c.Xm three levels further down, and an empty folder "none".
    // The page is handed the tree as a browser hands a dropped folder over (each folder's entries
    // in the order the disk lists them) and takes the modules that `velmar --each` converts, in
    // its order, each in its folder; the empty folder is told by name on both.
    const tree = fs.mkdtempSync(path.join(scratch, 'tree-'));
    for (const name of ['mods/readme.txt', 'mods/more/B.XM', 'mods/a.xm', 'mods/more/deep/er/c.Xm',
      'mods/more/zz.xm.txt']) {
      fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
      fs.writeFileSync(path.join(tree, name), good);
    }
    fs.mkdirSync(path.join(tree, 'none'));
    const each = spawnSync(args.velmar, ['--each', 'mods', 'none'], { cwd: tree }).stdout.toString('utf-8');
    const cliSongs = each.split('\n').filter((l) => l.startsWith('Destinationfile:  ')).map((l) => l.slice(18));
    check(JSON.stringify(cliSongs) === JSON.stringify(['mods/a.ntk', 'mods/more/B.ntk', 'mods/more/deep/er/c.ntk']) &&
      each.includes("velmar: no .xm file in 'none'\n"), `velmar --each on the tree:\n${each}`);
    // The tree as dropTree takes it (every file holding the module: the names are what counts).
    const entriesOf = (dir) => fs.readdirSync(dir, { withFileTypes: true }).map((e) => (e.isDirectory()
      ? { folder: e.name, in: entriesOf(path.join(dir, e.name)) } : e.name));
    const before = await page.evaluate(() => document.querySelectorAll('li.result').length);
    await dropTree(page, good, ['mods', 'none'].map((name) => ({ folder: name, in: entriesOf(path.join(tree, name)) })));
    const dropped = await collect(page, before, cliSongs.length, 60000);
    check(JSON.stringify(dropped.map((r) => r.name.replace(/\.xm$/i, '.ntk'))) ===
      JSON.stringify(cliSongs.map((s) => path.basename(s))), `the dropped folder gave ${JSON.stringify(dropped.map((r) => r.name))}`);
    dropped.forEach((r) => compare(r, runCli(good, r.name), 'dropped ' + r.name));
    const notice = await page.locator('#notice').textContent();
    // The command line's line without its "velmar: ", as a sentence of the page.
    const cliNotice = each.split('\n').find((l) => l.startsWith('velmar: no .xm file in '));
    check(notice === cliNotice.replace(/^velmar: no/, 'No') + '.', `the empty folder: "${notice}", the command line's "${cliNotice}"`);

    // "Download all" keeps each song's folder as dropped, and its names unique as a file system
    // that ignores case compares them: x.xm twice beside x (2).xm and X.xm, a.xm in two folders,
    // and a folder whose name would leave the folder unzipped into.
    const more = await page.evaluate(() => document.querySelectorAll('li.result').length);
    await dropTree(page, good, ['x.xm', 'x.xm', 'x (2).xm', 'X.xm', { folder: 'other', in: ['a.xm'] },
      { folder: '..', in: ['z.xm'] }]);
    await collect(page, more, 6, 60000);
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#download-all')]);
    const zip = path.join(scratch, 'names.zip');
    await dl.saveAs(zip);
    const listing = spawnSync('python3', ['-c', `import zipfile, sys, json
print(json.dumps([i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()]))`, zip]);
    const entries = listing.status === 0 ? JSON.parse(listing.stdout) : [];
    for (const want of [...cliSongs, 'other/a.ntk', '_/z.ntk', 'x.ntk', 'x (2).ntk', 'x (3).ntk', 'X (4).ntk',
      'velmar-report.txt'])
      check(entries.includes(want), `the .zip has no ${want}: ${JSON.stringify(entries)}`);
    check(new Set(entries.map((e) => e.toLowerCase())).size === entries.length &&
      entries.every((e) => !/^[\\/]|^[A-Za-z]:|(^|[\\/])\.\.([\\/]|$)/.test(e)),
    `the .zip's names are not unique without case, or leave its folder: ${JSON.stringify(entries)}`);
    const out = fs.mkdtempSync(path.join(scratch, 'unzipped-'));
    const unzip = spawnSync('unzip', ['-q', '-o', zip, '-d', out]);
    if (unzip.error?.code === 'ENOENT') missing('unzip is not installed (Debian package unzip)');
    const kept = fs.readdirSync(out, { recursive: true }).filter((f) => fs.statSync(path.join(out, f)).isFile());
    check(unzip.status === 0 && kept.length === entries.length,
      `unzip kept ${kept.length} files of the ${entries.length} entries: ${unzip.stderr}`);
    await close();
  },

  // After one visit the site works with the network gone: its service worker keeps its files,
  // the page says it is ready to work offline, it can be installed (its manifest as Chromium
  // reads it, without an installability error), and reloaded offline it converts a module to the
  // command line's song. velmar.html has neither manifest nor service worker.
  async offline() {
    const good = corpusModules().find((f) => f.endsWith('vor__mph.xm'));
    // A profile on the disk: Chromium installs nothing from a private window.
    const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
    // With a query for the converter, which must reach it from the cache as from the network.
    const { page, context, close } = await openBrowser({ profile, query: '?reader=sync' });
    await page.waitForSelector('body[data-offline=ready]', { timeout: 60000 });
    const line = await page.locator('#offline').textContent();
    check(line.startsWith('Ready to work offline'), `the page says "${line}"`);
    const cdp = await context.newCDPSession(page);
    const manifest = await cdp.send('Page.getAppManifest');
    const parsed = JSON.parse(manifest.data || '{}');
    check(manifest.errors.length === 0 && parsed.name === 'Velmar: XM to NTK' && parsed.icons?.length === 2,
      `the manifest reads as ${manifest.data} with errors ${JSON.stringify(manifest.errors)}`);
    const installable = await cdp.send('Page.getInstallabilityErrors');
    check(installable.installabilityErrors.length === 0,
      `the page is not installable: ${JSON.stringify(installable.installabilityErrors)}`);
    await context.setOffline(true);
    await page.reload();
    await page.waitForSelector('body[data-ready=true]', { timeout: 60000 });
    const cut = await page.evaluate(() => fetch('not-kept.txt').then(() => false, () => true));
    check(cut, 'the network is still there: the case proves nothing');
    const [row] = await convertInPage(page, [good]);
    compare(row, runCli(fs.readFileSync(good), path.basename(good)), 'offline ' + path.basename(good));
    check(row.reader === 'sync', `offline, the page's ?reader=sync read the module by the "${row.reader}" reader`);
    await context.setOffline(false);
    await close();
    const single = fs.readFileSync(path.join(path.dirname(args.page), 'velmar.html'), 'utf-8');
    check(!single.includes('rel="manifest"'), 'velmar.html links a manifest');
  },

  // The player of a converted song, as a person uses it: in Chromium with the network cut after
  // the first visit, in velmar.html opened from the disk, and in Firefox. Play starts it
  // (data-playing, data-position advancing, sound measured through an AnalyserNode on the
  // player's output, the one hook a test adds), "what the song keeps" goes on where the module
  // was, one song plays at a time, Space on a row toggles it, Stop stops it; each instrument's
  // kept sample is listed, and the licences name what the player brings.
  async player() {
    const demo = path.join(path.dirname(args.manifest), '..', 'demo', 'mph.xm');
    const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
    const served = await openBrowser({ profile, context: { viewport: { width: 1920, height: 1000 } } });
    let { page } = served;
    await page.waitForSelector('body[data-offline=ready]', { timeout: 60000 });
    await served.context.setOffline(true);
    await page.reload();
    await page.waitForSelector('body[data-ready=true]', { timeout: 60000 });
    check(await page.evaluate(() => fetch('not-kept.txt').then(() => false, () => true)),
      'the network is still there: the case proves nothing');
    await page.click('text=Try the demo module');
    await page.click('text=Try the demo module');
    await collect(page, 0, 2, 60000);
    await listensTo(page, 'Chromium offline');

    // The two rows: one plays at a time, Space toggles the focused row's player.
    await page.locator('li.result').nth(1).locator('.play').click();
    await page.waitForFunction(() => document.querySelectorAll('li.result')[1].dataset.playing === 'true');
    const states = await page.evaluate(() => [...document.querySelectorAll('li.result')].map((r) => r.dataset.playing));
    check(JSON.stringify(states) === '["false","true"]', `two rows play at once: ${states}`);
    await page.locator('li.result').nth(0).locator('a[download]').focus();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelectorAll('li.result')[0].dataset.playing === 'true');
    check(await page.evaluate(() => document.querySelectorAll('li.result')[1].dataset.playing) === 'false',
      'Space on the first row left the second one playing');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelectorAll('li.result')[0].dataset.playing === 'false');
    const names = await page.evaluate(() => [...document.querySelectorAll('li.result .player')].map((p) =>
      [p.getAttribute('aria-label'), p.closest('li').querySelector('.play').textContent,
        p.querySelector('.source').textContent]));
    check(names.every(([group, button, source]) => group === 'Player of mph.xm' && button === 'Play mph.xm' &&
      source.endsWith('of mph.xm')), `the players' controls are not named by their song: ${JSON.stringify(names)}`);

    // The instruments as the song keeps them, beside what the command line's report says of each.
    const printed = runCli(fs.readFileSync(demo), 'mph.xm', ['--report-json', '-']).stdout.toString('utf-8');
    const report = JSON.parse(printed.slice(printed.indexOf('{"source"')));
    const listed = await page.evaluate(() => [...document.querySelectorAll('li.result')[0]
      .querySelectorAll('.instruments > li')].map((li) => ({ number: Number(li.dataset.instrument),
      text: li.textContent, findings: [...li.querySelectorAll('.instrument-findings li')].map((f) => f.dataset.kind) })));
    check(listed.length > 0, 'the row lists no instrument');
    for (const i of listed) {
      const want = (report.findings || []).filter((f) => f.instrument === i.number).map((f) => f.kind);
      check(JSON.stringify(i.findings) === JSON.stringify(want),
        `instrument ${i.number} lists ${i.findings}, the report ${want}`);
      check(/ m?s at C-5 \(\d+ frames\), (no loop|a (forward|ping-pong) loop from)|no sample/.test(i.text),
        `instrument ${i.number} says "${i.text}"`);
    }
    await page.screenshot({ path: path.join(args.screenshots, 'player-desktop.png'), fullPage: true });
    const licences = await page.locator('#licences').textContent();
    check(/chiptune3/.test(licences) && /libopenmpt/.test(licences) && /OpenMPT Project Developers/.test(licences),
      'the page\'s licences do not name the player\'s chiptune3 and libopenmpt');
    await served.close();

    // velmar.html from the disk plays from its blob: worklet, in a phone's width.
    const single = await openBrowser({ file: path.join(path.dirname(args.page), 'velmar.html'),
      context: { viewport: { width: 360, height: 800 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } });
    await single.page.click('text=Try the demo module');
    await collect(single.page, 0, 1, 60000);
    await listensTo(single.page, 'velmar.html');
    await single.page.screenshot({ path: path.join(args.screenshots, 'player-phone.png'), fullPage: true });
    await single.close();

    const sound = await soundServer();
    const firefox = await openFirefox({ env: sound.env });
    await firefox.page.raw.click('#demo');
    await collect(firefox.page, 0, 1, 60000);
    await listensTo(firefox.page, 'Firefox');
    await firefox.close();
    sound.stop();
  },

  // "Try the demo module" converts demo/mph.xm into the command line's song, served and in
  // velmar.html from the disk, and names its authors and licence beside the button.
  async demo() {
    const demo = path.join(path.dirname(args.manifest), '..', 'demo', 'mph.xm');
    const cli = runCli(fs.readFileSync(demo), 'mph.xm');
    for (const file of [null, path.join(path.dirname(args.page), 'velmar.html')]) {
      const { page, close } = await openBrowser({ file });
      await page.click('text=Try the demo module');
      const [row] = await collect(page, 0, 1, 60000);
      compare(row, cli, `the demo module${file ? ' in velmar.html' : ''}`);
      const notice = await page.locator('.demo-notice').textContent();
      check(/Paul Holt.*GNU GPL, version 2 or later/s.test(notice), `the demo's notice says "${notice}"`);
      await close();
    }
  },
};

if (!cases[args.case]) {
  console.log('unknown case ' + args.case);
  process.exit(2);
}
// What every case needs before it starts: the built page (whose build skips without emscripten
// or the npm packages), and python3, whose codecs read the transcripts and the .zip back.
if (!args.page || !fs.existsSync(path.join(args.page, 'velmar.wasm')))
  missing(`no built page in ${args.page} (browser_page_build builds it)`);
if (spawnSync('python3', ['--version']).error) missing('python3 is not installed (Debian package python3)');
await cases[args.case]();
console.log(failures === 0 ? `${args.case}: passed` : `${args.case}: ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
