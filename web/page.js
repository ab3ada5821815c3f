// SPDX-License-Identifier: MIT
// The page: takes dropped or chosen files (and the .xm files of dropped folders), hands them to
// the worker one by one and shows each conversion as a compact row of the list: its progress
// bar moved by the progress marks, then the sizes, the outcome and a link to the NTK file, with
// what the NTK song does not hold and the transcript (as a DOS console shows it, the warnings
// picked out) folded under it, and the advice of a refusal or a warning open.
'use strict';

const results = document.getElementById('results');
const rows = new Map();  // conversion id -> its row's state
let nextId = 1;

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

const CANNOT = 'Not converted: the page cannot start its converter here (see above)';

// A row that ends before its file reaches the converter, for `reason`.
function refuse(row, id, reason) {
  finish(row, { id, status: 1, name: null, blob: null, timing: null, memory: 0, reason });
}

function cannotConvert() {
  worker = null;
  songList.notice(location.protocol === 'file:'
    ? 'Opened from the disk, this page cannot start its converter: open velmar.html, the page ' +
      'as one file, or serve this folder (bash scripts/web.sh).'
    : 'This browser cannot start the page\'s converter (a Web Worker with WebAssembly).');
  for (const [id, row] of rows) {
    refuse(row, id, CANNOT);
    rows.delete(id);
  }
}

function formatSize(bytes) {
  if (bytes < 1024) return bytes + ' bytes';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KiB';
  return (bytes / (1024 * 1024)).toFixed(1) + ' MiB';
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The choice of `velmar --unroll-pingpong`: off until it is ticked, and kept for the next visit
// (where the browser keeps nothing, as in some private windows, it is merely off again).
const unroll = document.getElementById('unroll-pingpong');
const UNROLL_KEY = 'velmar.unrollPingpong';
try {
  unroll.checked = localStorage.getItem(UNROLL_KEY) === 'on';
} catch (e) {}
unroll.addEventListener('change', () => {
  try {
    localStorage.setItem(UNROLL_KEY, unroll.checked ? 'on' : 'off');
  } catch (e) {}
});

// One row of the list per file, compact: its name (the row's heading), its size and the song's,
// its status and the download link on one line; under it, folded until asked for, what the song
// does not hold and the transcript. A refusal or a warning opens its advice instead.
function rowElements(file) {
  const li = element('li', 'result working');
  const head = element('div', 'result-head');
  const name = element('h3', 'name', file.name);
  const sizes = element('span', 'sizes', formatSize(file.size));
  const status = element('span', 'status', 'waiting');
  const action = element('span', 'action');
  head.append(name, sizes, status, action);
  const progress = element('progress', 'progress');
  progress.max = 1;
  progress.value = 0;
  progress.setAttribute('aria-label', 'Converting ' + file.name);
  const advice = element('div', 'advice-box');
  const folds = element('div', 'folds');
  const box = element('details', 'transcript-box');
  // The console's 79 columns scroll in their own box, which the keyboard reaches too.
  const transcript = element('pre', 'transcript');
  transcript.tabIndex = 0;
  transcript.setAttribute('role', 'region');
  transcript.setAttribute('aria-label', 'Transcript of ' + file.name);
  const summary = element('summary', null, 'Transcript');
  summary.append(element('span', 'visually-hidden', ' of ' + file.name));
  box.append(summary, transcript);
  const report = element('div', 'report');
  folds.append(report, box);
  li.append(head, progress, advice, folds);
  return { li, sizes, status, action, progress, advice, report, box, transcript };
}

function addRow(file, unrollPingpong = unroll.checked, replacing = null) {
  const id = nextId++;
  const parts = rowElements(file);
  const cancel = self.crossOriginIsolated ? new Int32Array(new SharedArrayBuffer(4)) : null;
  const row = { id, ...parts, file, unrollPingpong, cancel, started: false, warnings: [],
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
      offerFile(row, id, unrollPingpong);
      return row;
    }
    row.advice.append(element('p', 'too-large-note', 'This song may be too large for the browser to ' +
      'hand over (past 0.5 GB): convert it with the command line, velmar "' + file.name + '"'));
  }
  if (!worker) {
    refuse(row, id, CANNOT);
    return row;
  }
  rows.set(id, row);
  // The choice as it stands when the file is taken, even if it changes while the file waits.
  worker.postMessage({ id, file, unrollPingpong, cancel });
  return row;
}

// The files of rows that the list no longer holds: never converted, or stopped where they are.
songList.onCancel = (gone) => {
  const ids = [];
  for (const row of gone) {
    if (!rows.has(row.id)) continue;
    rows.delete(row.id);
    ids.push(row.id);
    if (row.cancel) Atomics.store(row.cancel, 0, 1);
    if (row.saving) row.saving.writable.abort().catch(() => {});
  }
  if (worker && ids.length) worker.postMessage({ type: 'cancel', ids });
};
songList.onConvertAgain = (row, file, unrollPingpong) => addRow(file, unrollPingpong, row);

