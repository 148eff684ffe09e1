// Draws the application icons into public/ (run by hand when the mark changes:
// `node tools/make-icons.mjs`). A rounded square with the ribbon across it.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(size, pixel) {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel((x + 0.5) / size, (y + 0.5) / size);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const smooth = (e0, e1, x) => { const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0))); return t * t * (3 - 2 * t); };
function mark(background) {
  return (u, v) => {
    const r = 0.22, dx = Math.max(Math.abs(u - 0.5) - (0.5 - r), 0), dy = Math.max(Math.abs(v - 0.5) - (0.5 - r), 0);
    const inside = 1 - smooth(r - 0.01, r + 0.01, Math.hypot(dx, dy));
    if (inside <= 0) return [0, 0, 0, 0];
    const yc = 0.52 + 0.2 * Math.sin((1.9 * u + 0.3) * Math.PI) * 0.8;
    const hw = 0.11 + 0.04 * Math.sin((3.7 * u + 0.7) * Math.PI);
    const body = 1 - smooth(hw - 0.015, hw + 0.015, Math.abs(1 - v - yc));
    let colour = mix([127, 216, 208], [201, 184, 240], smooth(0.05, 0.55, u));
    colour = mix(colour, [245, 165, 36], smooth(0.5, 1, u));
    const c = mix(background, colour, body);
    return [Math.round(c[0]), Math.round(c[1]), Math.round(c[2]), Math.round(255 * inside)];
  };
}
const dir = new URL('../public/', import.meta.url);
const light = mark([27, 21, 71]);
const dark = mark([236, 234, 247]);
writeFileSync(new URL('favicon-light.png', dir), png(64, light));
writeFileSync(new URL('favicon-dark.png', dir), png(64, dark));
writeFileSync(new URL('favicon.png', dir), png(64, light));
writeFileSync(new URL('icon-192.png', dir), png(192, light));
writeFileSync(new URL('icon-512.png', dir), png(512, light));
