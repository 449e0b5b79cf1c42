// The console's IR decoder against frames built from each family's published
// timings (in µs), and at the edges of its tolerance. Plain node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { decode, decodePronto, prontoDurations, TOLERANCE } =
  await import(pathToFileURL(path.join(HERE, '..', 'assets', 'irdecode.js')).href);

// ---- Frames from the published timings ------------------------------------------

const lsb = (value, count) => Array.from({ length: count }, (_, i) => (value >> i) & 1);
const msb = (value, count) => lsb(value, count).reverse();

// Pulse distance: leader, bits as mark + one of two spaces, stop mark, gap.
function distance(leader, bits, mark, zero, one, gap) {
  const d = [...leader];
  for (const b of bits) d.push(mark, b ? one : zero);
  d.push(mark, gap);
  return d;
}

const necBits = (bytes) => bytes.flatMap((b) => lsb(b, 8));
const nec = (dev, sub, fn) =>
  distance([9000, 4500], necBits([dev, sub, fn, fn ^ 0xff]), 560, 560, 1690, 40000);
const samsung = (dev, sub, fn) =>
  distance([4500, 4500], necBits([dev, sub, fn, fn ^ 0xff]), 560, 560, 1690, 46000);
const jvc = (dev, fn, leader = true) =>
  distance(leader ? [8400, 4200] : [], [...lsb(dev, 8), ...lsb(fn, 8)], 526, 526, 1578, 22000);
const kaseikyo = (bytes) => distance([3456, 1728], necBits(bytes), 432, 432, 1296, 74000);
const panasonic = (dev, sub, fn) => kaseikyo([0x02, 0x20, dev, sub, fn, dev ^ sub ^ fn]);

function sony(bits) {
  const d = [2400, 600];
  for (const b of bits) d.push(b ? 1200 : 600, 600);
  d[d.length - 1] = 25000;
  return d;
}

// Bi-phase: half-bit levels to durations; a leading space is not seen, and
// the last space runs into the gap.
function biphase(levels, t, leader = []) {
  const d = [...leader];
  let i = levels.indexOf(1);
  while (i < levels.length) {
    let j = i;
    while (j < levels.length && levels[j] === levels[i]) j++;
    d.push((j - i) * t);
    i = j;
  }
  if (levels[levels.length - 1] === 1) d.push(0);
  d[d.length - 1] += 90000;
  return d;
}

function rc5(dev, fn, toggle = 0) {
  const bits = [1, (fn & 64) ? 0 : 1, toggle, ...msb(dev, 5), ...msb(fn & 63, 6)];
  return biphase(bits.flatMap((b) => (b ? [0, 1] : [1, 0])), 889);
}

function rc6(dev, fn, toggle = 0, mode = 0) {
  const t = 444;
  const one = (b) => (b ? [1, 0] : [0, 1]);
  const levels = [...one(1), ...msb(mode, 3).flatMap(one),
    ...(toggle ? [1, 1, 0, 0] : [0, 0, 1, 1]), ...[...msb(dev, 8), ...msb(fn, 8)].flatMap(one)];
  const d = biphase(levels, t, [6 * t, 2 * t]);
  // The leader's space and a leading space of the start bit are one.
  return d;
}

const NEC_CASES = [
  ['NEC', nec(0x04, 0xfb, 0x08), { protocol: 'NEC', device: 4, subdevice: -1, function: 8 }],
  ['NEC extended', nec(0x86, 0x05, 0x0f),
    { protocol: 'NEC extended', device: 0x86, subdevice: 5, function: 15 }],
  ['NEC repeat', [9000, 2250, 560, 96000],
    { protocol: 'NEC repeat', device: -1, subdevice: -1, function: -1 }],
];

const CASES = [
  ...NEC_CASES,
  ['Samsung32', samsung(7, 7, 2), { protocol: 'Samsung32', device: 7, subdevice: 7, function: 2 }],
  ['JVC', jvc(3, 0x17), { protocol: 'JVC', device: 3, subdevice: -1, function: 0x17 }],
  ['JVC repeat without leader', jvc(3, 0x17, false),
    { protocol: 'JVC', device: 3, subdevice: -1, function: 0x17 }],
  ['Panasonic', panasonic(0x80, 0x00, 0x3d),
    { protocol: 'Panasonic', device: 0x80, subdevice: 0, function: 0x3d }],
  // Another vendor (0x5431: parity nibble 5^4^3^1 = 3), device nibble 9.
  ['Kaseikyo', kaseikyo([0x31, 0x54, 0x93, 0x11, 0x40, 0x93 ^ 0x11 ^ 0x40]),
    { protocol: 'Kaseikyo', device: 9, subdevice: 0x11, function: 0x40, vendor: 0x5431 }],
  ['Sony 12', sony([...lsb(21, 7), ...lsb(1, 5)]),
    { protocol: 'Sony12', device: 1, subdevice: -1, function: 21 }],
  ['Sony 15', sony([...lsb(0x2a, 7), ...lsb(0x97, 8)]),
    { protocol: 'Sony15', device: 0x97, subdevice: -1, function: 0x2a }],
  ['Sony 20', sony([...lsb(0x39, 7), ...lsb(26, 5), ...lsb(0xa5, 8)]),
    { protocol: 'Sony20', device: 26, subdevice: 0xa5, function: 0x39 }],
  ['RC5 ending on a space', rc5(0, 12), { protocol: 'RC5', device: 0, subdevice: -1, function: 12 }],
  ['RC5 ending on a mark, toggled', rc5(5, 0x35, 1),
    { protocol: 'RC5', device: 5, subdevice: -1, function: 0x35 }],
  ['RC5X (seventh function bit)', rc5(0x1f, 0x41),
    { protocol: 'RC5', device: 0x1f, subdevice: -1, function: 0x41 }],
  ['RC6 mode 0', rc6(0x00, 0x0c), { protocol: 'RC6', device: 0, subdevice: -1, function: 12 }],
  ['RC6 mode 0, toggled', rc6(0x27, 0xa1, 1),
    { protocol: 'RC6', device: 0x27, subdevice: -1, function: 0xa1 }],
];

