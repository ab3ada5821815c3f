// The page: takes dropped or chosen files, hands them to the worker one by one and shows each
// conversion as it goes: the transcript as a DOS console shows it, a progress bar moved by the
// progress marks, the warnings picked out, what the NTK song does not hold, and a link to the NTK
// file.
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

function addRow(file) {
  const id = nextId++;
  const li = element('li', 'result working');
  const head = element('div', 'result-head');
  head.append(element('span', 'name', file.name), element('span', 'size', formatSize(file.size)));
  const progress = element('progress', 'progress');
  progress.max = 1;
  progress.value = 0;
  const outcome = element('div', 'outcome', 'Waiting…');
  // The transcript, open while the conversion runs and after a success, folded away behind the
  // message after a failure.
  const box = element('details', 'transcript-box');
  box.open = true;
  const transcript = element('pre', 'transcript');
  box.append(element('summary', null, 'Transcript'), transcript);
  const report = element('div', 'report');
  li.append(head, progress, outcome, report, box);
  results.append(li);
  const row = { li, progress, outcome, transcript, box, report, file, started: false, warnings: 0,
    findings: [], end: null };
  songList.add(row);
  // An NTK song holds its samples in 16 bits: it is up to twice as large as its module.
  if (2 * file.size > BLOB_LIMIT && songStore !== 'opfs') {
    li.classList.add('too-large');
    if (worker && typeof window.showSaveFilePicker === 'function') {
      offerFile(row, id, unroll.checked);
      return;
    }
    outcome.before(element('p', 'too-large-note', 'This song may be too large for the browser to ' +
      'hand over (past 0.5 GB): convert it with the command line, velmar "' + file.name + '"'));
  }
  if (!worker) {
    refuse(row, id, CANNOT);
    return;
  }
  rows.set(id, row);
  // The choice as it stands when the file is taken, even if it changes while the file waits.
  worker.postMessage({ id, file, unrollPingpong: unroll.checked });
}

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
  row.outcome.textContent = 'This song may be too large for the browser to hand over (past 0.5 GB): ';
  const button = element('button', 'save-to-file', 'Save to a file…');
  button.type = 'button';
  row.outcome.append(button);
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
    row.outcome.textContent = 'Waiting…';
    rows.set(id, row);
    worker.postMessage({ id, file: row.file, unrollPingpong, stream: { control: saving.control } });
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
// header announces, and moves one step for each progress event (set once for the batch).
function takeEvents(row, events) {
  if (events.length === 0) return;
  if (!row.started) {
    row.started = true;
    row.outcome.textContent = 'Converting…';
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
        row.warnings++;
        break;
      case 'finding':
        row.findings.push(event.finding);
        break;
      case 'end':
        row.end = event;
        if (event.status === 0) renderReport(row, event);
        else row.report.textContent = '';
        break;
    }
  }
  row.progress.max = max;
  row.progress.value = value;
}

// What the NTK song does not hold, as a list in the words of the command line's --report: a
// line for each finding of the module, then one for each instrument that loses something, its
// findings joined as the text report joins them. The heading and the sentence for a module that
// loses nothing come with the end.
function renderReport(row, end) {
  const box = row.report;
  box.textContent = '';
  box.append(element('h3', null, end.reportHeading));
  if (row.findings.length === 0) {
    box.append(element('p', 'report-none', end.reportHoldsAll));
    return;
  }
  const list = element('ul', 'report-list');
  const lines = [];
  for (const f of row.findings) {
    const last = lines[lines.length - 1];
    if (f.instrument !== 0 && last && last.instrument === f.instrument) last.items.push(f.description);
    else lines.push({ instrument: f.instrument, label: f.label, items: [f.description] });
  }
  // The module's findings first, as in the text report.
  lines.sort((a, b) => (a.instrument === 0 ? 0 : 1) - (b.instrument === 0 ? 0 : 1));
  for (const line of lines) {
    const item = element('li', line.instrument === 0 ? 'report-module' : 'report-instrument');
    item.append(element('span', 'report-label', line.label), line.items.join(', '));
    list.append(item);
  }
  box.append(list);
}

function finish(row, message) {
  if (row.cleared) return;  // its row has gone from the list: no link for it
  row.li.classList.remove('working');
  row.outcome.textContent = '';
  const saved = message.status === 0 && !message.blob && typeof message.streamed === 'number';
  if (message.status === 0 && (message.blob || saved)) {
    row.li.classList.add('converted');
    row.progress.value = row.progress.max;
    let size;
    if (saved) {
      row.saved = true;
      size = message.streamed;
      row.outcome.append(element('span', 'saved', 'Saved as ' + row.saving.handle.name));
    } else {
      const link = element('a', 'download', 'Download ' + message.name);
      row.url = URL.createObjectURL(message.blob);
      link.href = row.url;
      link.download = message.name;
      row.song = { name: message.name, blob: message.blob };
      size = message.blob.size;
      row.outcome.append(link);
    }
    row.outcome.append(element('span', 'size', formatSize(size)));
    row.li.dataset.bytes = String(size);
    const warnings = row.warnings;
    if (warnings) {
      // Marked as a song with warnings, the warnings' lines beside the link.
      row.li.classList.add('warned');
      row.outcome.append(element('span', 'warning-count',
        warnings === 1 ? '1 warning' : warnings + ' warnings'));
      const list = element('ul', 'warnings');
      for (const w of row.transcript.querySelectorAll('.warning')) list.append(element('li', null, w.textContent));
      row.outcome.append(list);
    }
  } else {
    row.li.classList.add('failed');
    // A run that ends in a fatal message has no report, as on the command line (the song can
    // still fail after its report came, when its file cannot be closed).
    row.report.textContent = '';
    // The end event's message, as one line.
    const text = row.end && row.end.message ? row.end.message : message.reason || 'The conversion failed.';
    row.outcome.append(element('span', 'message', text));
    const advice = row.end ? songList.advice(row.end.fatal) : undefined;
    if (advice) row.outcome.append(element('p', 'advice', advice));
    row.progress.hidden = true;
    row.box.open = false;
  }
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
  if (event.dataTransfer && event.dataTransfer.files.length) take(event.dataTransfer.files);
});
