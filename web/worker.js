// SPDX-License-Identifier: MIT
// The converter's worker: runs the conversions, one file after another, off the page's thread,
// so that the page stays responsive however large the module. Here: the queue, one conversion
// and the messages of protocol.js. The rooms it uses, each loaded before it:
//   loader.js   the WebAssembly module and velmar_convert (velmar.loader)
//   sources.js  how the File is read (velmar.sources), with ring.js and slices.js
//   sinks.js    where the song goes (velmar.sinks), with songs.js
//
// The worker's query "?reader=..." chooses how the File is read (see sources.js), and
// "?store=opfs" or "?store=blob" decides where the songs are kept instead of the probe of
// songs.js.
'use strict';
importScripts('inline.js', 'velmar_h.js', 'protocol.js', 'demo.js', 'velmar.js', 'ring.js', 'slices.js', 'songs.js',
  'loader.js', 'sources.js', 'sinks.js');

(function (velmar) {
  const { protocol } = velmar;
  const { TYPE } = protocol;
  const { loader, sources, sinks } = velmar;

  let queue = Promise.resolve();

  // The page's own failure, where the converter could not say one: an end event of its own.
  function postFailure(id, message) {
    postMessage(protocol.failure(id, message));
  }

  // The end of a file's run, the one 'done' message: status 0 with the song kept as `song`
  // ({ blob } or { streamed }), or 1 without it.
  let runs = 0;  // conversions started, for the page's tests of what Clear cancels
  function postDone(id, status, { name = null, song = null, events = [], timing = null, memory = 0 } = {}) {
    postMessage(protocol.done(id, status, { name: song ? name : null, blob: song ? song.blob : null,
      streamed: song ? song.streamed : null, events, timing, memory, run: runs }));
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
      postMessage(protocol.events(id, events));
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
  const isCancelled = (job) => cancelled.has(job.id) || protocol.isFlagged(job.cancel);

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

  // The library's flags for the choices of a file's job.
  const flagsOf = (job) => (job.unrollPingpong ? VELMAR_H.UNROLL_PINGPONG : 0) |
    (job.splitSamples ? VELMAR_H.SPLIT_SAMPLES : 0);

  // `job.warmUp`: the demo module's run at the start (see below), which tells the page nothing
  // and keeps no song.
  function convert(job) {
    const { id, file, stream, warmUp } = job;
    if (isCancelled(job)) {
      cancelled.delete(id);
      return Promise.resolve();
    }
    const ready = sources.shared ? Promise.all([loader.load(), sources.startReader()])
      : loader.load().then((m) => [m]);
    return ready.then(async ([mod, reader]) => {
      if (!warmUp) runs++;
      let name = null;
      let complete = false;
      const timing = { read: 0, copyIn: 0, copyOut: 0, blob: 0, total: 0,
        reader: sources.readerKind, store: '' };
      const start = performance.now();
      const sink = await sinks.songSink(id, timing, stream);
      const source = cancellable(sources.open(file, timing, reader, warmUp), job);
      const events = warmUp ? { add() {}, flush() {}, rest: () => [] } : eventBatcher(id);
      mod.velmarHost = {
        read: (offset, target) => source.read(offset, target),
        create(nameBytes) {
          name = new TextDecoder().decode(nameBytes);
        },
        write: (view) => sink.write(view),
        kept() {},
        commit() {
          complete = true;
        },
        event: (json) => events.add(JSON.parse(json)),
      };
      let status;
      try {
        status = await mod.convert(file.name, file.size, flagsOf(job), false);
      } catch (e) {
        // The converter itself failed (it should not): report it and start afresh next time.
        loader.forget();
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
      loader.forget();
      sources.forgetReader();
      if (warmUp) throw e;
      postFailure(id, 'The converter could not be loaded: ' + e);
      postDone(id, 1);
    });
  }

  // The kept module of a song the page holds, for its player: the module converted once more
  // with its choices, the song dropped and the kept module (velmar --kept-xm) kept as one Blob,
  // with the end's list of its instruments. Asked for by the page once the song has come, it
  // runs after the conversions asked for before it, so that a song's link comes as soon as
  // ever: making the kept module in the same run took a 40 MiB module 0.68 s in place of 0.29.
  function keep(job) {
    const { id, file } = job;
    if (isCancelled(job)) {
      cancelled.delete(id);
      return Promise.resolve();
    }
    const ready = sources.shared ? Promise.all([loader.load(), sources.startReader()])
      : loader.load().then((m) => [m]);
    return ready.then(async ([mod, reader]) => {
      const timing = { read: 0, copyIn: 0, copyOut: 0, blob: 0, total: 0, reader: sources.readerKind, store: '' };
      const source = cancellable(sources.open(file, timing, reader, false), job);
      const parts = [];
      let end = null;
      mod.velmarHost = {
        read: (offset, target) => source.read(offset, target),
        create() {},
        write() {},
        kept(view) {
          parts.push(view.slice());  // the converter reuses its buffer as soon as this returns
        },
        commit() {},
        event(json) {
          const event = JSON.parse(json);
          if (event.kind === 'end') end = event;
        },
      };
      let status = 1;
      try {
        status = await mod.convert(file.name, file.size, flagsOf(job), true);
      } catch (e) {
        loader.forget();
      }
      source.close();
      cancelled.delete(id);
      mod.velmarHost = null;
      const made = status === 0 && end !== null;
      postMessage(protocol.kept(id, made ? new Blob(parts, { type: 'audio/x-xm' }) : null,
        made ? end.instruments || [] : []));
    }, () => {
      loader.forget();
      sources.forgetReader();
      postMessage(protocol.kept(id, null, []));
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
  const warming = loader.load().then(warmUp);
  queue = warming.catch(() => {});
  Promise.all([warming, sources.shared ? sources.startReader() : null, sinks.songFolder])
    .then(([, , folder]) => postMessage(protocol.ready(sources.readerKind, folder ? 'opfs' : 'blob',
      folder ? folder.name : null)), () => {});

  self.onmessage = (event) => {
    const message = event.data;
    switch (message.type) {
      case TYPE.WRITTEN:
        sinks.heard(message);
        break;
      case TYPE.CANCEL:
        for (const id of message.ids) cancelled.add(id);
        break;
      case TYPE.CONVERT:
        queue = queue.then(() => convert(message));
        break;
      case TYPE.KEEP:
        queue = queue.then(() => keep(message));
        break;
    }
  };
})(self.velmar ||= {});
