// SPDX-License-Identifier: MIT
// Runs the conversions, one file after another, off the page's thread: the page stays
// responsive however large the module.
//
// Messages in: { id, file, unrollPingpong, stream, cancel }, and { type: 'cancel', ids } for files
// the page no longer wants: a queued one is never started, and a running one ends at its next
// read (`cancel`, where the page is cross-origin isolated, is a shared Int32Array that the page
// sets to 1, which a converter busy reading from the reading worker sees at once). With `stream` (the song goes into a file
// the user picked: see page.js) the song is kept nowhere here: each piece of it goes to the page
// as it comes, { type: 'piece', id, bytes } (its buffer transferred), and 'done' has no blob but
// `streamed`, the song's size. `stream.control`, where the page is cross-origin isolated, is a
// shared Int32Array [pieces written, failed]: the worker waits on it while more than
// STREAM_PIECES pieces are still unwritten, so that a song of gigabytes never queues in memory.
// Without it (no shared memory) the page says { type: 'written', id, written, failed } after each
// piece it has written, and where the converter can be suspended (see `suspending`) it waits for
// those; elsewhere the pieces queue in the page as fast as the converter makes them.
// Messages out: { type: 'ready', reader, store, folder } once the
// converter is loaded (store: 'opfs' where the songs go into files of the origin private file
// system, in the folder named `folder`, else 'blob'), and for each file's id:
//   { type: 'events', events } events of the run, in order (see velmar_web.cpp): each with its
//                              fields (`kind` names it) and `text`, what the console shows
//                              of the bytes the program prints for it; sent in batches, at most
//                              EVENT_BATCH_MS apart while the run goes on, and the rest with
//                              'done'
//   { type: 'done', status, name, blob, streamed, events, timing, memory, run }
//     the run's last events (taken before the rest of the message), then status 0 with the NTK
//     file as a Blob under its name (or, streamed into a picked file, `streamed`, its size), or
//     1 (the end event has said why); `run` counts the conversions this worker has started;
//     timing in milliseconds: reading the File (with the reading worker: waiting for it and
//     copying its bytes), copying into and out of the converter's memory, building the Blob,
//     and in all, with `reader`, how the File was read ('shared', 'async' or 'sync': see
//     `readers` below), and `store`, how the song was kept ('opfs', a file of the origin private
//     file system, or 'staged' or 'copied' Blob parts); memory: the converter's WebAssembly
//     memory in bytes.
//
// The worker's query "?reader=..." chooses how the File is read (see `readers` below), and
// "?store=opfs" or "?store=blob" decides where the songs are kept instead of the probe of
// songs.js.
'use strict';
importScripts('inline.js', 'velmar_h.js', 'demo.js', 'velmar.js', 'ring.js', 'slices.js', 'songs.js');

let converter = null;  // a promise of the WebAssembly module, made on first use
let queue = Promise.resolve();
const params = new URLSearchParams(self.location.search);

// Where the browser can suspend WebAssembly and resume it when a promise settles (JavaScript
// Promise Integration), the converter's reads of the File and its writes into a picked file may
// wait for the browser's asynchronous work: the converter is instantiated with those two imports
// marked as ones that may suspend, and called through a function that returns a promise of its
// status. The query "?reader=sync" takes the browser for one without it.
const suspending = typeof WebAssembly.Suspending === 'function' &&
  typeof WebAssembly.promising === 'function' && params.get('reader') !== 'sync';

// The WebAssembly binary is fetched beside velmar.js, or in the single-file page taken from the
// base64 text it holds.
function loadConverter() {
  if (!converter) {
    const options = {};
    if (self.velmarWasmBase64) {
      const raw = atob(self.velmarWasmBase64);
      options.wasmBinary = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; ++i) options.wasmBinary[i] = raw.charCodeAt(i);
    }
    let instance = null;
    let rejectInstantiation = null;
    const instantiation = new Promise((resolve, reject) => {
      rejectInstantiation = reject;
    });
    if (suspending) {
      // In place of emscripten's loader, with the read and write imports marked before the
      // instance is made. Every failure, thrown here (a velmar.js of another build, its imports
      // named otherwise) or by the instantiation, ends the converter's promise: emscripten's own
      // would only log it and wait for ever.
      options.instantiateWasm = (imports, receive) => {
        try {
          for (const name of ['velmar_host_read', 'velmar_host_write'])
            imports.env[name] = new WebAssembly.Suspending(imports.env[name]);
          const url = 'velmar.wasm';
          const binary = () => fetch(url, { credentials: 'same-origin' }).then((response) => {
            if (!response.ok) throw new Error(`${url}: ${response.status}`);
            return response.arrayBuffer();
          });
          const made = options.wasmBinary ? WebAssembly.instantiate(options.wasmBinary, imports)
            // A server that does not send it as application/wasm: compiled from its bytes.
            : WebAssembly.instantiateStreaming(fetch(url, { credentials: 'same-origin' }), imports)
              .catch(() => binary().then((bytes) => WebAssembly.instantiate(bytes, imports)));
          made.then((result) => {
            instance = result.instance;
            receive(result.instance, result.module);
          }).catch(rejectInstantiation);
        } catch (e) {
          rejectInstantiation(e);
        }
        return {};
      };
    }
    converter = Promise.race([createVelmar(options), instantiation]).then((mod) => {
      mod.convert = instance
        ? suspendableConvert(mod, WebAssembly.promising(instance.exports.velmar_convert))
        : async (name, size, flags) => mod.ccall('velmar_convert', 'number',
          ['string', 'number', 'number'], [name, size, flags]);
      return mod;
    });
  }
  return converter;
}

