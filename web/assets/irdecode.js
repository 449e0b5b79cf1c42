// Reading IR codes: Pronto text to durations, and durations to the protocol,
// device, subdevice and function of the common code families. Pure: no DOM,
// no network; the page and the tests import the same file.
//
// Durations are in microseconds, alternating mark (carrier on) and space,
// starting with a mark. A duration matches a protocol's nominal value when it
// lies within TOLERANCE of it: receivers stretch marks and shorten spaces by
// up to about a fifth, and the families' symbols differ by far more.

export const TOLERANCE = 0.25;

// Pronto's time base: a carrier word w gives a period of w * 0.241246 µs.
const PRONTO_CLOCK_US = 0.241246;

// The durations of a learned Pronto code ("0000 <carrier> <once> <repeat> ...").
// Gives { carrierHz, once: [µs...], repeat: [µs...] }, or null for text that
// is not such a code.
export function prontoDurations(text) {
  const words = String(text).trim().split(/\s+/);
  if (words.length < 4 || !words.every((w) => /^[0-9a-fA-F]{4}$/.test(w))) return null;
  const n = words.map((w) => parseInt(w, 16));
  const [kind, carrier, once, repeat] = n;
  if (kind !== 0 || carrier === 0) return null;
  if (n.length < 4 + 2 * (once + repeat)) return null;
  const period = carrier * PRONTO_CLOCK_US;
  const us = n.slice(4, 4 + 2 * (once + repeat)).map((v) => v * period);
  return {
    carrierHz: Math.round(1e6 / period),
    once: us.slice(0, 2 * once),
    repeat: us.slice(2 * once),
  };
}

const near = (d, nominal) => d !== undefined && Math.abs(d - nominal) <= nominal * TOLERANCE;

// A space that ends a frame: past the last symbol, or longer than any symbol.
const GAP_US = 4000;
const ends = (d, at) => at >= d.length || d[at] >= GAP_US;
const FRAME_GAP_US = 8000;

// Pulse-distance bits (NEC, Samsung, JVC, Kaseikyo): a mark of `mark`, then a
// space of `zero` or `one`; least significant bit first. Gives the bits as an
// array of 0/1 and the index after them, or null.
function distanceBits(d, at, count, mark, zero, one) {
  const bits = [];
  for (let i = 0; i < count; i++, at += 2) {
    if (!near(d[at], mark)) return null;
    if (near(d[at + 1], zero)) bits.push(0);
    else if (near(d[at + 1], one)) bits.push(1);
    else return null;
  }
  return { bits, at };
}

// Bits (LSB first) from start, count of them, as a number.
function field(bits, start, count) {
  let v = 0;
  for (let i = count - 1; i >= 0; i--) v = v * 2 + bits[start + i];
  return v;
}

function bytes(bits) {
  const out = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) out.push(field(bits, i, 8));
  return out;
}

const result = (protocol, device, subdevice, fn) =>
  ({ protocol, device, subdevice, function: fn });

function nec(d) {
  if (!near(d[0], 9000)) return null;
  // The repeat frame: leader, a short space, one mark.
  if (near(d[1], 2250) && near(d[2], 560) && ends(d, 3)) return result('NEC repeat', -1, -1, -1);
  if (!near(d[1], 4500)) return null;
  const r = distanceBits(d, 2, 32, 560, 560, 1690);
  if (!r || !near(d[r.at], 560) || !ends(d, r.at + 1)) return null;
  const [dev, sub, fn, nfn] = bytes(r.bits);
  if ((fn ^ nfn) !== 0xff) return null;
  if ((dev ^ sub) === 0xff) return result('NEC', dev, -1, fn);
  return result('NEC extended', dev, sub, fn);
}

function samsung32(d) {
  if (!near(d[0], 4500) || !near(d[1], 4500)) return null;
  const r = distanceBits(d, 2, 32, 560, 560, 1690);
  if (!r || !near(d[r.at], 560) || !ends(d, r.at + 1)) return null;
  const [dev, sub, fn, nfn] = bytes(r.bits);
  if ((fn ^ nfn) !== 0xff) return null;
  return result('Samsung32', dev, sub, fn);
}

function jvc(d) {
  // The first frame has a leader; the repeats that follow do not.
  const at = near(d[0], 8400) && near(d[1], 4200) ? 2 : 0;
  const r = distanceBits(d, at, 16, 526, 526, 1578);
  if (!r || !near(d[r.at], 526) || !ends(d, r.at + 1)) return null;
  return result('JVC', field(r.bits, 0, 8), -1, field(r.bits, 8, 8));
}

function kaseikyo(d) {
  if (!near(d[0], 3456) || !near(d[1], 1728)) return null;
  const r = distanceBits(d, 2, 48, 432, 432, 1296);
  if (!r || !near(d[r.at], 432) || !ends(d, r.at + 1)) return null;
  const b = bytes(r.bits);
  // Vendor 0x2002 is Panasonic: device, subdevice, function and their XOR.
  if (b[0] === 0x02 && b[1] === 0x20) {
    if ((b[2] ^ b[3] ^ b[4]) !== b[5]) return null;
    return result('Panasonic', b[2], b[3], b[4]);
  }
  // Other vendors: the vendor's parity nibble, then genre and data; the last
  // byte is the XOR of the three before it.
  const vendor = b[0] | (b[1] << 8);
  const parity = (vendor ^ (vendor >> 4) ^ (vendor >> 8) ^ (vendor >> 12)) & 0xf;
  if ((b[2] & 0xf) !== parity || (b[2] ^ b[3] ^ b[4]) !== b[5]) return null;
  return { ...result('Kaseikyo', b[2] >> 4, b[3], b[4]), vendor };
}

