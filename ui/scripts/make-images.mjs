// Draws the application's pictures (icon, logo, default cover) as PNG files into src/assets.
// Run once when the design changes: node scripts/make-images.mjs
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(width, height, channels, pixel) {
  const raw = Buffer.alloc((width * channels + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * channels + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const px = pixel(x, y);
      for (let c = 0; c < channels; c++) raw[y * (width * channels + 1) + 1 + x * channels + c] = px[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
// A dark rounded square with a red "record" dot; alpha outside the corners.
function badge(size) {
  const r = size * 0.18,
    dot = size * 0.22,
    c = size / 2;
  return png(size, size, 4, (x, y) => {
    const dx = Math.max(r - x, x - (size - 1 - r), 0),
      dy = Math.max(r - y, y - (size - 1 - r), 0);
    if (dx * dx + dy * dy > r * r) return [0, 0, 0, 0];
    const d = Math.hypot(x - c, y - c);
    if (d < dot) return [226, 55, 68, 255];
    if (d < dot * 1.6 && d > dot * 1.35) return [236, 236, 240, 255];
    return [28, 30, 38, 255];
  });
}
writeFileSync('src/assets/icon.png', badge(512));
writeFileSync('src/assets/logo.png', badge(256));
writeFileSync(
  'src/assets/cover-default.png',
  png(960, 240, 3, (x) => {
    const t = x / 959;
    return [Math.round(28 + 20 * t), Math.round(30 + 10 * t), Math.round(38 + 30 * t)];
  }),
);