// velmar_convert through JSPI. Its name argument lives in the converter's heap rather than on
// its stack as ccall would put it: ccall gives its stack space back when the call returns, and
// a suspended call returns its promise long before it ends.
function suspendableConvert(mod, convert) {
  return async (name, size, flags) => {
    const bytes = new TextEncoder().encode(name);
    const at = mod._malloc(bytes.length + 1);
    mod.HEAPU8.set(bytes, at);
    mod.HEAPU8[at + bytes.length] = 0;
    try {
      return await convert(at, size, flags);
    } finally {
      mod._free(at);
    }
  };
}

// ---- reading the File ----

// How the File is read, the first of these that the browser allows (or the one the worker's query
// "?reader=shared", "?reader=async" or "?reader=sync" names, where the browser allows it):
//   shared  where the page is cross-origin isolated, a second worker reads the File into shared
//           memory while the converter works (reader.js); the converter waits for it only when
//           it is ahead;
//   async   where WebAssembly can be suspended, the File's slices are read asynchronously, several
//           ahead of the converter, which waits only for a slice still on its way;
//   sync    elsewhere the File is read here, between the converter's steps, with FileReaderSync.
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

// ---- collecting the NTK file ----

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

// The song handed to the page piece by piece, for the file the user picked.
const STREAM_PIECES = 8;
const STREAM_WAIT_MS = 1000;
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
          if (Atomics.load(control, 1) !== 0) throw unwritable();
          const written = Atomics.load(control, 0);
          if (sent - written < STREAM_PIECES) break;
          Atomics.wait(control, 0, written, STREAM_WAIT_MS);
        }
      }
      if (acks && acks.failed) throw unwritable();
      const bytes = view.slice();  // the converter reuses its buffer as soon as this returns
      postMessage({ id, type: 'piece', bytes }, [bytes.buffer]);
      sent++;
      size += bytes.length;
      timing.copyOut += performance.now() - t;
      if (!acks || sent - acks.written < STREAM_PIECES) return undefined;
      // The converter suspended until the page has written enough of the pieces.
      return (async () => {
        while (sent - acks.written >= STREAM_PIECES && !acks.failed)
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

// Where the songs go: a folder on the disk (songs.js) or, without one, Blob parts.
const songFolder = openSongFolder(params.get('store'));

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

// ---- one conversion ----

// The page's own failure, where the converter could not say one: an end event of its own.
function postFailure(id, message) {
  postMessage({ id, type: 'events', events: [{ kind: 'end', status: 1, message, text: '\n\n' + message + '\n\n' }] });
}

// The end of a file's run, the one 'done' message: status 0 with the song kept as `song`
// ({ blob } or { streamed }), or 1 without it.
let runs = 0;  // conversions started, for the page's tests of what Clear cancels
function postDone(id, status, { name = null, song = null, events = [], timing = null, memory = 0 } = {}) {
  postMessage({ id, type: 'done', status, name: song ? name : null, blob: song ? song.blob : null,
    streamed: song ? song.streamed : null, events, timing, memory, run: runs });
}

// A run's events go to the page in batches: one message for each of a small module's hundreds of
// events cost the page more than the conversion took, while a batch every 20 ms still moves the
// progress bar smoothly. The first batch waits 50 ms, below what the eye tells from at once: a
// conversion that ends sooner shows whole, its events and its link taken in one task (the last
// batch goes with 'done'), with no frame drawn for a state nobody would have seen.
const EVENT_BATCH_MS = 20;
const FIRST_BATCH_MS = 50;

function eventBatcher(id) {
  let events = [];
  let sent = performance.now() + FIRST_BATCH_MS - EVENT_BATCH_MS;
  const flush = () => {
    if (events.length === 0) return;
    postMessage({ id, type: 'events', events });
    events = [];
    sent = performance.now();
  };
  return {
    add(event) {
      events.push(event);
      if (performance.now() - sent >= EVENT_BATCH_MS) flush();
    },
    flush,
    // The events not sent yet, for the message that ends the run.
    rest() {
      const rest = events;
      events = [];
      return rest;
    },
  };
}

// The files the page has cleared: a queued one is not started, a running one's next read fails.
const cancelled = new Set();
const isCancelled = (job) => cancelled.has(job.id) || (job.cancel ? Atomics.load(job.cancel, 0) !== 0 : false);

// A source whose reads fail once the page has cleared its file.
function cancellable(source, job) {
  return {
    read: (offset, target) => (isCancelled(job) ? -1 : source.read(offset, target)),
    close: () => source.close(),
  };
}

// The song kept once the run has succeeded ({ blob } or { streamed }), or null; a song that
// cannot be completed gets the command line's end for it.
async function keptSong(mod, sink, status) {
  if (status !== 0) {
    sink.abandon();
    return null;
  }
  try {
    return await sink.finish();
  } catch (e) {
    mod.ccall('velmar_song_lost', null, [], []);
    return null;
  }
}

// `job.warmUp`: the demo module's run at the start (see below), which tells the page nothing
// and keeps no song.
function convert(job) {
  const { id, file, unrollPingpong, stream, warmUp } = job;
  if (isCancelled(job)) {
    cancelled.delete(id);
    return Promise.resolve();
  }
  const ready = shared ? Promise.all([loadConverter(), startReader()]) : loadConverter().then((m) => [m]);
  return ready.then(async ([mod, reader]) => {
    if (!warmUp) runs++;
    let name = null;
    let complete = false;
    const timing = { read: 0, copyIn: 0, copyOut: 0, blob: 0, total: 0,
      reader: readerKind, store: '' };
    const start = performance.now();
    const sink = await songSink(id, timing, stream);
    // (The warm-up's File, made here, is not handed to the reading worker: this thread, waiting
    // for that worker, would hold back the bytes the browser takes from it.)
    const source = cancellable(shared && !warmUp ? sharedSource(file, reader, timing)
      : readerKind === 'async' ? asyncSource(file, timing) : syncSource(file, timing), job);
    const events = warmUp ? { add() {}, flush() {}, rest: () => [] } : eventBatcher(id);
    mod.velmarHost = {
      read: (offset, target) => source.read(offset, target),
      create(nameBytes) {
        name = new TextDecoder().decode(nameBytes);
      },
      write: (view) => sink.write(view),
      commit() {
        complete = true;
      },
      event: (json) => events.add(JSON.parse(json)),
    };
    let status;
    try {
      status = await mod.convert(file.name, file.size, unrollPingpong ? VELMAR_H.UNROLL_PINGPONG : 0);
    } catch (e) {
      // The converter itself failed (it should not): report it and start afresh next time.
      converter = null;
      events.flush();
      postFailure(id, 'The converter stopped: ' + e);
      status = 1;
    }
    source.close();
    cancelled.delete(id);
    const song = await keptSong(mod, sink, status === 0 && complete && !warmUp ? 0 : 1);
    mod.velmarHost = null;
    timing.total = performance.now() - start;
    if (!warmUp) postDone(id, song ? 0 : 1, { name, song, events: events.rest(), timing, memory: mod.HEAPU8.length });
  }, (e) => {
    converter = null;
    readerWorker = null;
    if (warmUp) throw e;
    postFailure(id, 'The converter could not be loaded: ' + e);
    postDone(id, 1);
  });
}

// The converter's first conversion, of the demo module, before the first file arrives: the
// whole way a file goes (its reading, the events, the song's sink), since WebAssembly compiles
// each function on its first call and the worker's first buffers and files cost their making
// once. Without it a small module's first conversion took about three times as long as the
// next ones.
const warmUp = () => convert({ id: 'warm-up', file: new File([demoBytes()], VELMAR_DEMO.name),
  unrollPingpong: false, warmUp: true });

// Ready before the first file arrives: compiling and warming up the converter, starting the
// reading worker and finding where the songs go are no part of a conversion. The first file
// waits for the warm-up (the queue starts with it).
const warming = loadConverter().then(warmUp);
queue = warming.catch(() => {});
Promise.all([warming, shared ? startReader() : null, songFolder])
  .then(([, , folder]) => postMessage({ type: 'ready', reader: readerKind,
    store: folder ? 'opfs' : 'blob', folder: folder ? folder.name : null }), () => {});

onmessage = (event) => {
  const message = event.data;
  if (message.type === 'written') {
    const acks = streamAcks.get(message.id);
    if (acks) {
      acks.written = message.written;
      acks.failed = message.failed;
      if (acks.wake) acks.wake();
      acks.wake = null;
    }
    return;
  }
  if (message.type === 'cancel') {
    for (const id of message.ids) cancelled.add(id);
    return;
  }
  queue = queue.then(() => convert(message));
};
