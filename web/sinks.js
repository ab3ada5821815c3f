// SPDX-License-Identifier: MIT
// The sinks of the converter's worker: where a song goes as the converter writes it, a file of
// the origin private file system (songs.js), Blob parts, or the page's picked file, piece by
// piece. velmar.sinks: { songFolder, songSink(id, timing, stream), heard(written) }.
'use strict';

(function (velmar) {
  const { protocol } = velmar;
  const { STREAM } = protocol;
  const { suspending } = velmar.loader;
  const { shared } = velmar.sources;
  const { openSongFolder, fileSink } = velmar.songs;

  // With the reading worker, the converter's output is gathered in one buffer of 32 MiB, kept from
  // file to file, and each time it fills it becomes one Blob part (the Blob constructor copies it):
  // a copy of every 2 MiB piece would touch fresh memory once more, and every Blob has a fixed cost
  // of several milliseconds, so 2 MiB parts took twice as long as 32 MiB ones.
  //
  // Without it, the pieces are copied as they come and become one Blob at the end: there, Blobs
  // built while FileReaderSync reads slow the reading down more than they save (0.70 s against
  // 0.61 s for a 100 MiB module of 8-bit samples), and with the asynchronous reads they save
  // nothing (as fast for 8-bit samples, 5% slower for 16-bit).
  const STAGING_BYTES = 32 * 1024 * 1024;
  let staging = null;

  function stagedSink(timing) {
    if (!staging) staging = new Uint8Array(STAGING_BYTES);
    const parts = [];
    let filled = 0;
    const flush = () => {
      if (filled === 0) return;
      const t = performance.now();
      parts.push(new Blob([staging.subarray(0, filled)]));
      filled = 0;
      timing.blob += performance.now() - t;
    };
    return {
      write(view) {
        for (let done = 0; done < view.length;) {
          if (filled === staging.length) flush();
          const t = performance.now();
          const n = Math.min(view.length - done, staging.length - filled);
          staging.set(view.subarray(done, done + n), filled);
          filled += n;
          done += n;
          timing.copyOut += performance.now() - t;
        }
      },
      finish() {
        flush();
        const t = performance.now();
        const blob = new Blob(parts, { type: 'application/octet-stream' });
        timing.blob += performance.now() - t;
        return { blob, streamed: null };
      },
      abandon() {},
    };
  }

  function copiedSink(timing) {
    const parts = [];
    return {
      write(view) {
        const t = performance.now();
        parts.push(view.slice());  // the converter reuses its buffer as soon as this returns
        timing.copyOut += performance.now() - t;
      },
      finish() {
        const t = performance.now();
        const blob = new Blob(parts, { type: 'application/octet-stream' });
        timing.blob += performance.now() - t;
        return { blob, streamed: null };
      },
      abandon() {},
    };
  }

  // The song handed to the page piece by piece, for the file the user picked, held back while
  // too many pieces are unwritten (see protocol.js).
  const streamAcks = new Map();  // id -> what the page has said of its pieces, without shared memory

  function streamSink(id, control, timing) {
    let sent = 0;
    let size = 0;
    const acks = control || !suspending ? null : { written: 0, failed: false, wake: null };
    if (acks) streamAcks.set(id, acks);
    const unwritable = () => new Error('the file cannot be written');
    return {
      write(view) {
        const t = performance.now();
        if (control) {
          for (;;) {
            if (Atomics.load(control, STREAM.FAILED) !== 0) throw unwritable();
            const written = Atomics.load(control, STREAM.WRITTEN);
            if (sent - written < STREAM.PIECES) break;
            Atomics.wait(control, STREAM.WRITTEN, written, STREAM.WAIT_MS);
          }
        }
        if (acks && acks.failed) throw unwritable();
        const bytes = view.slice();  // the converter reuses its buffer as soon as this returns
        postMessage(protocol.piece(id, bytes), [bytes.buffer]);
        sent++;
        size += bytes.length;
        timing.copyOut += performance.now() - t;
        if (!acks || sent - acks.written < STREAM.PIECES) return undefined;
        // The converter suspended until the page has written enough of the pieces.
        return (async () => {
          while (sent - acks.written >= STREAM.PIECES && !acks.failed)
            await new Promise((resolve) => { acks.wake = resolve; });
          if (acks.failed) throw unwritable();
        })();
      },
      finish() {
        streamAcks.delete(id);
        return { blob: null, streamed: size };
      },
      abandon() {
        streamAcks.delete(id);
      },
    };
  }

  // The page's 'written', for a streamed song without shared memory.
  function heard({ id, written, failed }) {
    const acks = streamAcks.get(id);
    if (!acks) return;
    acks.written = written;
    acks.failed = failed;
    if (acks.wake) acks.wake();
    acks.wake = null;
  }

  // Where the songs go: a folder on the disk (songs.js) or, without one, Blob parts.
  const songFolder = openSongFolder(new URLSearchParams(self.location.search).get('store'));

  async function songSink(id, timing, stream) {
    if (stream) {
      timing.store = 'file';
      return streamSink(id, stream.control, timing);
    }
    const memory = () => (shared ? stagedSink(timing) : copiedSink(timing));
    const folder = await songFolder;
    if (folder) {
      try {
        const sink = await fileSink(folder, id, timing, memory);
        timing.store = 'opfs';
        return sink;
      } catch (e) {}  // no room for one more file: in memory then
    }
    timing.store = shared ? 'staged' : 'copied';
    return memory();
  }

  velmar.sinks = { songFolder, songSink, heard };
})(self.velmar ||= {});
