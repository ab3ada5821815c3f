// The page: takes dropped or chosen files, hands them to the worker one by one and shows each
// conversion as it goes: the transcript as a DOS console shows it, a progress bar moved by the
// progress marks, the warnings picked out, and a link to the NTK file.
'use strict';

// The page's query goes to the worker ("?store=blob" or "?store=opfs": see worker.js).
const worker = new Worker('worker.js' + location.search);
const results = document.getElementById('results');
const rows = new Map();  // conversion id -> its row's state
let nextId = 1;

// The module report announces how many marks will come: one per pattern, one per instrument.
const PATTERN_LABEL = '\nConvert patterns:';
const MARK = '■';

function countMarks(text, from) {
  let n = 0;
  for (let i = text.indexOf(MARK, from); i >= 0; i = text.indexOf(MARK, i + 1)) ++n;
  return n;
}

function reportNumber(text, label) {
  const m = text.match(new RegExp('^' + label + ':\\s+(\\d+)$', 'm'));
  return m ? Number(m[1]) : 0;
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
  const row = { li, progress, outcome, transcript, report, text: '', file };
  rows.set(id, row);
  worker.postMessage({ id, file });
}

// The transcript, line by line; warning lines are picked out. The text itself stays exactly
// what the program printed, so that copying it gives the console's transcript.
function renderTranscript(row) {
  const pre = row.transcript;
  pre.textContent = '';
  const lines = row.text.split('\n');
  lines.forEach((line, i) => {
    if (line.startsWith('Warning:')) pre.append(element('span', 'warning', line));
    else pre.append(line);
    if (i < lines.length - 1) pre.append('\n');
  });
  pre.scrollTop = pre.scrollHeight;  // like a console: the latest lines in view
}

function updateProgress(row) {
  const start = row.text.indexOf(PATTERN_LABEL);
  const total = reportNumber(row.text, 'Patterns') + reportNumber(row.text, 'Instruments');
  if (start < 0 || total === 0) return;
  row.progress.max = total;
  row.progress.value = Math.min(total, countMarks(row.text, start));
}

// The conversion report: what the NTK song does not hold, as a list.
function renderReport(row, items) {
  row.report.textContent = '';
  if (!items || items.length === 0) return;
  row.report.append(element('h3', null, 'What the NTK song does not hold'));
  const list = element('ul');
  for (const item of items) list.append(element('li', null, item));
  row.report.append(list);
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
    const warnings = row.transcript.querySelectorAll('.warning').length;
    if (warnings) row.outcome.append(element('span', 'warning-count',
                                             warnings === 1 ? '1 warning' : warnings + ' warnings'));
  } else {
    row.li.classList.add('failed');
    // Every fatal message is one line of its own: the last line the program printed.
    const lines = row.text.split('\n').filter((l) => l.trim() !== '');
    const last = lines.length ? lines[lines.length - 1] : 'The conversion failed.';
    row.outcome.append(element('span', 'message', last));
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
  if (message.type === 'print') {
    if (row.text === '') row.outcome.textContent = 'Converting…';
    row.text += decodeCp437(message.bytes);
    renderTranscript(row);
    updateProgress(row);
  } else if (message.type === 'report') {
    renderReport(row, message.items);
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
