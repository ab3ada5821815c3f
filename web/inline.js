// SPDX-License-Identifier: MIT
// Where a worker's script comes from: its file beside the page, or in the single-file page
// (velmar.html, see single_page.mjs) a blob: URL of its text, which that page holds inline.
// `query` follows the file's name only (a blob: URL takes none).
// velmar.inline: { scriptUrl, moduleUrl }.
'use strict';

(function (velmar) {
  function scriptUrl(name, query = '') {
    const inline = self.velmarInline && self.velmarInline[name];
    return inline ? URL.createObjectURL(new Blob([inline], { type: 'text/javascript' })) : name + query;
  }

  // An AudioWorklet's module: its file, or in the single-file page a data: URL of its text. A
  // worklet's module is fetched in CORS mode, which a blob: URL of a page opened from the disk
  // (its origin opaque, "null") does not pass in Chromium; a data: URL does.
  function moduleUrl(name) {
    const inline = self.velmarInline && self.velmarInline[name];
    if (!inline) return name;
    const bytes = new TextEncoder().encode(inline);
    let raw = '';
    for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return 'data:text/javascript;base64,' + btoa(raw);
  }

  velmar.inline = { scriptUrl, moduleUrl };
})(self.velmar ||= {});
