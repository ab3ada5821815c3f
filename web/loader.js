// SPDX-License-Identifier: MIT
// The converter's loader, in the converter's worker: the WebAssembly module of velmar.js made
// once, on first use, and velmar_convert made callable with a promise of its status.
// velmar.loader: { suspending, load(), forget() }.
'use strict';

(function (velmar) {
  const params = new URLSearchParams(self.location.search);

  // Where the browser can suspend WebAssembly and resume it when a promise settles (JavaScript
  // Promise Integration), the converter's reads of the File and its writes into a picked file
  // may wait for the browser's asynchronous work: the converter is instantiated with those two
  // imports marked as ones that may suspend, and called through a function that returns a
  // promise of its status. The query "?reader=sync" takes the browser for one without it.
  const suspending = typeof WebAssembly.Suspending === 'function' &&
    typeof WebAssembly.promising === 'function' && params.get('reader') !== 'sync';

  let converter = null;  // a promise of the WebAssembly module, made on first use

  // The WebAssembly binary is fetched beside velmar.js, or in the single-file page taken from
  // the base64 text it holds.
  function load() {
    if (!converter) {
      const options = {};
      if (self.velmarWasmBase64) {
        const raw = atob(self.velmarWasmBase64);
        options.wasmBinary = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; ++i) options.wasmBinary[i] = raw.charCodeAt(i);
      }
      let instance = null;
      let rejectInstantiation = null;
      const instantiation = new Promise((resolve, reject) => {
        rejectInstantiation = reject;
      });
      if (suspending) {
        // In place of emscripten's loader, with the read and write imports marked before the
        // instance is made. Every failure, thrown here (a velmar.js of another build, its
        // imports named otherwise) or by the instantiation, ends the converter's promise:
        // emscripten's own would only log it and wait for ever.
        options.instantiateWasm = (imports, receive) => {
          try {
            for (const name of ['velmar_host_read', 'velmar_host_write'])
              imports.env[name] = new WebAssembly.Suspending(imports.env[name]);
            const url = 'velmar.wasm';
            const binary = () => fetch(url, { credentials: 'same-origin' }).then((response) => {
              if (!response.ok) throw new Error(`${url}: ${response.status}`);
              return response.arrayBuffer();
            });
            const made = options.wasmBinary ? WebAssembly.instantiate(options.wasmBinary, imports)
              // A server that does not send it as application/wasm: compiled from its bytes.
              : WebAssembly.instantiateStreaming(fetch(url, { credentials: 'same-origin' }), imports)
                .catch(() => binary().then((bytes) => WebAssembly.instantiate(bytes, imports)));
            made.then((result) => {
              instance = result.instance;
              receive(result.instance, result.module);
            }).catch(rejectInstantiation);
          } catch (e) {
            rejectInstantiation(e);
          }
          return {};
        };
      }
      converter = Promise.race([createVelmar(options), instantiation]).then((mod) => {
        mod.convert = instance
          ? suspendableConvert(mod, WebAssembly.promising(instance.exports.velmar_convert))
          : async (name, size, flags, kept) => mod.ccall('velmar_convert', 'number',
            ['string', 'number', 'number', 'number'], [name, size, flags, kept ? 1 : 0]);
        return mod;
      });
    }
    return converter;
  }

  // velmar_convert through JSPI. Its name argument lives in the converter's heap rather than on
  // its stack as ccall would put it: ccall gives its stack space back when the call returns, and
  // a suspended call returns its promise long before it ends.
  function suspendableConvert(mod, convert) {
    return async (name, size, flags, kept) => {
      const bytes = new TextEncoder().encode(name);
      const at = mod._malloc(bytes.length + 1);
      mod.HEAPU8.set(bytes, at);
      mod.HEAPU8[at + bytes.length] = 0;
      try {
        return await convert(at, size, flags, kept ? 1 : 0);
      } finally {
        mod._free(at);
      }
    };
  }

  // A converter that failed is made afresh at the next use.
  const forget = () => {
    converter = null;
  };

  velmar.loader = { suspending, load, forget };
})(self.velmar ||= {});
