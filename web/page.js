// SPDX-License-Identifier: MIT
// The page: takes dropped or chosen files (drop.js), hands them to the worker one by one
// (protocol.js) and shows each conversion as a compact row of the list (view.js, list.js): its
// progress bar moved by the progress marks, then the sizes, the outcome and a link to the NTK
// file, with what the NTK song does not hold and the transcript folded under it, and the advice
// of a refusal or a warning open. A song too large for a Blob goes into a picked file
// (stream.js). velmar.page: { take }.
'use strict';

(function (velmar) {
  const { protocol, songList, stream, drop, player } = velmar;
  const { TYPE } = protocol;
  const { scriptUrl } = velmar.inline;
  const { element, formatSize, rowElements, takeEvents, renderReport, renderInstruments } = velmar.view;

  const results = document.getElementById('results');
  const rows = new Map();  // conversion id -> its row's state
  const keeping = new Map();  // conversion id -> its row, while the worker makes its kept module
  let nextId = 1;

  // Where the worker keeps the songs: 'opfs' (files on the disk) or 'blob' (Blobs, which in a
  // private window live in memory, where a browser hands out no song past about 0.5 GB), once it
  // is ready. The limit can be lowered with the page's query, "?blob-limit=BYTES" (the browser
  // tests take the picked file's way so with a small module).
  let songStore = null;
  const BLOB_LIMIT = Number(new URLSearchParams(location.search).get('blob-limit')) || 512 * 1024 * 1024;

  const CANNOT = 'Not converted: the page cannot start its converter here (see above)';

  // The page's query goes to the worker ("?store=blob" or "?store=opfs": see worker.js).
  // Opened from the disk (file://) the site's own index.html cannot start its worker: the browser
  // loads no script file there. The page then says so and points to velmar.html, which can.
  let worker = null;
  try {
    worker = new Worker(scriptUrl('worker.js', location.search));
    worker.onmessage = onWorkerMessage;
    worker.onerror = () => {
      if (document.body.dataset.ready !== 'true') cannotConvert();
    };
  } catch (e) {
    cannotConvert();
  }

  // A message to the worker, where there is one.
  function post(message) {
    if (worker) worker.postMessage(message);
  }

  // The row's file handed to the worker, its row awaited from then on; false without a worker.
  function start(row, message) {
    if (!worker) return false;
    rows.set(row.id, row);
    worker.postMessage(message);
    return true;
  }

  // A row that ends before its file reaches the converter, for `reason`.
  function refuse(row, reason) {
    finish(row, { id: row.id, status: 1, name: null, blob: null, timing: null, memory: 0, reason });
  }

  function cannotConvert() {
    worker = null;
    songList.notice(location.protocol === 'file:'
      ? 'Opened from the disk, this page cannot start its converter: open velmar.html, the page ' +
        'as one file, or serve this folder (bash scripts/web.sh).'
      : 'This browser cannot start the page\'s converter (a Web Worker with WebAssembly).');
    for (const row of rows.values()) refuse(row, CANNOT);
    rows.clear();
  }

  // The choices of `velmar --unroll-pingpong` and `velmar --split-samples`, taken as the boxes
  // stand when a file is taken: each off until it is ticked, and kept for the next visit (where
  // the browser keeps nothing, as in some private windows, it is merely off again).
  function remembered(id, key) {
    const box = document.getElementById(id);
    try {
      box.checked = localStorage.getItem(key) === 'on';
    } catch (e) {}
    box.addEventListener('change', () => {
      try {
        localStorage.setItem(key, box.checked ? 'on' : 'off');
      } catch (e) {}
    });
    return box;
  }
  const unroll = remembered('unroll-pingpong', 'velmar.unrollPingpong');
  const split = remembered('split-samples', 'velmar.splitSamples');

  function addRow(file, unrollPingpong = unroll.checked, replacing = null,
    splitSamples = replacing ? replacing.splitSamples : split.checked) {
    const id = nextId++;
    const parts = rowElements(file);
    const cancel = protocol.cancelFlag();
    // The folder it came from, for its song's place in "Download all".
    const folder = replacing ? replacing.folder : drop.folderOf(file);
    const row = { id, ...parts, file, folder, unrollPingpong, splitSamples, cancel, started: false, warnings: [],
      end: null, outcome: undefined };
    if (replacing) {
      replacing.li.replaceWith(row.li);
      songList.replace(replacing, row);
    } else {
      results.append(row.li);
      songList.add(row);
    }
    // An NTK song holds its samples in 16 bits: it is up to twice as large as its module.
    if (2 * file.size > BLOB_LIMIT && songStore !== 'opfs') {
      row.li.classList.add('too-large');
      if (worker && typeof window.showSaveFilePicker === 'function') {
        stream.offerFile(row, unrollPingpong, { start, refuse, CANNOT });
        return row;
      }
      row.advice.append(element('p', 'too-large-note', 'This song may be too large for the browser to ' +
        'hand over (past 0.5 GB): convert it with the command line, velmar "' + file.name + '"'));
    }
    // The choice as it stands when the file is taken, even if it changes while the file waits.
    if (!start(row, protocol.convert(id, file, unrollPingpong, cancel, undefined, splitSamples))) {
      refuse(row, CANNOT);
    }
    return row;
  }

  // The files of rows that the list no longer holds: never converted, or stopped where they are.
  songList.onCancel = (gone) => {
    const ids = [];
    for (const row of gone) {
      if (!rows.has(row.id)) continue;
      rows.delete(row.id);
      ids.push(row.id);
      if (row.cancel) protocol.setCancelled(row.cancel);
      if (row.saving) row.saving.writable.abort().catch(() => {});
    }
    if (ids.length) post(protocol.cancel(ids));
  };
  // A row converted again keeps its choices but those given.
  songList.onConvertAgain = (row, file, choices = {}) => addRow(file, choices.unrollPingpong ?? row.unrollPingpong,
    row, choices.splitSamples ?? row.splitSamples);
  // Rows that leave the list stop playing, and their kept modules are not made.
  songList.onRemove = (gone) => {
    player.removed(gone);
    const ids = gone.filter((row) => keeping.delete(row.id)).map((row) => row.id);
    if (ids.length) post(protocol.cancel(ids));
  };

  const STATUS = { converted: 'converted', warned: 'converted with warnings', loses: 'loses something',
    refused: 'refused' };

  function finish(row, message) {
    if (row.cleared) return;  // its row has gone from the list: no link for it
    row.li.classList.remove('working');
    row.progress.hidden = true;
    row.li.dataset.run = String(message.run ?? '');
    const saved = message.status === 0 && !message.blob && typeof message.streamed === 'number';
    if (message.status === 0 && (message.blob || saved)) {
      let size;
      if (saved) {
        row.saved = true;
        size = message.streamed;
        row.action.append(element('span', 'saved', 'Saved as ' + row.saving.handle.name));
      } else {
        // "Download", named by its song for a screen reader's list of links.
        const link = element('a', 'download', 'Download');
        link.append(element('span', 'visually-hidden', ' ' + message.name));
        row.url = URL.createObjectURL(message.blob);
        link.href = row.url;
        link.download = message.name;
        row.song = { name: message.name, blob: message.blob };
        size = message.blob.size;
        row.action.append(link);
      }
      row.sizes.textContent = formatSize(row.file.size) + ' → ' + formatSize(size);
      row.li.dataset.bytes = String(size);
      renderReport(row, row.end, message.name);
      // The module and what the song keeps, to hear and to read: the worker makes the kept
      // module once this song's link is there.
      if (message.blob && worker) {
        keeping.set(row.id, row);
        row.li.dataset.kept = 'pending';
        worker.postMessage(protocol.keep(row.id, row.file, row.unrollPingpong, row.splitSamples, row.cancel));
      }
      row.outcome = row.warnings.length ? 'warned' : row.end.lines.length ? 'loses' : 'converted';
      row.li.classList.add('converted');
      if (row.warnings.length) {
        row.li.classList.add('warned');
        showWarnings(row);
      }
    } else {
      row.outcome = 'refused';
      row.li.classList.add('failed');
      // A run that ends in a fatal message has no report, as on the command line (the song can
      // still fail after its report came, when its file cannot be closed).
      row.report.textContent = '';
      const text = row.end && row.end.message ? row.end.message : message.reason || 'The conversion failed.';
      row.advice.append(element('p', 'message', text));
      songList.advise(row);
    }
    row.li.classList.add(row.outcome);
    row.li.dataset.outcome = row.outcome;
    row.status.textContent = STATUS[row.outcome];
    songList.finished(row);
    if (message.timing) {
      row.li.dataset.ms = message.timing.total.toFixed(1);
      row.li.dataset.readMs = message.timing.read.toFixed(1);
      row.li.dataset.copyInMs = message.timing.copyIn.toFixed(1);
      row.li.dataset.copyOutMs = message.timing.copyOut.toFixed(1);
      row.li.dataset.blobMs = message.timing.blob.toFixed(1);
      row.li.dataset.reader = message.timing.reader;
      row.li.dataset.store = message.timing.store;
    }
    row.li.dataset.memory = String(message.memory);
  }

  // A song with warnings: the warnings' lines as the program printed them, and what to do.
  function showWarnings(row) {
    const count = row.warnings.length;
    row.advice.append(element('p', 'warning-count', count === 1 ? '1 warning' : count + ' warnings'));
    const list = element('ul', 'warnings');
    for (const w of row.warnings) list.append(element('li', null, w.line));
    row.advice.append(list);
    songList.advise(row);
  }

  function onWorkerMessage(event) {
    const message = event.data;
    if (message.type === TYPE.KEPT) {
      const row = keeping.get(message.id);
      keeping.delete(message.id);
      if (!row || row.cleared) return;
      row.li.dataset.kept = message.kept ? 'true' : 'false';
      if (message.kept) {
        player.attach(row, message.kept);
        renderInstruments(row, message.instruments);
      }
      return;
    }
    if (message.type === TYPE.READY) {
      songStore = message.store;
      if (message.folder) removeSongsOnLeaving(message.folder);
      document.body.dataset.ready = 'true';
      document.body.dataset.store = message.store;
      return;
    }
    const row = rows.get(message.id);
    if (!row) return;
    if (message.type === TYPE.EVENTS) {
      takeEvents(row, message.events);
    } else if (message.type === TYPE.PIECE) {
      stream.writePiece(row.saving, message.bytes, post);
    } else if (message.type === TYPE.DONE) {
      takeEvents(row, message.events || []);
      rows.delete(message.id);
      if (row.saving) stream.closeFile(row, message).then((m) => finish(row, m));
      else finish(row, message);
    }
  }

  // The songs go with the page: as it is left or closed, its song folder is removed (the page that
  // opens next removes whatever a crashed browser left behind: see songs.js). The removal must be
  // asked for within the pagehide event, so the storage's root is at hand by then.
  function removeSongsOnLeaving(folder) {
    navigator.storage.getDirectory().then((root) => {
      window.addEventListener('pagehide', () => {
        root.removeEntry(folder, { recursive: true }).catch(() => {});
      });
    }, () => {});
  }

  function take(files) {
    for (const file of files) addRow(file);
  }
  drop.listen(take);

  // The demo module, for a visitor without a module at hand.
  document.getElementById('demo').addEventListener('click', () => {
    take([new File([demoBytes()], VELMAR_DEMO.name)]);
  });

  // Served over HTTP(S), the site installs itself for offline use: a service worker (sw.js) keeps
  // its files, and the line under the list says so once they are kept. velmar.html, for disks,
  // needs none.
  const offlineLine = document.getElementById('offline');
  if ('serviceWorker' in navigator && /^https?:$/.test(location.protocol) &&
      document.documentElement.dataset.single !== 'true') {
    navigator.serviceWorker.register('sw.js').then(() => navigator.serviceWorker.ready).then(() => {
      offlineLine.textContent = 'Ready to work offline: this page converts without the network from now on.';
      offlineLine.hidden = false;
      document.body.dataset.offline = 'ready';
    }, () => {});
  }

  velmar.page = { take };
})(self.velmar ||= {});
