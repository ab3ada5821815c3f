// SPDX-License-Identifier: MIT
// The drop and the folder walk: the files chosen with the page's input or dropped anywhere on
// the window, and of each dropped folder (and the folders in it) the files whose names end in
// .xm, handed in their order to the page's take(files), and the folder each came from.
// velmar.drop: { listen(take), takeDropped(dataTransfer), folderOf(file) }.
'use strict';

(function (velmar) {
  const { songList, names } = velmar;
  let take = () => {};  // the page's, given by listen()
  const folders = new WeakMap();  // a file of a dropped folder -> its folder's path, "a/b"

  // The folder a file came from, as it was dropped ("mods/more"), or "" for a file dropped or
  // chosen alone.
  function folderOf(file) {
    if (folders.has(file)) return folders.get(file);
    const relative = file.webkitRelativePath || '';
    return relative.includes('/') ? relative.slice(0, relative.lastIndexOf('/')) : '';
  }

  // The input and the window's drag and drop, their files given to `taker`.
  function listen(taker) {
    take = taker;
    const input = document.getElementById('files');
    input.addEventListener('change', () => {
      take(input.files);
      input.value = '';
    });
  }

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
        const files = await modulesIn(item, item.name);
        // The command line's words for it (velmar: no .xm file in 'none'), in the page's voice:
        // none in the folder nor in the folders in it.
        if (files.length === 0) songList.notice("No .xm file in '" + item.name + "'.");
        take(files);
      }
    })().catch((e) => songList.notice('The dropped folder cannot be read: ' + e.message));
  }

  // The .xm files of a folder and of the folders in it, by name; `path` is the folder's, from
  // the folder dropped.
  async function modulesIn(folder, path) {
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
      if (entry.isDirectory) files.push(...await modulesIn(entry, path + '/' + entry.name));
      else if (names.hasModuleEnding(entry.name)) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        folders.set(file, path);
        files.push(file);
      }
    }
    return files;
  }

  velmar.drop = { listen, takeDropped, folderOf };
})(self.velmar ||= {});
