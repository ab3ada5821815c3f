// SPDX-License-Identifier: MIT
// The list of songs as a whole: the summary line over it (each outcome counted apart), the
// filter of outcomes, "Download all" (every song in one .zip, written by fflate, once the batch
// has ended), "Clear" (which cancels what is still to convert), the offers to convert again the
// songs that the boxes "Keep ping-pong loops" and "Keep every sample" change, the line that a screen reader announces as
// each conversion ends, and the advice for each refusal and each warning. velmar.songList.
'use strict';

(function (velmar) {
  const { names } = velmar;
  const { element } = velmar.view;

  const section = document.getElementById('list');
  const summary = document.getElementById('summary');
  const status = document.getElementById('status');
  const downloadAll = document.getElementById('download-all');
  const zipNote = document.getElementById('zip-note');
  const clear = document.getElementById('clear');
  const filterEmpty = document.getElementById('filter-empty');
  const unroll = document.getElementById('unroll-pingpong');
  const again = document.getElementById('convert-again');
  const split = document.getElementById('split-samples');
  const againSplit = document.getElementById('convert-again-split');
  const noticeLine = document.getElementById('notice');
  const drop = document.getElementById('files');
  const all = [];  // every row in the list, in the order the files came
  const hooks = { onCancel: () => {}, onConvertAgain: () => {}, onRemove: () => {} };

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
  // The live line's words for a song converted.
  const CONVERTED = { converted: 'converted', warned: 'converted', loses: 'converted, losing something' };

  // What a warning means for the song, and what to do, keyed on its `warning`.
  const WARNING = new Map([
    [VELMAR_H.WARNING_SOURCE_TRUNCATED, 'The file ends before its last samples: what is missing plays as silence, ' +
      'and instruments after it may be empty (see what the song does not hold). Save the module again ' +
      'from your tracker, or download it again.'],
    [VELMAR_H.WARNING_SAMPLE_LENGTH, 'A sample is longer than the rest of the file: that instrument and the ' +
      'ones after it are empty in the song. Save the module again from your tracker.'],
    [VELMAR_H.WARNING_ROWS_DROPPED, 'NTK patterns hold 128 rows: the rows after them are missing. Split the ' +
      'longer patterns in your tracker to keep them.'],
    [VELMAR_H.WARNING_INSTRUMENTS_DROPPED, 'NTK holds 128 instruments: the notes of the others play nothing. ' +
      'Merge instruments in your tracker to keep them.'],
    [VELMAR_H.WARNING_UNROLL_TOO_LONG, 'A ping-pong loop is too long to keep: it plays forwards only. Shorten ' +
      'its sample in your tracker to keep it'],
  ]);

  function refusalAdvice(end, file) {
    if (file.size === 0) return 'The file is empty: it holds no module. Choose the module itself';
    // The advice of each way a run can end in failure comes with the end, from the list of the
    // kinds in C++ (convert/fatal_kinds.hpp), never from the message's words; for a module
    // with too many tracks or patterns it is the command line's report of the refusal, with
    // every limit passed and what has to go.
    return end.advice;
  }

  // A file refused for its name: one that starts like an XM module is offered to be converted
  // as it is, under its name with .xm (the command line's rule on names is for command lines).
  async function nameAdvice(row) {
    const start = await row.file.slice(0, names.XM_START_BYTES).arrayBuffer()
      .then((bytes) => new Uint8Array(bytes), () => new Uint8Array(0));
    if (!names.startsLikeXm(start)) {
      return { text: 'Only XM modules are converted, whose names end in .xm, and this file does not start like one' };
    }
    const name = names.asModuleName(row.file.name);
    return { text: 'It starts like an XM module: choose it again after renaming it to ' + name +
      ', or convert it as it is', button: 'Convert it as ' + name, name };
  }

  // The advice under a row's message or warnings.
  async function advise(row) {
    const lines = [];
    let offer = null;
    if (row.outcome === 'refused') {
      if (row.end && row.end.fatal === VELMAR_H.FATAL_SOURCE_EXTENSION && row.file.size > 0) {
        offer = await nameAdvice(row);
        lines.push(offer.text);
      } else if (row.end) {
        const text = refusalAdvice(row.end, row.file);
        if (text) lines.push(text);
      }
    } else {
      for (const kind of new Set(row.warnings.map((w) => w.warning)))
        if (WARNING.has(kind)) lines.push(WARNING.get(kind));
    }
    for (const text of lines) row.advice.append(element('p', 'advice', text));
    if (offer && offer.button) {
      const button = element('button', 'convert-anyway', offer.button);
      button.type = 'button';
      button.addEventListener('click', () => {
        hooks.onConvertAgain(row, new File([row.file], offer.name));
      });
      row.advice.append(button);
    }
  }

  const pending = () => all.filter((r) => r.outcome === undefined).length;
  const count = (outcome) => all.filter((r) => r.outcome === outcome).length;

  const EMPTY = { refused: 'No file is refused.', warned: 'No song has warnings.',
    loses: 'No song loses anything.', all: '' };

  function update() {
    const waiting = pending();
    const parts = [plural(count('converted'), 'converted whole', 'converted whole'),
      plural(count('loses'), 'loses something', 'lose something'),
      plural(count('warned'), 'with warnings', 'with warnings'),
      plural(count('refused'), 'refused', 'refused')];
    if (waiting) parts.push(plural(waiting, 'still to convert', 'still to convert'));
    summary.textContent = parts.join(', ');
    section.hidden = all.length === 0;
    // Once the batch has ended: a .zip made sooner would hold only the songs done by then. A song
    // saved into a file the user picked is there already, and too large for the .zip.
    const songs = all.filter((r) => r.song).length;
    downloadAll.disabled = songs === 0 || waiting > 0 || zipping;
    downloadAll.textContent = songs > 0 ? 'Download all (' + plural(songs, 'song', 'songs') + ')' : 'Download all';
    zipNote.hidden = !(waiting > 0 && songs > 0);
    zipNote.textContent = 'Download all waits for the ' + plural(waiting, 'file', 'files') + ' still to convert.';
    const shown = filter === 'all' ? all.length : count(filter);
    filterEmpty.hidden = filter === 'all' || all.length === 0 || shown > 0;
    filterEmpty.textContent = EMPTY[filter];
    offerAgain();
  }

  // Ticking a box offers to convert again, with it, the listed songs converted without it that
  // lose what it keeps: "Keep ping-pong loops" those whose ping-pong loops became forward loops,
  // "Keep every sample" those whose notes play samples that the song left out.
  const OFFERS = [
    { box: unroll, button: again, choice: 'unrollPingpong', kinds: ['pingpong_loop'], what: 'with ping-pong loops' },
    { box: split, button: againSplit, choice: 'splitSamples', kinds: ['note_map', 'extra_samples'],
      what: 'with samples left out' },
  ];
  const offeredRows = (offer) => all.filter((r) => offer.box.checked && !r[offer.choice] && r.end &&
    r.end.lines && r.end.lines.some((l) => offer.kinds.includes(l.kind)));
  function offerAgain() {
    for (const offer of OFFERS) {
      const n = offeredRows(offer).length;
      offer.button.hidden = n === 0;
      offer.button.textContent = 'Convert ' + (n === 1 ? 'the song' : 'the ' + n + ' songs') + ' ' + offer.what + ' again';
    }
  }
  for (const offer of OFFERS) {
    offer.box.addEventListener('change', update);
    offer.button.addEventListener('click', () => {
      for (const r of offeredRows(offer)) hooks.onConvertAgain(r, r.file, { [offer.choice]: true });
    });
  }

  let zipping = false;
  let filter = 'all';
  let batch = 0;  // the files of the batch converting now, or of the last one

  // A name of a zip entry's path made safe to unzip anywhere: never empty, "." or "..", and
  // without "/" or "\" (folder separators, the second to unzip on Windows), ":" (a drive letter) or a
  // control character, so that no entry leaves the folder it is unzipped into.
  function safeName(name) {
    const safe = name.replace(/[\\/:\x00-\x1f\x7f]/g, '_');
    return safe === '' || safe === '.' || safe === '..' ? '_' : safe;
  }

  // The report of the batch beside the songs in the .zip.
  const REPORT_NAME = 'velmar-report.txt';

  // The zip's entry for each song: its folder as dropped, then its name ("mods/more/a.ntk"),
  // unique as a file system that ignores case compares them. The first song of each name keeps
  // it, and every later one takes the first "name (n)" that no song and no folder of the zip
  // takes; a song never takes a folder's name either, nor the report's.
  function entryNames(rows) {
    const key = (name) => name.toLowerCase();
    const paths = rows.map((r) => [...(r.folder || '').split('/').filter((p) => p !== '').map(safeName),
      safeName(r.song.name)].join('/'));
    const taken = new Set([key(REPORT_NAME)]);
    for (const path of paths) {
      const parts = path.split('/');
      for (let i = 1; i < parts.length; ++i) taken.add(key(parts.slice(0, i).join('/')));
    }
    const names = paths.map((path) => {
      if (taken.has(key(path))) return null;
      taken.add(key(path));
      return path;
    });
    return names.map((name, i) => {
      if (name !== null) return name;
      for (let n = 2; ; ++n) {
        const candidate = paths[i].replace(/(\.[^./]*)?$/, ` (${n})$1`);
        if (taken.has(key(candidate))) continue;
        taken.add(key(candidate));
        return candidate;
      }
    });
  }

  // The name of a row's module as it was dropped, in its folder ("mods/more/a.xm").
  const droppedName = (r) => (r.folder ? r.folder + '/' : '') + r.file.name;

  // velmar-report.txt of the .zip: the totals, then each file in the order of the list with its
  // outcome, and under a file refused or converted with warnings the message or the warnings and
  // the advice, under a song that loses something what it does not hold, all in the page's words.
  function reportText() {
    const text = ['Velmar: ' + plural(all.length, 'file', 'files') + ': ' + summary.textContent, ''];
    for (const r of all) {
      text.push(droppedName(r) + ': ' + (r.status ? r.status.textContent : r.outcome));
      const said = [...r.advice.querySelectorAll('.message, .warnings li, .advice')].map((e) => e.textContent);
      const lost = r.outcome !== 'refused' && r.end && r.end.lines
        ? r.end.lines.map((l) => (l.who ? l.who + ': ' : '') + l.text) : [];
      for (const line of [...said, ...lost]) text.push('    ' + line);
    }
    return text.join('\n') + '\n';
  }

  // Every song of the list in one .zip, stored as they are (a song is mostly sample data, which
  // hardly shrinks), read a piece at a time and handed out as Blob parts, so that songs larger
  // than the memory a page may take still go through. Each entry is marked as made on Unix
  // (fflate's `os` 3, with the permissions rw-r--r--): for an entry made on MS-DOS, Info-ZIP's
  // unzip takes a name of UTF-8 for the DOS code page and garbles it.
  async function zipAll() {
    const withSongs = all.filter((r) => r.song);
    const songs = withSongs.map((r) => r.song);
    if (songs.length === 0) return;
    const names = entryNames(withSongs);
    zipping = true;
    update();
    try {
      const parts = [];
      let failure = null;
      const zip = new fflate.Zip((error, chunk) => {
        if (error) failure = error;
        else parts.push(chunk);
      });
      for (const [i, song] of songs.entries()) {
        const entry = new fflate.ZipPassThrough(names[i]);
        entry.os = 3;
        entry.attrs = (0o100644 << 16) >>> 0;
        zip.add(entry);
        const reader = song.blob.stream().getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          entry.push(value);
        }
        entry.push(new Uint8Array(0), true);
      }
      const report = new fflate.ZipPassThrough(REPORT_NAME);
      report.os = 3;
      report.attrs = (0o100644 << 16) >>> 0;
      zip.add(report);
      report.push(new TextEncoder().encode(reportText()), true);
      zip.end();
      if (failure) throw failure;
      const blob = new Blob(parts, { type: 'application/zip' });
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = 'velmar-songs.zip';
      document.body.append(link);
      link.click();
      link.remove();
      // The download has its own reference to the Blob by now.
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      status.textContent = 'All ' + plural(songs.length, 'song', 'songs') + ' in velmar-songs.zip';
    } finally {
      zipping = false;
      update();
    }
  }

  downloadAll.addEventListener('click', () => {
    zipAll().catch((e) => notice('The songs could not be put into one .zip: ' + e));
  });
  clear.addEventListener('click', () => {
    hooks.onCancel(all.filter((r) => r.outcome === undefined));
    hooks.onRemove(all);
    for (const r of all) {
      if (r.url) URL.revokeObjectURL(r.url);
      r.li.remove();
      r.cleared = true;
    }
    all.length = 0;
    status.textContent = 'The list is empty';
    update();
    drop.focus();
  });
  for (const radio of document.querySelectorAll('input[name=show]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      filter = radio.value;
      section.dataset.show = filter;
      update();
    });
  }

  function notice(text) {
    noticeLine.textContent = text;
    noticeLine.hidden = false;
  }

  velmar.songList = {
    add(row) {
      if (pending() === 0) batch = 0;  // a new batch begins
      ++batch;
      all.push(row);
      update();
    },
    // A row converted again in the place of `old` (its own cancelled if it still waits).
    replace(old, row) {
      if (old.outcome === undefined) hooks.onCancel([old]);
      hooks.onRemove([old]);
      if (old.url) URL.revokeObjectURL(old.url);
      old.cleared = true;
      all[all.indexOf(old)] = row;
      update();
    },
    finished(row) {
      if (!all.includes(row)) return;
      const name = row.file.name;
      update();
      let line = row.outcome === 'refused'
        ? name + ' refused: ' + row.advice.querySelector('.message').textContent
        : name + ' ' + CONVERTED[row.outcome] +
          (row.warnings.length ? ', ' + plural(row.warnings.length, 'warning', 'warnings') : '');
      // The last file of a batch of several: the batch's totals too, said once.
      if (pending() === 0 && batch > 1) {
        if (!line.endsWith('.')) line += '.';
        line += ' All ' + plural(batch, 'file', 'files') + ' done: ' + summary.textContent;
      }
      if (pending() === 0) batch = 0;
      status.textContent = line;
    },
    advise: (row) => advise(row).catch(() => {}),
    // The advice for a refusal, for the tests of its figures.
    refusalAdvice,
    notice,
    set onCancel(f) {
      hooks.onCancel = f;
    },
    set onConvertAgain(f) {
      hooks.onConvertAgain = f;
    },
    // Rows that leave the list, finished or not (their players stop).
    set onRemove(f) {
      hooks.onRemove = f;
    },
  };
})(self.velmar ||= {});
