// SPDX-License-Identifier: MIT
// Keeps the converted songs as files of the browser's origin private file system, written
// straight from the converter's memory through a sync access handle: no Blob to build, and the
// writes go to the disk without passing the browser's own process, which the File's reading
// keeps busy. The download link gets the file's File.
//
// Only where that is the faster way: in a normal profile the files are on the disk; in a private
// window Chromium keeps them in memory, behind the same process as Blobs, about five times
// slower than a Blob. A short probe at the start tells the two apart.
//
// Each page keeps its songs in a folder of its own, "velmar-" and a random name, under a Web Lock
// of the same name that it holds while it is open. The songs must outlive their conversion (the
// link is theirs) but not the page: a page that starts removes every such folder whose lock is
// free, i.e. whose page has gone, and never one of a page still open.
// velmar.songs: { openSongFolder, fileSink }.
'use strict';

(function (velmar) {
  const SONG_FOLDER_PREFIX = 'velmar-';
  const PROBE_BYTES = 1024 * 1024;
  const PROBE_WRITES = 4;
  const PROBE_ROUNDS = 3;

  // Takes the lock `name` and holds it until the worker ends; resolves once it is held, rejects
  // when locks cannot be had here.
  function holdLock(name) {
    return new Promise((held, refused) => {
      navigator.locks.request(name, () => {
        held();
        return new Promise(() => {});
      }).catch(refused);
    });
  }

  async function removeAbandonedFolders(root, own) {
    const names = [];
    for await (const [name, handle] of root.entries())
      if (handle.kind === 'directory' && name.startsWith(SONG_FOLDER_PREFIX) && name !== own)
        names.push(name);
    for (const name of names) {
      await navigator.locks.request(name, { ifAvailable: true }, async (lock) => {
        if (lock) await root.removeEntry(name, { recursive: true }).catch(() => {});
      });
    }
  }

  // Writing to the disk against building a Blob, the better of three rounds of 4 MiB each: a
  // single round now and then took the disk's first writes for its speed.
  async function diskIsFaster(folder) {
    const bytes = new Uint8Array(PROBE_BYTES).fill(0x5a);
    const handle = await folder.getFileHandle('probe', { create: true });
    const access = await handle.createSyncAccessHandle();
    let disk = Infinity;
    let blob = Infinity;
    for (let round = 0; round < PROBE_ROUNDS; ++round) {
      let t = performance.now();
      for (let i = 0; i < PROBE_WRITES; ++i) access.write(bytes, { at: (round * PROBE_WRITES + i) * PROBE_BYTES });
      disk = Math.min(disk, performance.now() - t);
      t = performance.now();
      for (let i = 0; i < PROBE_WRITES; ++i) new Blob([bytes]);
      blob = Math.min(blob, performance.now() - t);
    }
    access.close();
    await folder.removeEntry('probe');
    return disk < blob;
  }

  // The page's song folder, or null where the songs are better kept as Blobs (or must be: no
  // origin private file system, no sync access handles, no Web Locks). `choice`: 'opfs' or 'blob'
  // to decide without the probe.
  async function openSongFolder(choice) {
    if (choice === 'blob') return null;
    if (!navigator.storage || !navigator.storage.getDirectory || !navigator.locks ||
        typeof FileSystemSyncAccessHandle !== 'function') return null;
    try {
      const root = await navigator.storage.getDirectory();
      const name = SONG_FOLDER_PREFIX + crypto.randomUUID();
      await holdLock(name);
      const folder = await root.getDirectoryHandle(name, { create: true });
      await removeAbandonedFolders(root, name);
      if (choice !== 'opfs' && !await diskIsFaster(folder)) {
        await root.removeEntry(name, { recursive: true });
        return null;
      }
      return folder;
    } catch (e) {
      return null;  // no room, or storage turned off for this site: Blobs then
    }
  }

  // A song written into the folder, its finish() giving the song's file as `blob`, like the
  // worker's sinks of Blob parts. Should the disk refuse a write (its quota), what it holds so
  // far is read back and the song goes on in memory, in `fallback` (a sink of Blob parts).
  async function fileSink(folder, id, timing, fallback) {
    const name = id + '.ntk';
    const handle = await folder.getFileHandle(name, { create: true });
    const access = await handle.createSyncAccessHandle();
    access.truncate(0);
    let written = 0;
    let memory = null;
    const discard = () => {
      try {
        access.close();
      } catch (e) {}
      folder.removeEntry(name).catch(() => {});
    };
    const moveToMemory = () => {
      memory = fallback();
      const piece = new Uint8Array(Math.min(written, 8 * 1024 * 1024));
      for (let at = 0; at < written;) {
        const n = access.read(piece.subarray(0, Math.min(piece.length, written - at)), { at });
        if (n <= 0) throw new Error('the song file cannot be read back');
        memory.write(piece.subarray(0, n));
        at += n;
      }
      discard();
      timing.store += '+memory';
    };
    return {
      write(view) {
        if (!memory) {
          const t = performance.now();
          let n = 0;
          try {
            n = access.write(view, { at: written });
          } catch (e) {}
          timing.copyOut += performance.now() - t;
          if (n === view.length) {
            written += n;
            return;
          }
          moveToMemory();
        }
        memory.write(view);
      },
      async finish() {
        if (memory) return memory.finish();
        const t = performance.now();
        access.close();
        const file = await handle.getFile();
        timing.blob += performance.now() - t;
        return { blob: file, streamed: null };
      },
      abandon() {
        if (!memory) discard();
      },
    };
  }

  velmar.songs = { openSongFolder, fileSink };
})(self.velmar ||= {});
