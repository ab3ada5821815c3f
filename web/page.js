// The page: takes dropped or chosen files, hands them to the worker one by one and shows each
// conversion as it goes: the transcript as a DOS console shows it, a progress bar moved by the
// progress marks, the warnings picked out, what the NTK song does not hold, and a link to the NTK
// file.
'use strict';

// The page's query goes to the worker ("?store=blob" or "?store=opfs": see worker.js).
const worker = new Worker('worker.js' + location.search);
const results = document.getElementById('results');
const rows = new Map();  // conversion id -> its row's state
let nextId = 1;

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
  const transcript = element('pre', 'transcript');
  const report = element('div', 'report');
  li.append(head, progress, outcome, report, transcript);
  results.append(li);
  const row = { li, progress, outcome, transcript, report, file, started: false, warnings: 0,
    findings: [], end: null };
  rows.set(id, row);
  // The choice as it stands when the file is taken, even if it changes while the file waits.
  worker.postMessage({ id, file, unrollPingpong: unroll.checked });
}

// The transcript as the events' texts, one after another, so that copying it gives the
// console's transcript; the text of a warning event is picked out (its line, after the newline
// that begins it). Nothing is read back from the text.
function appendTranscript(row, text, warning) {
  const pre = row.transcript;
  if (warning && text.startsWith('\n')) {
    pre.append('\n', element('span', 'warning', text.slice(1)));
  } else if (warning) {
    pre.append(element('span', 'warning', text));
  } else if (text !== '') {
    pre.append(text);
  }
  pre.scrollTop = pre.scrollHeight;  // like a console: the latest lines in view
}

// One event of the run: the progress bar counts the patterns and the instruments the module
// header announces, and moves one step for each progress event.
function takeEvent(row, event) {
  if (!row.started) {
    row.started = true;
    row.outcome.textContent = 'Converting…';
  }
  appendTranscript(row, decodeCp437(event.text), event.kind === 'warning');
  switch (event.kind) {
    case 'module':
      row.progress.max = Math.max(1, event.patterns + event.instruments);
      row.progress.value = 0;
      break;
    case 'progress':
      row.progress.value = Math.min(row.progress.max, row.progress.value + 1);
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
  row.li.classList.remove('working');
  row.outcome.textContent = '';
  if (message.status === 0 && message.blob) {
    row.li.classList.add('converted');
    row.progress.value = row.progress.max;
    const link = element('a', 'download', 'Download ' + message.name);
    link.href = URL.createObjectURL(message.blob);
    link.download = message.name;
    row.outcome.append(link, element('span', 'size', formatSize(message.blob.size)));
    row.li.dataset.bytes = String(message.blob.size);
    const warnings = row.warnings;
    if (warnings) row.outcome.append(element('span', 'warning-count',
                                             warnings === 1 ? '1 warning' : warnings + ' warnings'));
  } else {
    row.li.classList.add('failed');
    // A run that ends in a fatal message has no report, as on the command line (the song can
    // still fail after its report came, when its file cannot be closed).
    row.report.textContent = '';
    // The end event's message, as one line.
    const message = row.end && row.end.message ? row.end.message : 'The conversion failed.';
    row.outcome.append(element('span', 'message', message));
  }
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

worker.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'ready') {
    document.body.dataset.ready = 'true';
    return;
  }
  const row = rows.get(message.id);
  if (!row) return;
  if (message.type === 'event') {
    takeEvent(row, message.event);
  } else if (message.type === 'done') {
    finish(row, message);
    rows.delete(message.id);
  }
};

function take(files) {
  for (const file of files) addRow(file);
}

const input = document.getElementById('files');
input.addEventListener('change', () => {
  take(input.files);
  input.value = '';
});

const drop = document.getElementById('drop');
for (const type of ['dragenter', 'dragover']) {
  drop.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
}
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  take(event.dataTransfer.files);
});
// A file dropped beside the drop zone must not make the browser leave the page for it.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());
