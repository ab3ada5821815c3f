// SPDX-License-Identifier: MIT
// The sources of the converter's worker: how a dropped File is read into the converter, forward
// from its start. velmar.sources: { readerKind, shared, startReader(), forgetReader(),
// open(file, timing, reader, warmUp) }.
'use strict';

(function (velmar) {
  const { scriptUrl } = velmar.inline;
  const { suspending } = velmar.loader;
  const { Ring } = velmar.ring;
  const { FileSlices } = velmar.slices;
  const params = new URLSearchParams(self.location.search);

  // How the File is read, the first of these that the browser allows (or the one the worker's
  // query "?reader=shared", "?reader=async" or "?reader=sync" names, where the browser allows it):
  //   shared  where the page is cross-origin isolated, a second worker reads the File into
  //           shared memory while the converter works (reader.js); the converter waits for it
  //           only when it is ahead;
  //   async   where WebAssembly can be suspended, the File's slices are read asynchronously,
  //           several ahead of the converter, which waits only for a slice still on its way;
  //   sync    elsewhere the File is read here, between the converter's steps, with
  //           FileReaderSync.
  const readers = {
    shared: self.crossOriginIsolated === true && typeof Atomics.waitAsync === 'function',
    async: suspending,
    sync: true,
  };
  const readerKind = readers[params.get('reader')] ? params.get('reader')
    : Object.keys(readers).find((kind) => readers[kind]);
  const shared = readerKind === 'shared';
  const RING_BYTES = 16 * 1024 * 1024;
  let readerWorker = null;  // a promise of the reading worker, once it has started

  function startReader() {
    if (!readerWorker) {
      readerWorker = new Promise((resolve, reject) => {
        const w = new Worker(scriptUrl('reader.js'));
        w.onmessage = () => resolve(w);
        w.onerror = (e) => reject(new Error('the reading worker did not start: ' + e.message));
      });
    }
    return readerWorker;
  }

  // The file's bytes from the reading worker, strictly forward. A step back (the converter never
  // takes one) is read directly.
  function sharedSource(file, reader, timing) {
    const ring = new Ring(Ring.create(RING_BYTES));
    reader.postMessage({ file, ring: ring.control.buffer });
    let position = 0;
    const direct = syncSource(file, timing);
    return {
      read(offset, target) {
        if (offset < position) return direct.read(offset, target);
        const t = performance.now();
        if (offset > position) {
          const passed = ring.take(offset - position);
          if (passed < 0) return -1;
          position += passed;
          if (offset > position) return 0;
        }
        const got = ring.take(target);
        timing.read += performance.now() - t;
        if (got > 0) position += got;
        return got;
      },
      close() {
        ring.close();
      },
    };
  }

  // The file read ahead in slices (slices.js) while the converter works: a read that finds its
  // slice still on its way returns a promise, which suspends the converter until the slice is
  // there (only a suspension lets the worker see that slices have arrived).
  function asyncSource(file, timing) {
    const slices = new FileSlices(file);
    return {
      read(offset, target) {
        let done = 0;
        let slice = null;
        // Copies what has arrived; true once the read is complete (`done` is then its count, or
        // -1 when the file cannot be read), false while `slice`, the one needed next, is on its
        // way.
        const step = () => {
          while (done < target.length) {
            const at = offset + done;
            slice = slices.at(at);
            if (!slice) return true;  // the end of the file
            if (slice.failed) {
              done = -1;
              return true;
            }
            if (!slice.bytes) return false;
            const from = at - slice.start;
            const n = Math.min(target.length - done, slice.bytes.length - from);
            target.set(slice.bytes.subarray(from, from + n), done);
            done += n;
          }
          return true;
        };
        let t = performance.now();
        const complete = step();
        timing.copyIn += performance.now() - t;
        if (complete) return done;
        // The converter's memory cannot grow while it is suspended: `target` stays valid.
        return (async () => {
          for (;;) {
            t = performance.now();
            await slice.arrived;
            const now = performance.now();
            timing.read += now - t;
            const finished = step();
            timing.copyIn += performance.now() - now;
            if (finished) return done;
          }
        })();
      },
      close() {
        slices.close();
      },
    };
  }

  // The file read forward in slices of 16 MiB, outside WebAssembly memory, and handed over in the
  // pieces the converter asks for: each FileReaderSync call has a large fixed cost, and reading
  // the converter's 2 MiB at a time took about twice as long.
  const READ_AHEAD = 16 * 1024 * 1024;
  const syncReader = new FileReaderSync();

  function syncSource(file, timing) {
    let ahead = { start: 0, bytes: new Uint8Array(0) };
    return {
      read(offset, target) {
        let t = performance.now();
        const n = target.length;
        if (offset < ahead.start || offset + n > ahead.start + ahead.bytes.length) {
          const end = Math.min(file.size, offset + Math.max(n, READ_AHEAD));
          ahead = { start: offset,
            bytes: new Uint8Array(syncReader.readAsArrayBuffer(file.slice(offset, end))) };
          const now = performance.now();
          timing.read += now - t;
          t = now;
        }
        const from = offset - ahead.start;
        const bytes = ahead.bytes.subarray(from, from + n);
        target.set(bytes);
        timing.copyIn += performance.now() - t;
        return bytes.length;
      },
      close() {},
    };
  }

  // A converter's reading worker that failed is started afresh at the next use.
  const forgetReader = () => {
    readerWorker = null;
  };

  // The source of a file's conversion: through the reading worker `reader` where it reads, else
  // as the browser allows. (The warm-up's File, made in this worker, is not handed to the
  // reading worker: this thread, waiting for that worker, would hold back the bytes the browser
  // takes from it.)
  function open(file, timing, reader, warmUp) {
    if (shared && !warmUp) return sharedSource(file, reader, timing);
    return readerKind === 'async' ? asyncSource(file, timing) : syncSource(file, timing);
  }

  velmar.sources = { readerKind, shared, startReader, forgetReader, open };
})(self.velmar ||= {});
