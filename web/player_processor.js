// SPDX-License-Identifier: MIT
// The player's AudioWorklet processor: libopenmpt (compiled to WebAssembly by chiptune3's build,
// put before this file by player_worklet.mjs as `libopenmpt`, the factory of its module) renders
// the module the page hands over, 128 frames a call, straight into the worklet's output.
//
// Messages from the page: { type: 'play', bytes, position, generation } plays an XM module
// (an ArrayBuffer) from `position` seconds on, in place of any other; { type: 'stop' }. To the
// page, each with the generation of the play it belongs to, so that the page can tell the
// last module's from the new one's: 'started' (its duration and order count, and the position
// it starts at), 'position' about 20 times a second (seconds, order), 'ended' at its end, and
// 'failed' when libopenmpt cannot load it.
'use strict';

const POSITION_EVERY_SECONDS = 0.05;
const FRAMES = 128;  // what an AudioWorklet renders at each call

let lib = null;
const ready = libopenmpt().then((m) => {
  lib = m;
});

class VelmarPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.module = 0;
    this.generation = 0;
    this.sinceReport = 0;
    this.port.onmessage = (event) => {
      const message = event.data;
      ready.then(() => this.take(message), () => this.port.postMessage({ type: 'failed',
        generation: message.generation, reason: 'libopenmpt did not load' }));
    };
  }

  take(message) {
    if (message.type === 'stop') {
      this.stop();
    } else if (message.type === 'play') {
      this.stop();
      this.generation = message.generation;
      const bytes = new Uint8Array(message.bytes);
      const data = lib._malloc(bytes.length);
      lib.HEAPU8.set(bytes, data);
      this.module = lib._openmpt_module_create_from_memory(data, bytes.length, 0, 0, 0);
      lib._free(data);
      if (this.module === 0) {
        this.port.postMessage({ type: 'failed', generation: this.generation, reason: 'libopenmpt cannot load it' });
        return;
      }
      this.left = lib._malloc(4 * FRAMES);
      this.right = lib._malloc(4 * FRAMES);
      lib._openmpt_module_set_repeat_count(this.module, 0);  // once through the order table
      if (message.position > 0) this.seek(message.position);
      this.port.postMessage({ type: 'started', generation: this.generation,
        duration: lib._openmpt_module_get_duration_seconds(this.module),
        orders: lib._openmpt_module_get_num_orders(this.module), ...this.position() });
      this.sinceReport = 0;
    }
  }

  // libopenmpt seeks to the start of a row, the first that starts at `seconds` or after: the
  // seek is asked earlier and earlier (by twice as much each time) until it lands on a row that
  // starts at or before them, and the rest of the way is rendered and dropped, so that the
  // music goes on where it was.
  seek(seconds) {
    let landed = seconds;
    for (let back = 0.02; ; back *= 2) {
      lib._openmpt_module_set_position_seconds(this.module, Math.max(0, landed));
      const at = lib._openmpt_module_get_position_seconds(this.module);
      if (at <= seconds || landed <= 0) break;
      landed = seconds - back;
    }
    let rest = Math.round((seconds - lib._openmpt_module_get_position_seconds(this.module)) * sampleRate);
    while (rest > 0) {
      const got = lib._openmpt_module_read_float_stereo(this.module, sampleRate, Math.min(FRAMES, rest),
        this.left, this.right);
      if (got === 0) break;
      rest -= got;
    }
  }

  position() {
    return { seconds: lib._openmpt_module_get_position_seconds(this.module),
      order: lib._openmpt_module_get_current_order(this.module) };
  }

  stop() {
    if (this.module === 0) return;
    lib._openmpt_module_destroy(this.module);
    lib._free(this.left);
    lib._free(this.right);
    this.module = 0;
  }

  process(inputs, outputs) {
    if (this.module === 0) return true;
    const [left, right] = outputs[0];
    const n = Math.min(FRAMES, left.length);
    const got = lib._openmpt_module_read_float_stereo(this.module, sampleRate, n, this.left, this.right);
    if (got === 0) {
      this.stop();
      this.port.postMessage({ type: 'ended', generation: this.generation });
      return true;
    }
    left.set(lib.HEAPF32.subarray(this.left / 4, this.left / 4 + got));
    right.set(lib.HEAPF32.subarray(this.right / 4, this.right / 4 + got));
    this.sinceReport += got;
    if (this.sinceReport >= POSITION_EVERY_SECONDS * sampleRate) {
      this.sinceReport = 0;
      this.port.postMessage({ type: 'position', generation: this.generation, ...this.position() });
    }
    return true;
  }
}

registerProcessor('velmar-player', VelmarPlayer);
