// SPDX-License-Identifier: MIT
// A byte ring in shared memory between two threads: one writes into it, the other reads from it,
// each waiting on the other with Atomics when the ring is empty or full. Used only where the page
// is cross-origin isolated (SharedArrayBuffer is there only then).
//
// The control words, in an Int32Array ahead of the bytes:
//   WRITTEN, TAKEN  bytes written and bytes taken so far, modulo 2^32 (their difference is what
//                   the ring holds, at most its capacity)
//   STATE           the writer's: OPEN, ENDED (no more bytes will come) or FAILED
//   CLOSED          1 once the reader wants no more bytes (it stopped early)
//   WRITER_SEQ      bumped by the writer after every change it makes; the reader waits on it
//   READER_SEQ      bumped by the reader after every change it makes; the writer waits on it
// A side loads the other's sequence number before looking at the ring and waits only while the
// number is unchanged, so no change made between its look and its wait is missed.
// velmar.ring: { RING, Ring }.
'use strict';

(function (velmar) {
  const RING = {
    WRITTEN: 0, TAKEN: 1, STATE: 2, CLOSED: 3, WRITER_SEQ: 4, READER_SEQ: 5,
    WORDS: 8,
    OPEN: 0, ENDED: 1, FAILED: 2,
  };

  class Ring {
    // The capacity is a power of two, so that a position modulo 2^32 still finds its byte.
    static create(capacity) {
      if (capacity & (capacity - 1)) throw new RangeError('ring capacity not a power of two');
      return new SharedArrayBuffer(RING.WORDS * 4 + capacity);
    }

    constructor(buffer) {
      this.control = new Int32Array(buffer, 0, RING.WORDS);
      this.bytes = new Uint8Array(buffer, RING.WORDS * 4);
      this.capacity = this.bytes.length;
    }

    held() {
      return (Atomics.load(this.control, RING.WRITTEN) - Atomics.load(this.control, RING.TAKEN)) >>> 0;
    }

    bump(which) {
      Atomics.add(this.control, which, 1);
      Atomics.notify(this.control, which);
    }

    // ---- the writer's side ----

    // Copies as much of `source` from `done` on as there is room for; 0 when the ring is full,
    // -1 when the reader has closed it.
    put(source, done) {
      if (Atomics.load(this.control, RING.CLOSED)) return -1;
      const n = Math.min(this.capacity - this.held(), source.length - done);
      if (n === 0) return 0;
      const at = Atomics.load(this.control, RING.WRITTEN) >>> 0;
      const to = at % this.capacity;
      const first = Math.min(n, this.capacity - to);
      this.bytes.set(source.subarray(done, done + first), to);
      if (first < n) this.bytes.set(source.subarray(done + first, done + n), 0);
      Atomics.store(this.control, RING.WRITTEN, (at + n) | 0);
      this.bump(RING.WRITER_SEQ);
      return n;
    }

    // Copies all of `source` in as room frees up; false when the reader has closed the ring.
    // In a worker's event loop, which must not block.
    async write(source) {
      for (let done = 0; done < source.length;) {
        const seq = Atomics.load(this.control, RING.READER_SEQ);
        const n = this.put(source, done);
        if (n < 0) return false;
        if (n === 0) {
          const wait = Atomics.waitAsync(this.control, RING.READER_SEQ, seq);
          if (wait.async) await wait.value;
        }
        done += n;
      }
      return true;
    }

    // The same, blocking in Atomics.wait while the ring is full.
    writeSync(source) {
      for (let done = 0; done < source.length;) {
        const seq = Atomics.load(this.control, RING.READER_SEQ);
        const n = this.put(source, done);
        if (n < 0) return false;
        if (n === 0) Atomics.wait(this.control, RING.READER_SEQ, seq);
        done += n;
      }
      return true;
    }

    finish(state) {
      Atomics.store(this.control, RING.STATE, state);
      this.bump(RING.WRITER_SEQ);
    }

    closed() {
      return Atomics.load(this.control, RING.CLOSED) !== 0;
    }

    // ---- the reader's side ----

    // Takes up to `want` of the bytes held into `target` at `done` (or passes over them when
    // there is no target); how many, or 0 when the ring is empty.
    get(target, done, want) {
      const n = Math.min(this.held(), want - done);
      if (n === 0) return 0;
      const at = Atomics.load(this.control, RING.TAKEN) >>> 0;
      if (target) {
        const from = at % this.capacity;
        const first = Math.min(n, this.capacity - from);
        target.set(this.bytes.subarray(from, from + first), done);
        if (first < n) target.set(this.bytes.subarray(0, n - first), done + first);
      }
      Atomics.store(this.control, RING.TAKEN, (at + n) | 0);
      this.bump(RING.READER_SEQ);
      return n;
    }

    // What is left to do once the ring is empty: 'end', 'fail', or 'wait' while the writer is
    // still open.
    drained() {
      const state = Atomics.load(this.control, RING.STATE);
      return state === RING.FAILED ? 'fail' : state === RING.ENDED ? 'end' : 'wait';
    }

    // Fills `target` (or, when it is a number, passes over that many bytes), blocking in
    // Atomics.wait while the ring is empty; returns how many bytes it took, fewer only at the end
    // of the writer's bytes, or -1 when the writer failed.
    take(target) {
      const want = typeof target === 'number' ? target : target.length;
      const into = typeof target === 'number' ? null : target;
      let done = 0;
      while (done < want) {
        const seq = Atomics.load(this.control, RING.WRITER_SEQ);
        const n = this.get(into, done, want);
        if (n === 0) {
          const next = this.drained();
          if (next === 'fail') return -1;
          if (next === 'end' && this.held() === 0) break;
          if (next === 'wait') Atomics.wait(this.control, RING.WRITER_SEQ, seq);
        }
        done += n;
      }
      return done;
    }

    // The same in a worker's event loop, which must not block.
    async takeAsync(target) {
      let done = 0;
      while (done < target.length) {
        const seq = Atomics.load(this.control, RING.WRITER_SEQ);
        const n = this.get(target, done, target.length);
        if (n === 0) {
          const next = this.drained();
          if (next === 'fail') return -1;
          if (next === 'end' && this.held() === 0) break;
          if (next === 'wait') {
            const wait = Atomics.waitAsync(this.control, RING.WRITER_SEQ, seq);
            if (wait.async) await wait.value;
          }
        }
        done += n;
      }
      return done;
    }

    close() {
      Atomics.store(this.control, RING.CLOSED, 1);
      this.bump(RING.READER_SEQ);
    }
  }

  velmar.ring = { RING, Ring };
})(self.velmar ||= {});
