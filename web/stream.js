// SPDX-License-Identifier: MIT
// The picked-file stream: a song that may be too large for a Blob, where the browser can write a
// file the user picks, goes into that file piece by piece as the worker makes it.
// velmar.stream: { offerFile, writePiece, closeFile }.
'use strict';

(function (velmar) {
  const { protocol, names } = velmar;
  const { STREAM } = protocol;
  const { element } = velmar.view;

  // The row waits for a click on its button (the picker needs one), then the worker converts it
  // and the song's pieces go into the file's stream in order as they come. Where the page is
  // cross-origin isolated, a shared counter of the pieces written holds the worker back while
  // too many are in flight (see protocol.js); elsewhere a message for each piece written does,
  // where the browser can suspend the converter, and in a browser that cannot the pieces queue
  // here until written. A run that fails aborts the stream, which throws away its swap file, and
  // removes the file if the picker made it empty for this song (a file that held something
  // before is left as it was).
  //
  // `page` is what the page lends: start(row, message), which hands the row's file to the worker
  // (false where there is none); refuse(row, reason); CANNOT, the reason without a worker.
  function offerFile(row, unrollPingpong, page) {
    row.advice.textContent = 'This song may be too large for the browser to hand over (past 0.5 GB): ';
    const button = element('button', 'save-to-file', 'Save to a file…');
    button.type = 'button';
    row.advice.append(button);
    button.addEventListener('click', async () => {
      let handle;
      try {
        handle = await window.showSaveFilePicker({ suggestedName: names.songName(row.file.name) });
      } catch (e) {
        return;  // no file picked: the button stays
      }
      button.disabled = true;
      let saving;
      let empty = false;
      try {
        empty = (await handle.getFile()).size === 0;
        saving = { id: row.id, handle, empty, writable: await handle.createWritable(),
          control: protocol.streamControl(), writing: Promise.resolve(), failed: false, queued: 0,
          mostQueued: 0, written: 0 };
      } catch (e) {
        await removeIfMade(handle, empty);
        page.refuse(row, 'The file cannot be written: ' + e.message);
        return;
      }
      if (!page.start(row, protocol.convert(row.id, row.file, unrollPingpong, row.cancel,
        { control: saving.control }, row.splitSamples))) {
        await saving.writable.abort().catch(() => {});
        await removeIfMade(handle, empty);
        page.refuse(row, page.CANNOT);
        return;
      }
      row.saving = saving;
      row.advice.textContent = '';
    });
  }

  // The picked file removed if the picker made it for this song (it was empty when picked): a
  // run that never wrote it leaves no empty file behind.
  async function removeIfMade(handle, empty) {
    if (empty && handle.remove) await handle.remove().catch(() => {});
  }

  // A piece of the song, written after the ones before it; `post` tells the worker without
  // shared memory.
  function writePiece(saving, bytes, post) {
    // How many pieces waited here at most, kept on the row (data-most-queued) for the tests.
    saving.mostQueued = Math.max(saving.mostQueued, ++saving.queued);
    const written = () => {
      saving.queued--;
      saving.written++;
      if (!saving.control) {
        // Without shared memory the worker hears it as a message (it may be waiting for it).
        post(protocol.written(saving.id, saving.written, saving.failed));
        return;
      }
      Atomics.add(saving.control, STREAM.WRITTEN, 1);
      Atomics.notify(saving.control, STREAM.WRITTEN);
    };
    saving.writing = saving.writing
      .then(() => (saving.failed ? null : saving.writable.write(bytes)))
      .catch(() => {
        saving.failed = true;
        if (saving.control) Atomics.store(saving.control, STREAM.FAILED, 1);  // the worker's next piece fails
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

  velmar.stream = { offerFile, writePiece, closeFile };
})(self.velmar ||= {});
