// SPDX-License-Identifier: MIT
// Draws the app's icons for the manifest, icon-192.png and icon-512.png: a white note on the
// page's blue, written as PNG with node's zlib (no image tool needed at build time).
//
//   node icons.mjs DIR
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node icons.mjs DIR');
  process.exit(2);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
};

// Whether the point (x, y), in units of the icon's side, is on the note: a head and a stem.
const onNote = (x, y) => {
  const hx = (x - 0.42) / 0.15, hy = (y - 0.68) / 0.11;
  const head = hx * hx + hy * hy <= 1;
  const stem = x >= 0.53 && x <= 0.58 && y >= 0.22 && y <= 0.68;
  const flag = x >= 0.53 && x <= 0.72 && y >= 0.22 && y <= 0.3 - (x - 0.53) * 0.2;
  return head || stem || flag;
};

function png(size) {
  const raw = Buffer.alloc(size * (1 + size * 3));
  for (let y = 0; y < size; ++y) {
    const row = y * (1 + size * 3);
    for (let x = 0; x < size; ++x) {
      const [r, g, b] = onNote((x + 0.5) / size, (y + 0.5) / size) ? [255, 255, 255] : [0x2f, 0x5f, 0xd0];
      raw[row + 1 + x * 3] = r;
      raw[row + 2 + x * 3] = g;
      raw[row + 3 + x * 3] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;  // bits per channel
  header[9] = 2;  // RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

for (const size of [192, 512]) fs.writeFileSync(path.join(dir, `icon-${size}.png`), png(size));
