// SPDX-License-Identifier: MIT
// The page's file layer for the converter (velmar_web.cpp): the worker sets Module.velmarHost
// for each conversion, and these functions hand it views of the converter's buffers (valid only
// during the call: the memory may move when it grows).
// Nothing here may throw into the converter: every failure becomes a return value.
mergeInto(LibraryManager.library, {
  // The count read, or where the worker has instantiated the converter so that this import may
  // suspend it (loader.js), a promise of the count, which never rejects. The view stays valid
  // while the converter is suspended: its memory grows only while it runs.
  velmar_host_read: function (offset, buf, n) {
    try {
      const got = Module.velmarHost.read(offset, HEAPU8.subarray(buf, buf + n));
      return typeof got === 'number' ? got : got.catch(() => -1);
    } catch (e) {
      return -1;
    }
  },
  velmar_host_create: function (name, length) {
    try {
      Module.velmarHost.create(HEAPU8.slice(name, name + length));
      return 0;
    } catch (e) {
      return -1;
    }
  },
  // 0, or -1 when the page has no room, or (as the read may) a promise of one of them.
  velmar_host_write: function (data, n) {
    try {
      const waited = Module.velmarHost.write(HEAPU8.subarray(data, data + n));
      return waited instanceof Promise ? waited.then(() => 0, () => -1) : 0;
    } catch (e) {
      return -1;
    }
  },
  // The kept module's next bytes (copied by the worker before this returns): 0, or -1.
  velmar_host_kept: function (data, n) {
    try {
      Module.velmarHost.kept(HEAPU8.subarray(data, data + n));
      return 0;
    } catch (e) {
      return -1;
    }
  },
  velmar_host_commit: function () {
    try {
      Module.velmarHost.commit();
    } catch (e) {}
  },
  // One event: a JSON object in UTF-8 (see velmar_web.cpp).
  velmar_host_event: function (json, length) {
    try {
      Module.velmarHost.event(new TextDecoder().decode(HEAPU8.subarray(json, json + length)));
    } catch (e) {}
  },
});
