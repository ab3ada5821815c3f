// SPDX-License-Identifier: MIT
// The single-file page of a release, as a musician uses it after downloading it: opened from
// file:// in headless Chromium, given the demo module, its song downloaded through the link.
// The song must hold the very bytes of the command line's.
//
//   node page_file_test.mjs PAGE.html MODULE.xm EXPECTED.ntk SCRATCH_DIR
//
// Exit status 0 passed, 1 failed, 77 skipped (no browser or no playwright-core; with CI=true
// these fail instead).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [pageFile, module, expectedFile, scratch] = process.argv.slice(2);
const chromiumPath = process.env.VELMAR_CHROMIUM || '/usr/bin/chromium';
const ci = process.env.CI === 'true';
function missing(what) {
  console.log((ci ? 'FAIL (CI): ' : 'SKIP: ') + what);
  process.exit(ci ? 1 : 77);
}
const failures = [];
const check = (ok, what) => ok || failures.push(what);

let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  missing('playwright-core is not installed (run npm ci in the source folder)');
}
if (!fs.existsSync(chromiumPath)) missing(`no browser at ${chromiumPath}`);

const browser = await playwright.chromium.launch({
  executablePath: chromiumPath,
  // Chromium's sandbox refuses to start as root; only then is it turned off.
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const page = await context.newPage();
  page.on('pageerror', (e) => check(false, 'page error: ' + e.message));
  const url = pathToFileURL(path.resolve(pageFile)).href;
  await page.goto(url);
  await page.waitForSelector('body[data-ready=true]', { timeout: 60000 });
  await page.setInputFiles('input[type=file]', module);
  await page.waitForFunction(() =>
    document.querySelectorAll('li.result').length === 1 &&
    document.querySelectorAll('li.result.working').length === 0, null, { timeout: 60000 });
  const link = page.locator('li.result a[download]');
  check(await link.count() === 1, 'the page offers no song to download');
  if (await link.count() === 1) {
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const saved = path.join(scratch, 'page-song.ntk');
    await download.saveAs(saved);
    const song = fs.readFileSync(saved);
    const expected = fs.readFileSync(expectedFile);
    check(song.equals(expected),
      `the page's song (${song.length} bytes) differs from the command line's (${expected.length})`);
    check(download.suggestedFilename() === path.basename(module).replace(/\.xm$/i, '.ntk'),
      `the song is offered as ${download.suggestedFilename()}`);
  }
  // The page is one file: it loads nothing beside itself (data: and blob: URLs are its own).
  for (const r of new Set(requests))
    check(r === url || /^(data|blob):/.test(r), 'the page loaded ' + r);
} finally {
  await browser.close();
}
for (const f of failures) console.log('FAIL: ' + f);
if (failures.length) process.exit(1);
console.log('passed');
