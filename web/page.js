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

// The conversion report: what the NTK song does not hold, as a list in the words of the command
// line's --report: a line for each finding of the module, then one for each instrument that
// loses something, by number (as trackers count them) and name.
const count = (n, one, many) => n + ' ' + (n === 1 ? one : many);

function describe(f) {
  switch (f.kind) {
    case 'restart_position': return 'restart position ' + f.position;
    case 'amiga_frequency_table': return 'Amiga frequency table';
    case 'rows_beyond_128':
      return 'pattern ' + f.pattern + ', ' + count(f.rows, 'row', 'rows') + ': cells from row 128 on dropped';
    case 'instruments_beyond_128':
      return count(f.dropped, 'instrument', 'instruments') + ' beyond 128 dropped';
    case 'dropped_instruments':
      return (f.count === 1 ? 'instrument ' + f.first
        : 'instruments ' + f.first + ' to ' + (f.first + f.count - 1)) +
        ' written empty (the file is damaged or cut short there)';
    case 'extra_samples':
      return count(f.samples, 'more sample', 'more samples') + ' (' + f.with_data + ' with data)';
    case 'note_map': return count(f.notes, 'note', 'notes') + ' mapped to them';
    case 'volume_envelope': return 'volume envelope (' + count(f.points, 'point', 'points') + ')';
    case 'panning_envelope': return 'panning envelope (' + count(f.points, 'point', 'points') + ')';
    case 'auto_vibrato': return 'auto-vibrato (depth ' + f.depth + ', rate ' + f.rate + ')';
    case 'fadeout': return 'fade-out ' + f.fadeout;
    case 'pingpong_loop': return 'ping-pong loop (made a forward loop; --unroll-pingpong keeps it)';
    case 'sample_panning': return 'sample panning ' + f.panning;
    case 'stereo_sample': return 'stereo sample (mixed down to mono)';
    case 'truncated_sample':
      return 'sample cut short (' + count(f.silent_frames, 'frame', 'frames') + ' of silence)';
    default: return f.kind.replace(/_/g, ' ');
  }
}

function renderReport(row, json) {
  row.report.textContent = '';
  let report;
  try {
    report = JSON.parse(json);
  } catch (e) {
    return;
  }
  const findings = Array.isArray(report.findings) ? report.findings : [];
  const box = row.report;
  box.append(element('h3', null, 'What the NTK song does not hold'));
  if (findings.length === 0) {
    box.append(element('p', 'report-none', 'The NTK song holds all of the module that this report checks.'));
    return;
  }
  const list = element('ul', 'report-list');
  for (const f of findings.filter((f) => !f.instrument)) {
    const item = element('li', 'report-module');
    item.append(element('span', 'report-label', 'Module: '), describe(f));
    list.append(item);
  }
  const byInstrument = new Map();
  for (const f of findings.filter((f) => f.instrument)) {
    if (!byInstrument.has(f.instrument)) byInstrument.set(f.instrument, []);
    byInstrument.get(f.instrument).push(f);
  }
  for (const [number, items] of byInstrument) {
    const item = element('li', 'report-instrument');
    item.append(element('span', 'report-label', 'Instrument ' + number + ' "' + items[0].name + '": '),
      items.map(describe).join(', '));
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
    const warnings = row.transcript.querySelectorAll('.warning').length;
    if (warnings) row.outcome.append(element('span', 'warning-count',
                                             warnings === 1 ? '1 warning' : warnings + ' warnings'));
  } else {
    row.li.classList.add('failed');
    // A run that ends in a fatal message has no report, as on the command line (the song can
    // still fail after its report came, when its file cannot be closed).
    row.report.textContent = '';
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
    renderReport(row, message.json);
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
