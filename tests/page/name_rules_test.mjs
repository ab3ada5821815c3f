// SPDX-License-Identifier: MIT
// The page's rules on names and module starts (web/names.js) on the cases of name_rules.tsv,
// which the program answers alike (tests/page_rules_test.cpp).
//
//   node name_rules_test.mjs SOURCE
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const source = process.argv[2];
const context = { self: {} };
vm.runInNewContext(fs.readFileSync(path.join(source, 'web/names.js'), 'utf-8'), context);
const names = context.self.velmar.names;
const rows = fs.readFileSync(path.join(source, 'tests/page/name_rules.tsv'), 'utf-8').split('\n')
  .filter((line) => line !== '' && !line.startsWith('#')).map((line) => line.split('\t'));

const failures = [];
const expect = (ok, what) => ok || failures.push(what);
const counted = { name: 0, start: 0 };
for (const [kind, input, ...expected] of rows) {
  counted[kind]++;
  if (kind === 'name') {
    const [ending, song, renamed] = expected;
    expect(names.hasModuleEnding(input) === (ending === 'module'), `${input}: ends like a module`);
    expect(names.songName(input) === song, `${input}: song ${names.songName(input)}, not ${song}`);
    expect(names.asModuleName(input) === renamed, `${input}: as a module ${names.asModuleName(input)}`);
    expect(names.hasModuleEnding(renamed), `${input}: ${renamed} does not end like a module`);
  } else if (kind === 'start') {
    const bytes = input === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(input, 'hex'));
    expect(names.startsLikeXm(bytes) === (expected[0] === 'xm'), `${input}: starts like XM`);
  } else {
    failures.push(`a case of no kind: ${kind}`);
  }
}
expect(counted.name > 0 && counted.start > 0, 'the table holds cases of both kinds');
if (failures.length) {
  console.error('FAIL:\n  ' + failures.join('\n  '));
  process.exit(1);
}
console.log(`${counted.name} names and ${counted.start} starts as the program answers them`);
