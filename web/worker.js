// Runs the conversions, one file after another, off the page's thread: the page stays
// responsive however large the module.
//
// Messages in: { id, file }. Messages out: { type: 'ready' } once the converter is loaded, and
// for each file's id:
//   { type: 'print', bytes }   console text as the program prints it (code page 437 bytes)
//   { type: 'report', items }  the conversion report, once the converter produces one
//   { type: 'done', status, name, blob, timing, memory }
//     status 0 with the NTK file as a Blob under its name, or 1 (the message has been
//     printed); timing in milliseconds (reading the File, copying into and out of the
//     converter's memory, building the Blob, and in all); memory: the converter's WebAssembly
//     memory in bytes.
importScripts('velmar.js');

let converter = null;  // a promise of the WebAssembly module, made on first use
const reader = new FileReaderSync();
const READ_AHEAD = 16 * 1024 * 1024;
let queue = Promise.resolve();

function loadConverter() {
  if (!converter) converter = createVelmar();
  return converter;
}

function convert(id, file) {
  return loadConverter().then((mod) => {
    const parts = [];
    let name = null;
    let complete = false;
    const timing = { read: 0, copyIn: 0, copyOut: 0, blob: 0, total: 0 };
    const start = performance.now();
    let ahead = { start: 0, bytes: new Uint8Array(0) };
    mod.velmarHost = {
      // The file is read forward in slices of 16 MiB, outside WebAssembly memory, and handed
      // over in the pieces the converter asks for: each FileReaderSync call has a large fixed
      // cost, and reading the converter's 2 MiB at a time took about twice as long.
      read(offset, target) {
        let t = performance.now();
        const n = target.length;
        if (offset < ahead.start || offset + n > ahead.start + ahead.bytes.length) {
          const end = Math.min(file.size, offset + Math.max(n, READ_AHEAD));
          ahead = { start: offset,
            bytes: new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, end))) };
          const now = performance.now();
          timing.read += now - t;
          t = now;
        }
        const from = offset - ahead.start;
        const bytes = ahead.bytes.subarray(from, from + n);
        target.set(bytes);
        timing.copyIn += performance.now() - t;
        return bytes.length;
      },
      create(nameBytes) {
        name = new TextDecoder().decode(nameBytes);
      },
      // A copy: the converter reuses its buffer as soon as this returns. (A Blob per part
      // instead, to spare the copy when the file's Blob is built, is slower in Chromium.)
      write(view) {
        const t = performance.now();
        parts.push(view.slice());
        timing.copyOut += performance.now() - t;
      },
      commit() {
        complete = true;
      },
      print(bytes) {
        postMessage({ id, type: 'print', bytes }, [bytes.buffer]);
      },
    };
    let status;
    try {
      status = mod.ccall('velmar_convert', 'number', ['string', 'number'], [file.name, file.size]);
    } catch (e) {
      // The converter itself failed (it should not): report it and start afresh next time.
      converter = null;
      const text = '\n\nThe converter stopped: ' + e + '\n\n';
      postMessage({ id, type: 'print', bytes: new TextEncoder().encode(text) });
      status = 1;
    }
    mod.velmarHost = null;
    let blob = null;
    if (status === 0 && complete) {
      const t = performance.now();
      blob = new Blob(parts, { type: 'application/octet-stream' });
      timing.blob = performance.now() - t;
    }
    timing.total = performance.now() - start;
    const memory = mod.HEAPU8.length;
    postMessage({ id, type: 'done', status, name: blob ? name : null, blob, timing, memory });
  }, (e) => {
    converter = null;
    const text = '\n\nThe converter could not be loaded: ' + e + '\n\n';
    postMessage({ id, type: 'print', bytes: new TextEncoder().encode(text) });
    postMessage({ id, type: 'done', status: 1, name: null, blob: null, timing: null, memory: 0 });
  });
}

// Ready before the first file arrives: compiling the converter is no part of a conversion.
loadConverter().then(() => postMessage({ type: 'ready' }), () => {});

onmessage = (event) => {
  const { id, file } = event.data;
  queue = queue.then(() => convert(id, file));
};
