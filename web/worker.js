// Runs the conversions, one file after another, off the page's thread: the page stays
// responsive however large the module.
//
// Messages in: { id, file }. Messages out, for that id:
//   { type: 'print', bytes }   console text as the program prints it (code page 437 bytes)
//   { type: 'report', items }  the conversion report, once the converter produces one
//   { type: 'done', status, name, blob, timing, memory }
//     status 0 with the NTK file as a Blob under its name, or 1 (the message has been
//     printed); timing in milliseconds; memory: the converter's WebAssembly memory in bytes.
importScripts('velmar.js');

let converter = null;  // a promise of the WebAssembly module, made on first use
const reader = new FileReaderSync();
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
    const timing = { read: 0, write: 0, blob: 0, total: 0 };
    const start = performance.now();
    mod.velmarHost = {
      // The file is read in the slices the converter asks for: it is never whole in memory.
      read(offset, n) {
        const t = performance.now();
        const bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, offset + n)));
        timing.read += performance.now() - t;
        return bytes;
      },
      create(nameBytes) {
        name = new TextDecoder().decode(nameBytes);
      },
      write(bytes) {
        const t = performance.now();
        parts.push(bytes);
        timing.write += performance.now() - t;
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

onmessage = (event) => {
  const { id, file } = event.data;
  queue = queue.then(() => convert(id, file));
};