// A song that may be too large for a Blob, where the browser can write a file the user picks:
// the row waits for a click on its button (the picker needs one), then the worker converts it
// and the song's pieces go into the file's stream in order as they come. Where the page is
// cross-origin isolated, a shared counter of the pieces written holds the worker back while too
// many are in flight (see worker.js); elsewhere a message for each piece written does, where the
// browser can suspend the converter, and in a browser that cannot the pieces queue here until
// written. A run that fails aborts the stream, which throws away its swap file, and removes the
// file if the picker made it empty for this song (a file that held something before is left as
// it was).
function offerFile(row, id, unrollPingpong) {
  row.advice.textContent = 'This song may be too large for the browser to hand over (past 0.5 GB): ';
  const button = element('button', 'save-to-file', 'Save to a file…');
  button.type = 'button';
  row.advice.append(button);
  button.addEventListener('click', async () => {
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: row.file.name.replace(/\.xm$/i, '') + '.ntk' });
    } catch (e) {
      return;  // no file picked: the button stays
    }
    button.disabled = true;
    let saving;
    let empty = false;
    try {
      empty = (await handle.getFile()).size === 0;
      saving = { id, handle, empty, writable: await handle.createWritable(),
        control: self.crossOriginIsolated ? new Int32Array(new SharedArrayBuffer(8)) : null,
        writing: Promise.resolve(), failed: false, queued: 0, mostQueued: 0, written: 0 };
    } catch (e) {
      await removeIfMade(handle, empty);
      refuse(row, id, 'The file cannot be written: ' + e.message);
      return;
    }
    if (!worker) {
      await saving.writable.abort().catch(() => {});
      await removeIfMade(handle, empty);
      refuse(row, id, CANNOT);
      return;
    }
    row.saving = saving;
    row.advice.textContent = '';
    rows.set(id, row);
    worker.postMessage({ id, file: row.file, unrollPingpong, cancel: row.cancel, stream: { control: saving.control } });
  });
}

// The picked file removed if the picker made it for this song (it was empty when picked): a run
// that never wrote it leaves no empty file behind.
async function removeIfMade(handle, empty) {
  if (empty && handle.remove) await handle.remove().catch(() => {});
}

function writePiece(saving, bytes) {
  // How many pieces waited here at most, kept on the row (data-most-queued) for the tests.
  saving.mostQueued = Math.max(saving.mostQueued, ++saving.queued);
  const written = () => {
    saving.queued--;
    saving.written++;
    if (!saving.control) {
      // Without shared memory the worker hears it as a message (it may be waiting for it).
      if (worker) worker.postMessage({ type: 'written', id: saving.id, written: saving.written, failed: saving.failed });
      return;
    }
    Atomics.add(saving.control, 0, 1);
    Atomics.notify(saving.control, 0);
  };
  saving.writing = saving.writing
    .then(() => (saving.failed ? null : saving.writable.write(bytes)))
    .catch(() => {
      saving.failed = true;
      if (saving.control) Atomics.store(saving.control, 1, 1);  // the worker's next piece fails
    })
    .then(written);
}

// The run's end for a song written into a picked file: the file closed (only then does it hold
// the song), or aborted.
async function closeFile(row, message) {
  const saving = row.saving;
  await saving.writing;
  row.li.dataset.mostQueued = String(saving.mostQueued);
  if (message.status === 0 && !saving.failed) {
    try {
      await saving.writable.close();
      return message;
    } catch (e) {}
  }
  await saving.writable.abort().catch(() => {});
  await removeIfMade(saving.handle, saving.empty);
  if (message.status === 0) row.end = null;  // the run went well, its file did not
  return { ...message, status: 1, streamed: null, reason: 'The song could not be written into ' +
    saving.handle.name + '.' };
}

// The transcript as the events' texts, one after another, so that copying it gives the
// console's transcript; the text of a warning event is picked out (its line, after the newline
// that begins it). Nothing is read back from the text. The texts between warnings become one
// text node: a small module's hundreds of events as as many nodes cost the page more to lay out
// than its conversion took.
function appendTranscript(row, events) {
  const pre = row.transcript;
  let plain = '';
  for (const { text, kind } of events) {
    if (kind !== 'warning') {
      plain += text;
      continue;
    }
    const line = text.startsWith('\n') ? text.slice(1) : text;
    plain += text.slice(0, text.length - line.length);
    if (plain !== '') pre.append(plain);
    pre.append(element('span', 'warning', line));
    plain = '';
  }
  if (plain !== '') pre.append(plain);
  followLatest(pre);
}

// Like a console, the latest lines in view: once a frame, not at every event, since reading
// scrollHeight lays the page out again (a small module's dozens of events took longer so than
// its conversion).
const scrolling = new Set();
function followLatest(pre) {
  if (scrolling.size === 0) {
    requestAnimationFrame(() => {
      for (const p of scrolling) p.scrollTop = p.scrollHeight;
      scrolling.clear();
    });
  }
  scrolling.add(pre);
}

