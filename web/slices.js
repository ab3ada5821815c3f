// SPDX-License-Identifier: MIT
// A File read ahead in slices of 4 MiB, eight in flight: each read of a File goes to the browser
// and back, and several at a time keep that pipe full (four of 8 MiB read 100 MiB in about 0.1 s,
// one at a time in twice that). Used by the reading worker (reader.js) and, where the page is not
// cross-origin isolated, by the converter's worker itself (sources.js).
//
// The slices go forward: `at(offset)` gives the slice that holds the byte at `offset` and keeps
// the next ones in flight; asked for a byte before the slices at hand, or past them, it starts
// them afresh from there. A slice is { start, end, bytes, failed, arrived }: `arrived` settles
// once it is read, `bytes` then holds it, or `failed` is true (the file was removed, changed or
// shrank since it was chosen). Its promise settles only between tasks, so code that runs on
// without waiting sees no slice arrive.
// velmar.slices: { FileSlices }.
'use strict';

(function (velmar) {
  const SLICE_BYTES = 4 * 1024 * 1024;
  const SLICES_IN_FLIGHT = 8;

  class FileSlices {
    constructor(file) {
      this.file = file;
      this.slices = [];  // in order
      this.next = 0;     // where the slice after the last one starts
    }

    // The slice that holds the byte at `offset`, or null past the end of the file.
    at(offset) {
      const slices = this.slices;
      if (slices.length === 0 || offset < slices[0].start || offset >= this.next) {
        slices.length = 0;
        this.next = Math.min(offset, this.file.size);
      }
      while (slices.length > 0 && slices[0].end <= offset) slices.shift();
      while (slices.length < SLICES_IN_FLIGHT && this.next < this.file.size) {
        const slice = { start: this.next, end: Math.min(this.file.size, this.next + SLICE_BYTES),
          bytes: null, failed: false };
        slice.arrived = this.file.slice(slice.start, slice.end).arrayBuffer().then((buffer) => {
          // A file that shrank since it was chosen gives fewer bytes than asked.
          if (buffer.byteLength === slice.end - slice.start) slice.bytes = new Uint8Array(buffer);
          else slice.failed = true;
        }, () => {
          slice.failed = true;
        });
        slices.push(slice);
        this.next = slice.end;
      }
      return slices[0] || null;
    }

    // The slices in flight dropped (their reads end unheeded).
    close() {
      this.slices.length = 0;
    }
  }

  velmar.slices = { FileSlices };
})(self.velmar ||= {});
