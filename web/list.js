// The list of songs as a whole: the summary line over it (converted, with warnings, refused),
// the filter that shows only the refused files, "Download all" (every song in one .zip, written
// by fflate), "Clear", the line that a screen reader announces as each conversion ends, and
// the advice that follows each of the program's messages.
'use strict';

const songList = (() => {
  const section = document.getElementById('list');
  const summary = document.getElementById('summary');
  const status = document.getElementById('status');
  const downloadAll = document.getElementById('download-all');
  const clear = document.getElementById('clear');
  const refusedOnly = document.getElementById('refused-only');
  const noticeLine = document.getElementById('notice');
  const all = [];  // every row in the list, in the order the files came

  // One plain sentence for each way a run can end in failure, on what to do about it. Keyed on
  // the end event's `fatal`, the values of velmar.h's velmar_fatal (fixed by the library's
  // interface), never on the message's words: the page holds no copy of the program's texts.
  const ADVICE = new Map([
    [7 /* TOO_MANY_TRACKS */, 'NTK holds at most 16 tracks; remove channels in your tracker'],
    [8 /* TOO_MANY_PATTERNS */, 'NTK holds at most 128 patterns; remove or merge patterns in your tracker'],
    [9 /* OGG_SAMPLE */, 'Save the module again in your tracker with its samples uncompressed'],
    [12 /* SOURCE_TRUNCATED */, 'The file is incomplete: download it again'],
    [6 /* NOT_XM */, 'This file is no XM module: save it as XM in your tracker'],
    [2 /* SOURCE_EXTENSION */, 'Only files whose names end in .xm are converted: rename it if it is an XM module'],
    [5 /* OPEN_SOURCE */, 'The browser could not open the file: choose it again'],
    [13 /* READ_SOURCE */, 'The file changed or went away after it was chosen: choose it again'],
    [10 /* OPEN_DESTINATION */, 'The browser has no room for the song: free some disk space, or convert it with the command line'],
    [11 /* WRITE_DESTINATION */, 'The browser has no room for the song: free some disk space, or convert it with the command line'],
    [14 /* OUT_OF_MEMORY */, 'The browser ran out of memory: close other tabs, or convert it with the command line'],
  ]);

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

  function update() {
    const done = all.filter((r) => r.outcome !== undefined);
    const converted = done.filter((r) => r.outcome === 'converted').length;
    const warned = done.filter((r) => r.outcome === 'warned').length;
    const refused = done.filter((r) => r.outcome === 'refused').length;
    const waiting = all.length - done.length;
    const parts = [plural(converted, 'converted', 'converted'), plural(warned, 'with warnings', 'with warnings'),
      plural(refused, 'refused', 'refused')];
    if (waiting) parts.push(plural(waiting, 'still to convert', 'still to convert'));
    summary.textContent = parts.join(', ');
    section.hidden = all.length === 0;
    // A song saved into a file the user picked is there already, and too large for the .zip.
    downloadAll.disabled = !all.some((r) => r.row.song) || zipping;
  }

  let zipping = false;

  // Every song of the list in one .zip, stored as they are (a song is mostly sample data, which
  // hardly shrinks), read a piece at a time and handed out as Blob parts, so that songs larger
  // than the memory a page may take still go through.
  async function zipAll() {
    const songs = all.filter((r) => r.row.song).map((r) => r.row.song);
    if (songs.length === 0) return;
    zipping = true;
    update();
    try {
      const parts = [];
      let failure = null;
      const zip = new fflate.Zip((error, chunk) => {
        if (error) failure = error;
        else parts.push(chunk);
      });
      const used = new Map();
      for (const song of songs) {
        // Two songs of one name (modules from two folders) would overwrite each other unzipped.
        const n = (used.get(song.name) || 0) + 1;
        used.set(song.name, n);
        const name = n === 1 ? song.name : song.name.replace(/(\.[^.]*)?$/, ` (${n})$1`);
        const entry = new fflate.ZipPassThrough(name);
        zip.add(entry);
        const reader = song.blob.stream().getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          entry.push(value);
        }
        entry.push(new Uint8Array(0), true);
      }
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
    for (const r of all) {
      if (r.row.url) URL.revokeObjectURL(r.row.url);
      r.row.li.remove();
      r.row.cleared = true;
    }
    all.length = 0;
    status.textContent = 'The list is empty';
    update();
  });
  refusedOnly.addEventListener('change', () => section.classList.toggle('refused-only', refusedOnly.checked));

  function notice(text) {
    noticeLine.textContent = text;
    noticeLine.hidden = false;
  }

  return {
    add(row) {
      all.push({ row, outcome: undefined });
      update();
    },
    finished(row) {
      const r = all.find((x) => x.row === row);
      if (!r) return;
      const converted = row.song || row.saved;
      r.outcome = converted ? (row.warnings ? 'warned' : 'converted') : 'refused';
      const name = row.file.name;
      status.textContent = converted
        ? name + ' converted' + (row.warnings ? ', ' + plural(row.warnings, 'warning', 'warnings') : '')
        : name + ' refused: ' + row.outcome.querySelector('.message').textContent;
      update();
    },
    advice: (fatal) => ADVICE.get(fatal),
    notice,
  };
})();
