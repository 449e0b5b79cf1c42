// Browser test of learning from several presses: four presses of one NEC
// button, each a little off and held for a different time, are played into an
// emulated transceiver; the page saves the clean code under a name, and the
// gateway then sends exactly the code rendered from the protocol.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeConsole, openConsole, WAIT } from './fixture.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CODES = process.env.VELNA_CODES || path.join(HERE, '..', '..', 'build', 'cli', 'velna_codes');
// One transceiver tick in µs (1/46875 s).
const TICK_US = 1e6 / 46875;

// NEC1 device 4, function 8: the first frame and the repeat frame, from the
// published timings (564 µs units, frames 108 ms apart).
function necFrames() {
  const first = [9024, 4512];
  for (const byte of [0x04, 0xfb, 0x08, 0xf7]) {
    for (let i = 0; i < 8; i++) first.push(564, (byte >> i) & 1 ? 1692 : 564);
  }
  first.push(564);
  first.push(108000 - first.reduce((a, b) => a + b, 0));
  return { first, repeat: [9024, 2256, 564, 108000 - 9024 - 2256 - 564] };
}

// A fixed sequence of factors within +-10 %, so that the test is the same each run.
function* jitter() {
  let x = 12345;
  for (;;) {
    x = (x * 1103515245 + 12345) % 2147483648;
    yield 0.9 + 0.2 * (x / 2147483648);
  }
}

let fx;
let info;
let page;

let session;

before(async () => {
  session = await openConsole();
  ({ fx, info, page } = session);
});

after(async () => {
  await closeConsole(session);
});

async function waitText(id, pattern) {
  await page.waitForFunction(([i, p]) => new RegExp(p).test(document.getElementById(i).textContent),
    [id, pattern.source], { timeout: WAIT });
}

test('four presses of an NEC button are saved as the rendered code and sent by name', async () => {
  const nec = necFrames();
  const factor = jitter();
  const toTicks = (us) => us.map((d) => Math.round((d * factor.next().value) / TICK_US));

  await page.selectOption('#learn-presses', '4');
  await page.click('#learn-start');
  // Held for different times: one, three, no and two repeat frames.
  const repeats = [1, 3, 0, 2];
  for (let k = 0; k < repeats.length; k++) {
    await waitText('learn-msg', new RegExp(`^Press the button \\(${k + 1} of 4\\)`));
    const frames = [toTicks(nec.first)];
    for (let r = 0; r < repeats[k]; r++) frames.push(toTicks(nec.repeat));
    await fx.ask({ op: 'frames', slot: 0, frames });
  }
  await waitText('learn-msg', /^Learned from 4 presses\.$/);

  const rendered = execFileSync(CODES, ['render', 'NEC1', 'D=4', 'F=8'], { encoding: 'utf8' }).trim();
  assert.equal(await page.textContent('#learn-protocol'), 'NEC1 D=4 S=251 F=8');
  assert.equal(await page.inputValue('#learn-code'), rendered);
  const score = Number((await page.textContent('#learn-score')).match(/^Score (\d+) of 100/)[1]);
  assert.ok(score >= 70, `score ${score}`);
  assert.match(await page.textContent('#learn-notes'), /carrier of 38\.4 kHz/);
  assert.equal(await page.locator('#learn-plot-captured path.trace').count(), 1);
  assert.equal(await page.locator('#learn-plot-saved path.trace').count(), 1);
  // "Save as captured" offers the averaged capture instead, and back.
  await page.check('#learn-as-captured');
  assert.notEqual(await page.inputValue('#learn-code'), rendered);
  assert.match(await page.inputValue('#learn-code'), /^0000 006C 0022 0002 /);
  await page.uncheck('#learn-as-captured');
  assert.equal(await page.inputValue('#learn-code'), rendered);

  await page.selectOption('#learn-device', info.ids[0]);
  await page.fill('#learn-number', '14');
  await page.fill('#learn-name', 'LEARNED');
  await page.click('#learn-save button[type="submit"]');
  await waitText('learn-save-msg', /^Saved/);
  assert.equal(await page.textContent('#learn-save-msg'), 'Saved code 14 of 0a1b2c3d as LEARNED (source).');

  // The native name command sends the rendered code's ticks.
  const mark = await fx.ask({ op: 'mark' });
  await fx.ask({ op: 'raw', door: 'native', data: 'QSIRNCODE LEARNED\r' });
  const tx = await fx.ask({ op: 'transmits', since: mark.emu });
  const want = await fx.ask({ op: 'tx_ticks', pronto: rendered });
  assert.ok(tx.transmits.length >= 1);
  for (const t of tx.transmits) assert.deepEqual(t.ticks, want.ticks);
});

test('the console refuses presses it cannot analyse, each with one clear message', async () => {
  const post = (body) => page.evaluate((b) => api('POST', '/api/learn', b), body);
  const cases = [
    [{ action: 'analyse', presses: [[1, 1]] }, 'Give 2 to 5 presses, not 1.'],
    [{ action: 'analyse', presses: [[1, 1], [3, 2]] }, 'Press 2 is not 1 to 64 frames.'],
    [{ action: 'analyse', presses: [[1, 1], [900, 901]] }, 'Press 2: its frames are no longer kept.'],
    [{ action: 'analyse', presses: 'all' }, 'Give the presses as ranges of frame numbers.'],
    [{ action: 'forget' }, 'Unknown learning action.'],
  ];
  for (const [body, error] of cases) {
    const r = await post(body);
    assert.deepEqual([r.status, r.data.error], [400, error], JSON.stringify(body));
  }
});
