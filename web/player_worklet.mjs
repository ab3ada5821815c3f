// SPDX-License-Identifier: MIT
// Writes player_worklet.js, the player's AudioWorklet as one module: the libopenmpt of the npm
// package chiptune3 (libopenmpt compiled to WebAssembly, its binary inside, as chiptune3 builds it
// for a worklet) with the page's processor (player_processor.js) after it. As one file it needs
// no second fetch, so that it loads from a blob: URL too, in velmar.html opened from the disk,
// where a relative import has nothing to resolve against.
//
//   node player_worklet.mjs PACKAGE_DIR PROCESSOR OUT
import fs from 'node:fs';
import path from 'node:path';

const [dir, processor, out] = process.argv.slice(2);
if (!dir || !processor || !out) {
  console.error('usage: node player_worklet.mjs PACKAGE_DIR PROCESSOR OUT');
  process.exit(2);
}
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf-8');
const replaceOnce = (text, from, to, what) => {
  const at = text.indexOf(from);
  if (at === -1 || text.indexOf(from, at + 1) !== -1)
    throw new Error(`player_worklet: ${what} is not where chiptune3 ${JSON.parse(read('package.json')).version} had it`);
  return text.slice(0, at) + to + text.slice(at + from.length);
};
// libopenmpt's loader ends by exporting its factory, `libopenmpt`, which the processor calls by
// that name in the same module.
const library = replaceOnce(read('libopenmpt.worklet.js'), 'export default libopenmpt;', '',
  'the libopenmpt export');
fs.writeFileSync(out, library + '\n' + fs.readFileSync(processor, 'utf-8'));