function sony(d) {
  if (!near(d[0], 2400) || !near(d[1], 600)) return null;
  const bits = [];
  for (let at = 2; at < d.length; at += 2) {
    if (near(d[at], 600)) bits.push(0);
    else if (near(d[at], 1200)) bits.push(1);
    else return null;
    if (ends(d, at + 1)) break;
    if (!near(d[at + 1], 600)) return null;
  }
  const fn = field(bits, 0, 7);
  if (bits.length === 12) return result('Sony12', field(bits, 7, 5), -1, fn);
  if (bits.length === 15) return result('Sony15', field(bits, 7, 8), -1, fn);
  if (bits.length === 20) return result('Sony20', field(bits, 7, 5), field(bits, 12, 8), fn);
  return null;
}

// Half-bit levels of a bi-phase signal with half-bit time t: each duration
// is 1 to maxRun half-bits of one level; 1 is a mark, 0 a space. The last
// space (the gap after the frame) counts as one half-bit of space.
function halfBits(d, from, t, maxRun, startLevel) {
  const levels = [];
  let level = startLevel;
  for (let i = from; i < d.length; i++, level ^= 1) {
    if (level === 0 && (i === d.length - 1 || d[i] >= GAP_US)) {
      levels.push(0);
      return levels;
    }
    const run = Math.round(d[i] / t);
    if (run < 1 || run > maxRun || !near(d[i], run * t)) return null;
    for (let k = 0; k < run; k++) levels.push(level);
  }
  return levels;
}

function rc5(d) {
  const t = 889;
  // The first start bit is a 1 (space, then mark): its space is not seen.
  const h = halfBits(d, 0, t, 2, 1);
  if (!h) return null;
  h.unshift(0);
  // A frame that ends on a mark leaves the gap's half-bit over.
  if (h.length === 29) h.pop();
  if (h.length !== 28) return null;
  const bits = [];
  for (let i = 0; i < 28; i += 2) {
    if (h[i] === h[i + 1]) return null;
    bits.push(h[i + 1]);  // a 1 ends on a mark
  }
  const msb = (from, count) => bits.slice(from, from + count).reduce((v, b) => v * 2 + b, 0);
  // The second start bit, inverted, is the seventh bit of the function (RC5X).
  const fn = msb(8, 6) | (bits[1] ? 0 : 64);
  return result('RC5', msb(3, 5), -1, fn);
}

function rc6(d) {
  const t = 444;
  if (!near(d[0], 6 * t) || !near(d[1], 2 * t)) return null;
  const h = halfBits(d, 2, t, 3, 1);
  if (!h) return null;
  // Start bit (1), three mode bits, the toggle bit at double width, then 16
  // bits; a 1 is mark then space.
  const bits = [];
  let i = 0;
  const take = (width) => {
    const a = h.slice(i, i + width);
    const b = h.slice(i + width, i + 2 * width);
    i += 2 * width;
    if (a.length < width || b.length < width) return -1;
    if (a.some((x) => x !== a[0]) || b.some((x) => x !== b[0]) || a[0] === b[0]) return -1;
    return a[0];
  };
  if (take(1) !== 1) return null;
  for (let k = 0; k < 3; k++) bits.push(take(1));
  const toggle = take(2);
  for (let k = 0; k < 16; k++) bits.push(take(1));
  if (toggle < 0 || bits.some((b) => b < 0)) return null;
  if (bits[0] || bits[1] || bits[2]) return null;  // mode 0 only
  // What is left is the space before the gap.
  if (h.slice(i).some((x) => x !== 0)) return null;
  const msb = (from, count) => bits.slice(from, from + count).reduce((v, b) => v * 2 + b, 0);
  return result('RC6', msb(3, 8), -1, msb(11, 8));
}

const DECODERS = [nec, samsung32, kaseikyo, sony, jvc, rc6, rc5];

// The protocol of one frame (or of the frames of one code, read from the
// first): { protocol, device, subdevice, function }, -1 for a part the
// protocol does not have; { protocol: 'unknown' } when no family fits.
export function decode(durations) {
  const d = Array.from(durations || [], Number);
  if (d.length < 2 || d.some((x) => !(x > 0))) return { protocol: 'unknown' };
  for (const dec of DECODERS) {
    const r = dec(d);
    if (r) return r;
  }
  // A code whose first frame is followed by more: decode the first frame.
  // Leaders have spaces of up to 4.5 ms; frames are further apart.
  const gap = d.findIndex((x, k) => k % 2 === 1 && k > 1 && x >= FRAME_GAP_US && k < d.length - 1);
  if (gap > 0) return decode(d.slice(0, gap + 1));
  return { protocol: 'unknown' };
}

// The same for a Pronto text: its once part, else its repeat part.
export function decodePronto(text) {
  const p = prontoDurations(text);
  if (!p) return { protocol: 'unknown' };
  return decode(p.once.length ? p.once : p.repeat);
}