test('frames of every family decode to their device and function', () => {
  for (const [what, durations, want] of CASES) {
    assert.deepEqual(decode(durations), want, what);
  }
});

test('frames that break a family rule are unknown', () => {
  const bad = nec(0x04, 0xfb, 0x08);
  bad[2 + 2 * 24 + 1] = bad[2 + 2 * 24 + 1] === 560 ? 1690 : 560;  // function check broken
  const cases = [
    ['NEC with a broken function check', bad],
    ['NEC without its stop mark', nec(1, 0xfe, 2).slice(0, -2).concat([40000])],
    ['Sony with 13 bits', sony(lsb(0x155, 13))],
    ['RC6 mode 6', rc6(1, 2, 0, 6)],
    ['Panasonic with a wrong checksum', kaseikyo([0x02, 0x20, 1, 2, 3, 4])],
    ['Kaseikyo with a wrong vendor parity', kaseikyo([0x31, 0x54, 0x92, 0x11, 0x40, 0x92 ^ 0x11 ^ 0x40])],
    ['nothing', []],
    ['a single mark', [560]],
    ['noise', [300, 7000, 1200, 150, 80, 2500, 900, 30000]],
    ['zero and negative durations', [9000, 0, 560, -1]],
  ];
  for (const [what, durations] of cases) {
    assert.equal(decode(durations).protocol, 'unknown', what);
  }
});

test('a duration inside the tolerance decodes, one just outside does not', () => {
  // Each edge: a frame, the index of one duration in it, its nominal value.
  const necFrame = nec(0x04, 0xfb, 0x08);
  const oneSpace = necFrame.indexOf(1690);
  const edges = [
    ['NEC leader mark', necFrame, 0],
    ['NEC bit mark', necFrame, 2],
    ['NEC one-space', necFrame, oneSpace],
    ['Sony one-mark', sony([...lsb(21, 7), ...lsb(1, 5)]), 2],
    ['RC5 half-bit', rc5(0, 12), 0],
    ['JVC zero-space', jvc(3, 0x16), 3],
  ];
  assert.equal(TOLERANCE, 0.25);
  for (const [what, frame, at] of edges) {
    const want = decode(frame);
    assert.notEqual(want.protocol, 'unknown', what);
    for (const [factor, kept] of [[1.24, true], [0.76, true], [1.26, false], [0.74, false]]) {
      const d = frame.slice();
      d[at] = frame[at] * factor;
      const got = decode(d);
      if (kept) assert.deepEqual(got, want, `${what} x${factor}`);
      else assert.notDeepEqual(got, want, `${what} x${factor}`);
    }
  }
});

test('a code of several frames is read from its first', () => {
  const twoFrames = [...nec(0x04, 0xfb, 0x08), 9000, 2250, 560, 96000];
  assert.equal(decode(twoFrames).protocol, 'NEC');
  assert.equal(decode(twoFrames).function, 8);
});

// ---- Pronto ------------------------------------------------------------------

function toPronto(durations, carrierWord = 0x6d) {
  const unit = carrierWord * 0.241246;
  const words = durations.map((us) => Math.round(us / unit));
  const hex = (v) => v.toString(16).toUpperCase().padStart(4, '0');
  return ['0000', hex(carrierWord), hex(words.length / 2), '0000', ...words.map(hex)].join(' ');
}

test('Pronto text gives its carrier and durations, and decodes', () => {
  const p = prontoDurations('0000 006D 0001 0001 0156 00AB 0015 0E4E');
  assert.equal(p.carrierHz, 38029);
  // One period of 006D is 26.2958 µs.
  assert.deepEqual(p.once.map(Math.round), [8993, 4497]);
  assert.deepEqual(p.repeat.map(Math.round), [552, 96295]);
  for (const bad of ['', '0000 006D', '0100 006D 0000 0001 0001 0001', '0000 0000 0001 0000 0001 0001',
    '0000 006D 0002 0000 0001 0001', '0000 006D 0001 0000 00G1 0001']) {
    assert.equal(prontoDurations(bad), null, bad);
  }
  // Rounded to the carrier's periods, the frames still decode.
  for (const [what, durations, want] of CASES) {
    assert.deepEqual(decodePronto(toPronto(durations)), want, what);
  }
  assert.deepEqual(decodePronto('0000 006D 0000 0002 0156 0056 0015 0E4E'),
    { protocol: 'NEC repeat', device: -1, subdevice: -1, function: -1 });
  assert.equal(decodePronto('not pronto').protocol, 'unknown');
});
