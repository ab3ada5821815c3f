// SPDX-License-Identifier: MIT
// Every message between the page and the converter's worker, and the shared words that go with
// them: the page and the worker both load this file (as they load velmar_h.js), and each side
// makes its messages with these functions and reads them by these types, so that a field is
// named in one place. velmar.protocol.
//
// Page to worker:
//   convert  a file to convert, in the order they come: one at a time, each after the last
//   cancel   files the page no longer wants: a queued one is never started, and a running one
//            ends at its next read
//   written  without shared memory, after each piece of a streamed song the page has written
//   keep     the kept module of a converted song, for its player (after the conversions before)
// Worker to page:
//   ready    once the converter is loaded and warmed up
//   events   a batch of a run's events, in order
//   piece    a piece of a streamed song, in order (its buffer transferred)
//   done     the end of a file's run, its last events first
//   kept     a song's kept module and its instruments
//
// A song streamed into a file the user picked (see stream.js) is kept nowhere in the worker:
// each piece goes to the page as it comes, and 'done' has no blob but `streamed`, the song's
// size. Where the page is cross-origin isolated, `stream.control` is a shared Int32Array
// (STREAM.WORDS words): STREAM.WRITTEN counts the pieces the page has written and STREAM.FAILED
// is 1 once a write failed; the worker waits on it while more than STREAM.PIECES pieces are
// unwritten, so that a song of gigabytes never queues in memory. Without it the page sends
// 'written' after each piece, and where the converter can be suspended the worker waits for
// those; elsewhere the pieces queue in the page as fast as the converter makes them.
'use strict';

(function (velmar) {
  const TYPE = Object.freeze({
    CONVERT: 'convert', CANCEL: 'cancel', WRITTEN: 'written', KEEP: 'keep',
    READY: 'ready', EVENTS: 'events', PIECE: 'piece', DONE: 'done', KEPT: 'kept',
  });

  // The flow of a streamed song: at most PIECES pieces unwritten, the worker waking at least
  // every WAIT_MS to look again.
  const STREAM = Object.freeze({ PIECES: 8, WAIT_MS: 1000, WRITTEN: 0, FAILED: 1, WORDS: 2 });

  // A file's cancel flag where the page is cross-origin isolated: a shared word that the page
  // sets to 1, which a converter busy reading from the reading worker sees at once (a message
  // would wait for it to finish); null elsewhere.
  const cancelFlag = () => (self.crossOriginIsolated ? new Int32Array(new SharedArrayBuffer(4)) : null);
  const setCancelled = (flag) => Atomics.store(flag, 0, 1);
  const isFlagged = (flag) => (flag ? Atomics.load(flag, 0) !== 0 : false);

  // The control words of a streamed song where the page is cross-origin isolated, else null.
  const streamControl = () => (self.crossOriginIsolated
    ? new Int32Array(new SharedArrayBuffer(STREAM.WORDS * 4)) : null);

  velmar.protocol = Object.freeze({
    TYPE,
    STREAM,
    cancelFlag,
    setCancelled,
    isFlagged,
    streamControl,

    // ---- page to worker ----
    // `id`: the page's number for the file; `unrollPingpong` and `splitSamples`: the choices as
    // they stood when the file was taken; `cancel`: its cancel flag (or null); `stream`:
    // { control } for a song streamed into a picked file, else undefined.
    convert: (id, file, unrollPingpong, cancel, stream, splitSamples = false) =>
      ({ type: TYPE.CONVERT, id, file, unrollPingpong, splitSamples, cancel, stream }),
    // The kept module of a converted song, for its player: the file and the choices it was
    // converted with.
    keep: (id, file, unrollPingpong, splitSamples, cancel) =>
      ({ type: TYPE.KEEP, id, file, unrollPingpong, splitSamples, cancel }),
    cancel: (ids) => ({ type: TYPE.CANCEL, ids }),
    // The pieces written so far of the song of `id`, and whether a write failed.
    written: (id, written, failed) => ({ type: TYPE.WRITTEN, id, written, failed }),

    // ---- worker to page ----
    // `reader`: how the File is read ('shared', 'async' or 'sync': see sources.js); `store`:
    // 'opfs' where the songs go into files of the origin private file system, in the folder
    // named `folder`, else 'blob'.
    ready: (reader, store, folder) => ({ type: TYPE.READY, reader, store, folder }),
    // The events of a run (see velmar_web.cpp): each with its fields (`kind` names it) and
    // `text`, what the console shows of the bytes the program prints for it.
    events: (id, events) => ({ id, type: TYPE.EVENTS, events }),
    // The page's own end of a run, where the converter could not say one.
    failure: (id, message) => ({ id, type: TYPE.EVENTS,
      events: [{ kind: 'end', status: 1, message, text: '\n\n' + message + '\n\n' }] }),
    piece: (id, bytes) => ({ id, type: TYPE.PIECE, bytes }),
    // The run's last events, then status 0 with the NTK file as a Blob under its name (or,
    // streamed into a picked file, `streamed`, its size), or 1 (the end event has said why);
    // `run` counts the conversions the worker has started; `timing` in milliseconds: reading
    // the File (with the reading worker: waiting for it and copying its bytes), copying into and
    // out of the converter's memory, building the Blob, and in all, with `reader`, and `store`,
    // how the song was kept ('opfs', 'staged' or 'copied' Blob parts, or 'file', streamed into
    // a picked file; '+memory' after 'opfs' when the disk refused a write); `memory`: the
    // converter's WebAssembly memory in bytes.
    done: (id, status, { name, blob, streamed, events, timing, memory, run }) =>
      ({ id, type: TYPE.DONE, status, name, blob, streamed, events, timing, memory, run }),
    // The kept module of `velmar --kept-xm` (what the song holds, as an XM module) for the
    // song of `id`, as a Blob (null where it could not be made), and `instruments`, what the
    // end of its run lists of each instrument (see velmar_web.cpp).
    kept: (id, kept, instruments) => ({ id, type: TYPE.KEPT, kept, instruments }),
  });
})(self.velmar ||= {});
