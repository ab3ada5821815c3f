// SPDX-License-Identifier: MIT
// Where a worker's script comes from: its file beside the page, or in the single-file page
// (velmar.html, see single_page.mjs) a blob: URL of its text, which that page holds inline.
// `query` follows the file's name only (a blob: URL takes none).
// velmar.inline: { scriptUrl }.
'use strict';

(function (velmar) {
  function scriptUrl(name, query = '') {
    const inline = self.velmarInline && self.velmarInline[name];
    return inline ? URL.createObjectURL(new Blob([inline], { type: 'text/javascript' })) : name + query;
  }

  velmar.inline = { scriptUrl };
})(self.velmar ||= {});
