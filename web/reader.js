// SPDX-License-Identifier: MIT
// Reads a dropped file for the converter's worker, into a ring in shared memory (ring.js), while
// the converter works on what came before: reading a File is slower than converting it, and
// here the two overlap.
//
// Messages in: { file, ring } (the ring's SharedArrayBuffer); one conversion's file each, read
// from its start to its end or until the converter closes the ring. Out: { type: 'ready' }.
'use strict';
importScripts('ring.js', 'slices.js');

(function (velmar) {
  const { RING, Ring } = velmar.ring;
  const { FileSlices } = velmar.slices;

  async function fill(file, ring) {
    const slices = new FileSlices(file);
    try {
      for (let at = 0; at < file.size;) {
        if (ring.closed()) return;
        const slice = slices.at(at);
        await slice.arrived;
        if (slice.failed) throw new Error('the file cannot be read');
        if (!await ring.write(slice.bytes)) return;
        at = slice.end;
      }
      ring.finish(RING.ENDED);
    } catch (e) {
      // The file cannot be read (removed or changed since it was dropped).
      ring.finish(RING.FAILED);
    } finally {
      slices.close();
    }
  }

  self.onmessage = (event) => {
    fill(event.data.file, new Ring(event.data.ring));
  };
  postMessage({ type: 'ready' });
})(self.velmar ||= {});
