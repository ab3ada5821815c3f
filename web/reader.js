// Reads a dropped file for the converter's worker, into a ring in shared memory (ring.js), while
// the converter works on what came before: reading a File is slower than converting it, and
// here the two overlap.
//
// Messages in: { file, ring } (the ring's SharedArrayBuffer); one conversion's file each, read
// from its start to its end or until the converter closes the ring. Out: { type: 'ready' }.
'use strict';
importScripts('ring.js');

// Several slices in flight at once: each read of a File goes to the browser and back, and a few
// at a time keep that pipe full (four of 8 MiB read 100 MiB in about 0.1 s, one at a time in
// twice that).
const SLICE = 4 * 1024 * 1024;
const IN_FLIGHT = 8;

async function fill(file, ring) {
  const pending = [];
  let next = 0;
  try {
    while (next < file.size || pending.length > 0) {
      while (pending.length < IN_FLIGHT && next < file.size) {
        const end = Math.min(file.size, next + SLICE);
        const read = file.slice(next, end).arrayBuffer();
        read.catch(() => {});  // a slice left unawaited when the converter stops early
        pending.push(read);
        next = end;
      }
      if (ring.closed()) return;
      const bytes = new Uint8Array(await pending.shift());
      if (!await ring.write(bytes)) return;
    }
    ring.finish(RING.ENDED);
  } catch (e) {
    // The file cannot be read (removed or changed since it was dropped).
    ring.finish(RING.FAILED);
  }
}

onmessage = (event) => {
  fill(event.data.file, new Ring(event.data.ring));
};
postMessage({ type: 'ready' });
