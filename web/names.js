// SPDX-License-Identifier: MIT
// The page's rules on names and on what starts like a module, which are the program's
// (run/names.cpp, the module header's check): the page calls these alone, and a test holds them
// to the C++ on one table of cases (tests/page/name_rules.tsv). velmar.names: {
// hasModuleEnding, songName, asModuleName, XM_START_BYTES, startsLikeXm }.
'use strict';

(function (velmar) {
  // Whether a name ends like a module, ".xm" in any case of a to z (as has_module_ending).
  const hasModuleEnding = (name) => /\.[xX][mM]$/.test(name);

  // The song's name for a module's: its ".xm" ending replaced by ".ntk", or ".ntk" added to a
  // name without it (as check_names derives the song's name).
  const songName = (name) => (hasModuleEnding(name) ? name.slice(0, -3) : name) + '.ntk';

  // The page's offer for a file that starts like a module under another name: the name with its
  // last ending (or, without one, nothing) replaced by ".xm".
  const asModuleName = (name) => name.replace(/(\.[^./]*)?$/, '.xm');

  // How many bytes of a file's start tell whether it is an XM module, and whether they do: the
  // magic text of the module header, byte for byte.
  const XM_MAGIC = 'Extended Module: ';
  const XM_START_BYTES = XM_MAGIC.length;
  const startsLikeXm = (bytes) => bytes.length >= XM_START_BYTES &&
    [...XM_MAGIC].every((c, i) => bytes[i] === c.charCodeAt(0));

  velmar.names = { hasModuleEnding, songName, asModuleName, XM_START_BYTES, startsLikeXm };
})(self.velmar ||= {});
