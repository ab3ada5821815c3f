// SPDX-License-Identifier: MIT
// The row view: one row of the list per file, its elements made and filled as its run's events
// come (the progress bar, the transcript as a DOS console shows it with the warnings picked out,
// what the NTK song does not hold, what it keeps of each instrument). velmar.view: { element,
// formatSize, rowElements, takeEvents, renderReport, renderInstruments }.
'use strict';

(function (velmar) {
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

  // A short sample's length in milliseconds: a waveform of a chip tune lasts a hundredth of a second.
  const seconds = (ms) => (ms < 1000 ? ms + ' ms' : (ms / 1000).toFixed(2) + ' s');
  const LOOPS = { forward: 'a forward loop', pingpong: 'a ping-pong loop' };

  // What the song keeps of each instrument (the end's `instruments`, read in C++ from the kept
  // module that the player plays), folded: the kept sample's name, how long it lasts at C-5, its
  // loop, and the report's words for what the instrument loses.
  function renderInstruments(row, instruments) {
    if (instruments.length === 0) return;
    const name = row.file.name;
    const details = element('details', 'instruments-box');
    const summary = element('summary', null, 'Instruments kept');
    summary.append(element('span', 'visually-hidden', ': ' + name),
      element('span', 'report-count', ' (' + instruments.length + ')'));
    const list = element('ul', 'instruments');
    for (const i of instruments) {
      const item = element('li');
      item.dataset.instrument = String(i.number);
      item.append(element('span', 'report-label',
        'Instrument ' + i.number + (i.name ? ' "' + i.name + '"' : '') + ': '));
      if (!i.sample) {
        item.append('no sample: its notes play nothing.');
      } else {
        let text = (i.sampleName ? 'sample "' + i.sampleName + '", ' : 'its sample, ') +
          seconds(i.milliseconds) + ' at C-5 (' + i.frames + ' frames), ';
        text += i.loop === 'none' ? 'no loop.'
          : LOOPS[i.loop] + ' from ' + seconds(i.loopStartMilliseconds) + ', ' +
            seconds(i.loopLengthMilliseconds) + ' long (frames ' + i.loopStart + ' to ' +
            (i.loopStart + i.loopLength) + ').';
        item.append(text);
      }
      if (i.findings.length) {
        const lost = element('ul', 'instrument-findings');
        for (const f of i.findings) {
          const line = element('li', null, f.text);
          line.dataset.kind = f.kind;
          lost.append(line);
        }
        item.append(lost);
      }
      list.append(item);
    }
    details.append(summary, list);
    row.report.after(details);
  }

  velmar.view = { element, formatSize, rowElements, takeEvents, renderReport, renderInstruments };
})(self.velmar ||= {});