// The events of a batch: the progress bar counts the patterns and the instruments the module
// header announces, and moves one step for each progress event (set once for the batch); the
// warnings' lines are kept with the row, for its advice.
function takeEvents(row, events) {
  if (events.length === 0) return;
  if (!row.started) {
    row.started = true;
    row.status.textContent = 'converting…';
  }
  appendTranscript(row, events);
  let { max, value } = row.progress;
  for (const event of events) {
    switch (event.kind) {
      case 'module':
        max = Math.max(1, event.patterns + event.instruments);
        value = 0;
        break;
      case 'progress':
        value = Math.min(max, value + 1);
        break;
      case 'warning':
        row.warnings.push({ warning: event.warning, line: event.text.replace(/^\n/, '') });
        break;
      case 'end':
        row.end = event;
        break;
    }
  }
  row.progress.max = max;
  row.progress.value = value;
}

// What the NTK song does not hold, folded: the lines of the end, in the page's words and order
// (velmar_web.cpp), laid out as they come. The sentence for a module that loses nothing stands
// in the row's second line instead.
function renderReport(row, end, songName) {
  const box = row.report;
  box.textContent = '';
  if (end.lines.length === 0) {
    box.append(element('p', 'report-none', end.reportHoldsAll));
    return;
  }
  const details = element('details', 'report-box');
  const summary = element('summary');
  summary.append(end.reportHeading, element('span', 'visually-hidden', ': ' + songName),
    element('span', 'report-count', ' (' + end.lines.length + ')'));
  const list = element('ul', 'report-list');
  for (const line of end.lines) {
    const item = element('li');
    item.dataset.kind = line.kind;
    if (line.who) item.append(element('span', 'report-label', line.who + ': '));
    item.append(line.text);
    list.append(item);
  }
  details.append(summary, list);
  box.append(details);
}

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
  if (message.type === 'ready') {
    songStore = message.store;
    if (message.folder) removeSongsOnLeaving(message.folder);
    document.body.dataset.ready = 'true';
    document.body.dataset.store = message.store;
    return;
  }
  const row = rows.get(message.id);
  if (!row) return;
  if (message.type === 'events') {
    takeEvents(row, message.events);
  } else if (message.type === 'piece') {
    writePiece(row.saving, message.bytes);
  } else if (message.type === 'done') {
    takeEvents(row, message.events || []);
    rows.delete(message.id);
    if (row.saving) closeFile(row, message).then((m) => finish(row, m));
    else finish(row, message);
  }
}

// Where the worker keeps the songs: 'opfs' (files on the disk) or 'blob' (Blobs, which in a
// private window live in memory, where a browser hands out no song past about 0.5 GB).
// The limit can be lowered with the page's query, "?blob-limit=BYTES" (the browser tests take
// the picked file's way so with a small module).
let songStore = null;
const BLOB_LIMIT = Number(new URLSearchParams(location.search).get('blob-limit')) || 512 * 1024 * 1024;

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

// The demo module, for a visitor without a module at hand.
document.getElementById('demo').addEventListener('click', () => {
  take([new File([demoBytes()], VELMAR_DEMO.name)]);
});

const input = document.getElementById('files');
input.addEventListener('change', () => {
  take(input.files);
  input.value = '';
});

// The whole window takes dropped files, not only the drop zone: once results fill the screen
// the zone has scrolled away. A drag that carries no files (a text, a link) is left alone.
const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
let dragDepth = 0;
window.addEventListener('dragenter', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  if (dragDepth++ === 0) document.body.classList.add('over');
});
window.addEventListener('dragover', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'copy';
});
window.addEventListener('dragleave', () => {
  if (dragDepth > 0 && --dragDepth === 0) document.body.classList.remove('over');
});
window.addEventListener('drop', (event) => {
  // Never leave the page for a dropped file.
  event.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('over');
  if (event.dataTransfer && event.dataTransfer.items.length) takeDropped(event.dataTransfer);
});

// A drop's files in their order, and of each dropped folder (and the folders in it) the files
// whose names end in .xm; a folder without one is told. The entries must be taken during the
// drop event itself: its items are gone after it.
function takeDropped(dataTransfer) {
  const dropped = [...dataTransfer.items].filter((item) => item.kind === 'file').map((item) => {
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    return entry && entry.isDirectory ? entry : item.getAsFile();
  });
  (async () => {
    for (const item of dropped) {
      if (item instanceof File) {
        take([item]);
        continue;
      }
      const files = await modulesIn(item);
      if (files.length === 0) songList.notice('The folder "' + item.name + '" holds no .xm file.');
      take(files);
    }
  })().catch((e) => songList.notice('The dropped folder cannot be read: ' + e.message));
}

// The .xm files of a folder and of the folders in it, by name.
async function modulesIn(folder) {
  const reader = folder.createReader();
  const entries = [];
  for (;;) {
    const some = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (some.length === 0) break;
    entries.push(...some);
  }
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const files = [];
  for (const entry of entries) {
    if (entry.isDirectory) files.push(...await modulesIn(entry));
    else if (/\.xm$/i.test(entry.name)) files.push(await new Promise((resolve, reject) => entry.file(resolve, reject)));
  }
  return files;
}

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
