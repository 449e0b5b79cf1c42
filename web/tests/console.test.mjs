// Browser tests of the web console: headless Chromium drives the page served
// by velna_web, in front of the real daemon on emulated transceivers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { closeConsole, openConsole, REBIND, WAIT } from './fixture.mjs';

// One transceiver tick in µs: a Pronto period of carrier word 006D (26.2958 µs)
// is 26315/21333 ticks.
const TICK_US = (0x6d * 0.241246 * 21333) / 26315;
// An NEC frame, device 4 (0x04, 0xFB), function 8 (0x08, 0xF7), from its
// published timings: leader, 32 bits least significant first, stop mark, gap.
const NEC_US = (() => {
  const d = [9000, 4500];
  for (const byte of [0x04, 0xfb, 0x08, 0xf7]) {
    for (let i = 0; i < 8; i++) d.push(560, (byte >> i) & 1 ? 1690 : 560);
  }
  d.push(560, 40000);
  return d;
})();

// ---- The gateway behind the page (gateway_fixture.py) ------------------------

let fx;
let info;
let context;
let page;

let session;

before(async () => {
  session = await openConsole();
  ({ fx, info, context, page } = session);
});

after(async () => {
  await closeConsole(session);
});

async function transceiverIds() {
  return page.locator('#transceivers tbody td.mono').allTextContents();
}

// The library's rows: transceiver, number, kind, names, protocol.
async function libraryRows() {
  return page.$$eval('#codes tbody tr', (trs) => trs.map((tr) => {
    const td = [...tr.querySelectorAll('td')];
    const names = [...td[3].querySelectorAll('.chip')]
      .map((c) => c.dataset.name + ' (' + c.dataset.kind + ')').join(', ');
    return [td[0].textContent, td[1].textContent, td[2].textContent, names, td[4].textContent];
  }));
}

async function waitMsg(id, pattern) {
  await page.waitForFunction(([i, p]) => new RegExp(p).test(document.getElementById(i).textContent),
    [id, pattern.source], { timeout: WAIT });
}

// ---- Tests -------------------------------------------------------------------

test('the page lists the gateway and its emulated transceivers with their ids', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#transceivers td.mono').length === 2,
    null, { timeout: WAIT });
  assert.deepEqual(await transceiverIds(), info.ids);
  assert.equal(await page.textContent('#version'), 'VELNA 1.1');
  // No credentials in the scratch tree: the daemon starts no cloud agent.
  assert.equal(await page.textContent('#cloud'), 'Not running');
  assert.equal(await page.textContent('#itach-dialect'), 'gateway');
  assert.equal(await page.textContent('#link'), 'Connected');
  assert.equal(await page.isVisible('#unreachable'), false);
  // This console runs with sign-in off, and says so.
  assert.equal(await page.isVisible('#auth-off'), true);
  assert.equal(await page.isVisible('#signout'), false);
  // The name buttons come from both definitions files; a name of two words
  // cannot be sent by name and is shown disabled.
  assert.equal(await page.isEnabled('#sources button[data-name="POWER"]'), true);
  assert.equal(await page.isEnabled('#sinks button[data-name="VOLUP"]'), true);
  assert.equal(await page.isEnabled('#sources button[data-name="INPUT HDMI"]'), false);
});

test('codes sent by name and by number reach the chosen transceiver with the right tick data', async () => {
  const cases = [
    // how, device id, repeat, expected command, code, slot
    { send: () => page.click('#sinks button[data-name="VOLUP"]'), device: '1b2c3d4e', repeat: '1',
      command: 'QSIRNCODE ID=1b2c3d4e R=01 VOLUP', code: 'VOLUP', slot: 1, count: 1 },
    { send: async () => { await page.fill('#number', '005'); await page.click('#send-number button'); },
      device: '0a1b2c3d', repeat: '2', command: 'QSIRCODE005 ID=0a1b2c3d R=02', code: 'POWER', slot: 0,
      count: 2 },
  ];
  for (const c of cases) {
    const mark = await fx.ask({ op: 'mark' });
    await page.selectOption('#device', c.device);
    await page.selectOption('#repeat', c.repeat);
    await c.send();
    await page.waitForFunction((t) => document.getElementById('send-msg').textContent === t,
      'Sent: ' + c.command, { timeout: WAIT });
    await fx.ask({ op: 'transmits', since: mark.emu, wait: c.slot });
    // Further transmissions of the same command follow within a moment.
    await new Promise((r) => setTimeout(r, 1000));
    const tx = await fx.ask({ op: 'transmits', since: mark.emu });
    assert.equal(tx.transmits.length, c.count, c.command);
    for (const t of tx.transmits) {
      assert.equal(t.dev, c.slot, c.command);
      assert.deepEqual(t.ticks, tx.expected[c.code], c.command);
    }
  }
  await page.selectOption('#device', '');
  await page.selectOption('#repeat', '1');
});

test('capture shows the Pronto line of the fourth frame played into a transceiver', async () => {
  await page.click('#capture-start');
  await page.waitForFunction(() => document.getElementById('capture-msg').textContent.startsWith('Waiting'),
    null, { timeout: WAIT });
  // Four different frames in one go: the first three only count down. The
  // fourth is an NEC frame (device 4, function 8) in the transceiver's ticks.
  const frames = [1, 2, 3].map((k) => [300 * k, 150, 60, 150 + k, 20, 40, 700, 90]);
  frames.push(NEC_US.map((us) => Math.round(us / TICK_US)));
  const played = await fx.ask({ op: 'frames', slot: 0, frames });
  const expected = played.lines[3].replace(/^QSIRPULSE000 /, '').replace(/\s+$/, '');
  await page.waitForFunction(() => document.getElementById('captured').value !== '', null,
    { timeout: WAIT });
  assert.equal(await page.inputValue('#captured'), expected);
  assert.equal(await page.textContent('#capture-msg'), 'Captured.');
  // The gateway decoded it: its protocol and parameters are shown with it.
  assert.equal(await page.textContent('#capture-decoded'), 'NEC1 D=4 S=251 F=8');
  // The captured code is drawn and decoded.
  await page.waitForSelector('#plot-box', { state: 'visible', timeout: WAIT });
  await waitMsg('decoded', /NEC1/);
  assert.equal(await page.textContent('#decoded'), 'Protocol: NEC1 D=4 S=251 F=8');
  assert.equal(await page.locator('#plot path.trace').count(), 1);
  assert.equal(await page.isEnabled('#copy'), true);
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('capture-msg').textContent.includes('op'),
    null, { timeout: WAIT });
});

test('a pasted code is drawn on a time axis in ms and decoded', async () => {
  const unit = 0x6d * 0.241246;
  const hex = (v) => v.toString(16).toUpperCase().padStart(4, '0');
  const words = NEC_US.map((us) => hex(Math.round(us / unit)));
  await page.fill('#pronto', ['0000', '006D', hex(words.length / 2), '0000', ...words].join(' '));
  await page.click('#draw');
  await page.waitForFunction(() => document.getElementById('decoded').textContent.includes('NEC'),
    null, { timeout: WAIT });
  assert.equal(await page.textContent('#decoded'), 'Protocol: NEC1 D=4 S=251 F=8');
  // The frame without its gap lasts 67.5 ms: ticks every 10 ms from 0 to 60.
  assert.deepEqual(await page.locator('#plot text.tick-label').allTextContents(),
    ['0 ms', '10 ms', '20 ms', '30 ms', '40 ms', '50 ms', '60 ms']);
  // One mark per rising edge of the trace.
  const d = await page.getAttribute('#plot path.trace', 'd');
  assert.equal((d.match(/V20/g) || []).length, NEC_US.length / 2);
  assert.match(await page.textContent('#plot-caption'), /^34 marks, 67\.[0-9] ms, then a gap of 40\.0 ms; carrier 38\.0 kHz\.$/);

  await page.fill('#pronto', '0100 006D 0000 0001 0001 0001');
  await page.click('#draw');
  await page.waitForSelector('#plot-box', { state: 'hidden', timeout: WAIT });
  assert.match(await page.textContent('#decoded'), /Not a learned Pronto code/);
  await page.fill('#pronto', '');
});

test('the code library lists the codes by transceiver, named and decoded, and sends one', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#codes tbody tr').length === 6, null,
    { timeout: WAIT });
  const rows = await libraryRows();
  assert.deepEqual(rows, [
    ['0A1B2C3D', '005', 'IR', 'POWER (source)', 'unknown'],
    ['0A1B2C3D', '007', 'IR', 'VOLUP (sink)', 'unknown'],
    ['0A1B2C3D', '009', 'IR', '', 'NEC1'],
    ['0A1B2C3D', '020', 'Network action', '', ''],
    ['1B2C3D4E', '005', 'IR', 'POWER (source)', 'unknown'],
    ['1B2C3D4E', '007', 'IR', 'VOLUP (sink)', 'unknown'],
  ]);
  const nec = page.locator('#codes tr[data-device="0A1B2C3D"][data-number="9"]');
  await page.fill('#pronto', '');
  await page.evaluate(() => { document.getElementById('decoded').textContent = ''; });
  await nec.locator('button.draw-code').click();
  await page.waitForFunction(() => document.getElementById('decoded').textContent.includes('NEC'),
    null, { timeout: WAIT });
  assert.equal(await page.textContent('#decoded'), 'Protocol: NEC1 D=4 S=251 F=8');

  const mark = await fx.ask({ op: 'mark' });
  await nec.locator('button.send-code').click();
  await page.waitForFunction(() => document.getElementById('codes-msg').textContent.startsWith('Sent'),
    null, { timeout: WAIT });
  assert.equal(await page.textContent('#codes-msg'), 'Sent: QSIRCODE009 ID=0A1B2C3D R=01');
  const tx = await fx.ask({ op: 'transmits', since: mark.emu, wait: 0 });
  assert.equal(tx.transmits.length, 1);
  assert.equal(tx.transmits[0].dev, 0);
  assert.deepEqual(tx.transmits[0].ticks, tx.expected.NEC);
});

test('a captured frame saved as code 12 named MUTE is sent by name with the captured durations', async () => {
  await page.click('#capture-start');
  await waitMsg('capture-msg', /^Waiting/);
  // The fourth frame is kept: an NEC frame, device 4, function 8.
  const necTicks = NEC_US.map((us) => Math.round(us / TICK_US));
  const frames = [1, 2, 3].map((k) => [300 * k, 150, 60, 150 + k, 20, 40, 700, 90]);
  frames.push(necTicks);
  await fx.ask({ op: 'frames', slot: 1, frames });
  await waitMsg('capture-msg', /^Captured\.$/);
  const captured = await page.inputValue('#captured');

  // Transceivers are chosen from the attached ones.
  assert.deepEqual(await page.$$eval('#save-device option', (os) => os.map((o) => o.value)), info.ids);
  await page.selectOption('#save-device', info.ids[0]);
  await page.fill('#save-number', '12');
  await page.click('#save-use-captured');
  await page.fill('#save-name', 'MUTE');
  await page.selectOption('#save-name-kind', 'sink');
  await page.click('#save-code button[type="submit"]');
  await waitMsg('save-msg', /^Saved/);
  assert.equal(await page.textContent('#save-msg'), 'Saved code 12 of 0a1b2c3d as MUTE (sink).');

  // Listed at once, named, and decoded as NEC; drawn with device and function.
  const row = page.locator('#codes tr[data-device="0A1B2C3D"][data-number="12"]');
  await row.waitFor({ timeout: WAIT });
  assert.deepEqual((await libraryRows()).find((r) => r[0] === '0A1B2C3D' && r[1] === '012'),
    ['0A1B2C3D', '012', 'IR', 'MUTE (sink)', 'NEC1']);
  await page.fill('#pronto', '');
  await page.evaluate(() => { document.getElementById('decoded').textContent = ''; });
  await row.locator('button.draw-code').click();
  await waitMsg('decoded', /NEC/);
  assert.equal(await page.textContent('#decoded'), 'Protocol: NEC1 D=4 S=251 F=8');
  assert.equal(await page.locator('#plot path.trace').count(), 1);
  assert.ok((await page.locator('#plot text.tick-label').count()) > 2);

  // A native client's name command now sends exactly the captured code.
  const mark = await fx.ask({ op: 'mark' });
  await fx.ask({ op: 'raw', door: 'native', data: 'QSIRNCODE MUTE\r' });
  const tx = await fx.ask({ op: 'transmits', since: mark.emu });
  const want = await fx.ask({ op: 'tx_ticks', pronto: captured });
  assert.ok(tx.transmits.length >= 1);
  for (const t of tx.transmits) assert.deepEqual(t.ticks, want.ticks);
  // And those are the received frame's durations, within rounding: a Pronto
  // word is 1.23 ticks and is cut, not rounded, and the transmit engine's
  // carrier unit (0.241 µs) is 0.1 % short of the received one.
  const sent = tx.transmits[0].ticks;
  assert.equal(sent.length, necTicks.length);
  sent.forEach((v, i) => assert.ok(Math.abs(v - necTicks[i]) <= 2 + 0.003 * necTicks[i],
    `duration ${i}: ${v} vs ${necTicks[i]}`));

  if (process.env.VELNA_WEB_SCREENSHOT) {
    await page.screenshot({ path: process.env.VELNA_WEB_SCREENSHOT, fullPage: true });
  }
});

test('an edit against files changed since the page read them is refused and nothing is lost', async () => {
  const before = (await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text;
  const srcdefs = (await fx.ask({ op: 'read_data', name: 'srcdefs.xml' })).text;
  // Someone else adds a name while the page is open.
  const edited = srcdefs.replace('</sources>', '  <def><name>EJECT</name><number>20</number></def>\n</sources>');
  await fx.ask({ op: 'write_data', name: 'srcdefs.xml', text: edited });

  const row = page.locator('#codes tr[data-device="0A1B2C3D"][data-number="20"]');
  page.once('dialog', (d) => d.accept());
  await row.locator('button.delete-code').click();
  await page.waitForSelector('#codes-conflict', { state: 'visible', timeout: WAIT });
  assert.match(await page.textContent('#codes-msg'), /changed since this page read them/);
  assert.equal((await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text, before);
  assert.equal((await fx.ask({ op: 'read_data', name: 'srcdefs.xml' })).text, edited);

  // Reloaded, the page shows the other edit, and the delete goes through.
  await page.click('#codes-conflict-reload');
  await page.waitForSelector('#codes-conflict', { state: 'hidden', timeout: WAIT });
  await page.locator('#codes tr[data-number="20"] .chip[data-name="EJECT"]').waitFor({ timeout: WAIT });
  page.once('dialog', (d) => d.accept());
  await row.locator('button.delete-code').click();
  await waitMsg('codes-msg', /^Deleted code 20 of 0A1B2C3D\.$/);
  await row.waitFor({ state: 'detached', timeout: WAIT });
  const after = (await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text;
  assert.ok(!after.includes('wol://'));
  assert.ok(after.includes('<number>12</number>'));
  // The previous version is kept beside the file, and the name file is as the other edit left it.
  assert.equal((await fx.ask({ op: 'read_data', name: 'txcodes.xml.bak' })).text, before);
  assert.equal((await fx.ask({ op: 'read_data', name: 'srcdefs.xml' })).text, edited);
});

test('names are renamed and deleted from the library', async () => {
  const chip = (name) => page.locator(`#codes tr[data-device="0A1B2C3D"][data-number="12"] .chip[data-name="${name}"]`);
  page.once('dialog', (d) => d.accept('SILENCE'));
  await chip('MUTE').locator('button.rename-name').click();
  await chip('SILENCE').waitFor({ timeout: WAIT });
  const sinks = (await fx.ask({ op: 'read_data', name: 'sinkdefs.xml' })).text;
  assert.ok(sinks.includes('<name>SILENCE</name><number>12</number>') && !sinks.includes('MUTE'), sinks);
  page.once('dialog', (d) => d.accept());
  await chip('SILENCE').locator('button.delete-name').click();
  await chip('SILENCE').waitFor({ state: 'detached', timeout: WAIT });
  assert.ok(!(await fx.ask({ op: 'read_data', name: 'sinkdefs.xml' })).text.includes('SILENCE'));
  assert.ok((await fx.ask({ op: 'read_data', name: 'sinkdefs.xml' })).text.includes('VOLUP'));
});

test('a save at a taken number asks, a half-done save says so, and a deleted code takes its names', async () => {
  const tx = async () => (await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text;
  const before = await tx();
  await page.selectOption('#save-device', info.ids[0]);
  await page.fill('#save-number', '5');
  await page.click('#save-use-captured');
  await page.fill('#save-name', 'SPARE');
  await page.selectOption('#save-name-kind', 'source');
  // Kept: the first free number of 0a1b2c3d (5, 7, 9 and 12 are taken) is offered.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#save-code button[type="submit"]');
  await waitMsg('save-msg', /^Not saved/);
  assert.equal(await page.textContent('#save-msg'),
    'Not saved: code 5 of 0a1b2c3d exists. The first free number, 1, is filled in.');
  assert.equal(await page.inputValue('#save-number'), '1');
  assert.equal(await tx(), before);
  await page.click('#save-code button[type="submit"]');
  await waitMsg('save-msg', /^Saved/);
  assert.equal(await page.textContent('#save-msg'), 'Saved code 1 of 0a1b2c3d as SPARE (source).');

  // Replaced when agreed to; the name POWER is taken, and the message says the code was saved.
  await page.fill('#save-name', 'POWER');
  page.once('dialog', (d) => d.accept());
  await page.click('#save-code button[type="submit"]');
  await waitMsg('save-msg', /^Saved code 1 of 0a1b2c3d\. The name POWER was not added: /);
  assert.match(await page.getAttribute('#save-msg', 'class'), /bad/);

  const row = page.locator('#codes tr[data-number="1"]');
  // Two questions: the code, then its names.
  const accept = (d) => d.accept();
  page.on('dialog', accept);
  try {
    await row.locator('button.delete-code').click();
    await waitMsg('codes-msg', /^Deleted code 1 of 0A1B2C3D and its name SPARE\.$/);
  } finally {
    page.off('dialog', accept);
  }
  await row.waitFor({ state: 'detached', timeout: WAIT });
  assert.ok(!(await fx.ask({ op: 'read_data', name: 'srcdefs.xml' })).text.includes('SPARE'));
  // The confirmation outlasts the reload that follows it.
  await page.waitForTimeout(300);
  assert.match(await page.textContent('#codes-msg'), /^Deleted code 1 /);

  // A code no database holds is not reported as sent.
  const mark = await fx.ask({ op: 'mark' });
  await page.selectOption('#device', info.ids[0]);
  await page.fill('#number', '404');
  await page.click('#send-number button');
  await waitMsg('send-msg', /no code/);
  assert.equal(await page.textContent('#send-msg'), `no code 404 on ${info.ids[0]}`);
  assert.deepEqual((await fx.ask({ op: 'transmits', since: mark.emu })).transmits, []);
});

test('a name with a control character is refused and the daemon receives nothing', async () => {
  const mark = await fx.ask({ op: 'mark' });
  // A tab survives a text field; the carriage return cannot be typed there,
  // so it is handed to the page's own send path and to the API directly.
  await page.fill('#name', 'POW\tER');
  await page.click('#send-name button');
  await page.waitForFunction(() => document.getElementById('send-msg').className.includes('bad'), null,
    { timeout: WAIT });
  assert.match(await page.textContent('#send-msg'), /single word of printable characters/);

  await page.evaluate(() => document.getElementById('send-msg').textContent = '');
  await page.evaluate(() => send('name', 'POWER\rQRESTART'));
  assert.match(await page.textContent('#send-msg'), /single word of printable characters/);
  assert.equal(await page.getAttribute('#send-msg', 'class'), 'msg bad');

  const res = await page.request.post(info.url + '/api/send', {
    data: { kind: 'name', value: 'POWER\r', device: '', repeat: 1 },
  });
  assert.equal(res.status(), 400);

  await new Promise((r) => setTimeout(r, 1000));
  const log = await fx.ask({ op: 'log', since: mark.log });
  assert.deepEqual(log.lines.filter((l) => l.includes('Cmd_len')), []);
  const tx = await fx.ask({ op: 'transmits', since: mark.emu });
  assert.deepEqual(tx.transmits, []);
  assert.equal(await page.textContent('#link'), 'Connected');
});

test('with the daemon stopped the page says so, and recovers when it is back', async () => {
  const stopped = await fx.ask({ op: 'stop_daemon' });
  assert.equal(stopped.status, 0);
  await page.waitForSelector('#unreachable', { state: 'visible', timeout: WAIT });
  assert.equal(await page.textContent('#link'), 'Gateway unreachable');
  // Asking for the status now gives the same answer instead of an error page.
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('gateway-msg').textContent.includes('unreachable'),
    null, { timeout: WAIT });

  await page.evaluate(() => {
    document.querySelector('#transceivers tbody').replaceChildren();
  });
  await fx.ask({ op: 'start_daemon' });
  await page.waitForSelector('#unreachable', { state: 'hidden', timeout: WAIT });
  await page.waitForFunction(() => document.querySelectorAll('#transceivers td.mono').length === 2,
    null, { timeout: WAIT });
  assert.deepEqual(await transceiverIds(), info.ids);
  assert.equal(await page.textContent('#link'), 'Connected');
});

test('restart asks first and restarts the gateway only when confirmed', async () => {
  let mark = await fx.ask({ op: 'mark' });
  page.once('dialog', (d) => d.dismiss());
  await page.click('#restart-btn');
  await page.waitForFunction(() => document.getElementById('restart-msg').textContent === 'Not restarted.',
    null, { timeout: WAIT });
  let log = await fx.ask({ op: 'log', since: mark.log });
  assert.deepEqual(log.lines.filter((l) => l.includes('QRESTART')), []);

  mark = await fx.ask({ op: 'mark' });
  page.once('dialog', (d) => d.accept());
  await page.click('#restart-btn');
  await page.waitForFunction(() => document.getElementById('restart-msg').textContent.includes('restarting'),
    null, { timeout: WAIT });
  const deadline = Date.now() + WAIT;
  for (;;) {
    log = await fx.ask({ op: 'log', since: mark.log });
    if (log.lines.some((l) => l.includes('VELNA restarting!'))) break;
    assert.ok(Date.now() < deadline, 'the daemon did not restart');
    await new Promise((r) => setTimeout(r, 200));
  }
  // The console finds the gateway's next life by itself.
  await page.waitForSelector('#unreachable', { state: 'hidden', timeout: WAIT });
  await page.waitForFunction(() => document.getElementById('link').textContent === 'Connected', null,
    { timeout: WAIT });
});

test('a page of another site can drive neither the command ports nor the console', async () => {
  const webPort = new URL(info.url).port;
  const nativeLine = 'QSIRCODE005 ID=0A1B2C3D';
  const itachLine = 'sendir,1:1,1,38000,1,1,342,171,21,64,21,21,21,1000';
  // The other site: a second local server whose page sends requests the
  // browser allows any page to send.
  const targets = {
    native: `http://127.0.0.1:${info.native_port}/`,
    itach: `http://127.0.0.1:${info.itach_port}/`,
    send: `http://127.0.0.1:${webPort}/api/send`,
    restart: `http://127.0.0.1:${webPort}/api/restart`,
    rebindSend: `http://${REBIND}:${webPort}/api/send`,
    rebindStatus: `http://${REBIND}:${webPort}/api/status`,
  };
  const script = `
    const post = (url, body) => fetch(url, { mode: 'no-cors', method: 'POST', body });
    Promise.allSettled([
      post(${JSON.stringify(targets.native)}, '\\r${nativeLine}\\r'),
      post(${JSON.stringify(targets.itach)}, '\\r${itachLine}\\r'),
      post(${JSON.stringify(targets.send)},
           JSON.stringify({ kind: 'number', value: '005', device: '0a1b2c3d' })),
      post(${JSON.stringify(targets.restart)}, JSON.stringify({ confirm: true })),
      post(${JSON.stringify(targets.rebindSend)},
           JSON.stringify({ kind: 'number', value: '005', device: '0a1b2c3d' })),
      fetch(${JSON.stringify(targets.rebindStatus)}, { mode: 'no-cors' }),
    ]).then(() => { document.title = 'done'; });`;
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>page</title><script>${script}</script>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const other = await context.newPage();
  // The statuses as they came over the wire: the page itself only sees
  // opaque answers, and the browser withholds even those from a page of
  // another site (its own check, on top of the console's).
  const outcome = {};
  const urls = {};
  const cdp = await context.newCDPSession(other);
  cdp.on('Network.requestWillBeSent', (e) => { urls[e.requestId] = e.request.url; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { outcome[urls[e.requestId]] = e.statusCode; });
  other.on('requestfailed', (r) => { outcome[r.url()] ??= r.failure().errorText; });
  await cdp.send('Network.enable');
  try {
    const mark = await fx.ask({ op: 'mark' });
    await other.goto(`http://${REBIND}:${site.address().port}/`);
    await other.waitForFunction(() => document.title === 'done', null, { timeout: WAIT });
    // The browser may report a withheld answer's status after the page saw
    // it fail.
    const sendBody = JSON.stringify({ kind: 'number', value: '005', device: '0a1b2c3d' });
    const consoleRequests = {
      [targets.send]: { method: 'POST', body: sendBody },
      [targets.restart]: { method: 'POST', body: JSON.stringify({ confirm: true }) },
      [targets.rebindSend]: { method: 'POST', body: sendBody },
      [targets.rebindStatus]: { method: 'GET' },
    };
    const consoleTargets = Object.keys(consoleRequests);
    const waitForStatuses = async () => {
      for (const deadline = Date.now() + WAIT; Date.now() < deadline;) {
        if (consoleTargets.every((u) => typeof outcome[u] === 'number')) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await waitForStatuses();
    // A loaded machine's browser now and then gives up on a request before
    // the answer's status reaches this test (net::ERR_ABORTED, no status at
    // all); such a request is made once more, the same way, so that the
    // console's refusal itself is what gets judged.
    const unjudged = consoleTargets.filter((u) => typeof outcome[u] !== 'number');
    if (unjudged.length > 0) {
      for (const u of unjudged) delete outcome[u];
      await other.evaluate((reqs) => Promise.allSettled(reqs.map(([url, init]) =>
        fetch(url, { mode: 'no-cors', ...init }))),
      unjudged.map((u) => [u, consoleRequests[u]]));
      await waitForStatuses();
    }

    // The console refuses the page: by Origin and Sec-Fetch-Site when it is
    // reached by address, by Host when it is reached by the rebinding name.
    assert.equal(outcome[targets.send], 403, JSON.stringify(outcome));
    assert.equal(outcome[targets.restart], 403, JSON.stringify(outcome));
    assert.equal(outcome[targets.rebindSend], 421, JSON.stringify(outcome));
    assert.equal(outcome[targets.rebindStatus], 421, JSON.stringify(outcome));

    // The command ports close the connection at the request line: the browser
    // gets no answer at all (an empty response, or a reset when the rest of
    // the request was still unread), and nothing of the body is run.
    const closedUnanswered = ['net::ERR_EMPTY_RESPONSE', 'net::ERR_CONNECTION_RESET',
      'net::ERR_CONNECTION_CLOSED'];
    assert.ok(closedUnanswered.includes(outcome[targets.native]), 'native: ' + outcome[targets.native]);
    assert.ok(closedUnanswered.includes(outcome[targets.itach]), 'iTach: ' + outcome[targets.itach]);
    await new Promise((r) => setTimeout(r, 1500));
    const tx = await fx.ask({ op: 'transmits', since: mark.emu });
    assert.deepEqual(tx.transmits, []);
    const log = await fx.ask({ op: 'log', since: mark.log });
    assert.deepEqual(log.lines.filter((l) => /QSIRCODE|sendir|QRESTART|restarting/.test(l)), []);
    // One line for each refused connection names the client, beside the
    // lines of the two accepts.
    const refusals = log.lines.filter((l) => l.includes('127.0.0.1') && !l.includes('Accepted new'));
    assert.ok(refusals.length >= 2, 'no refusal logged:\n' + log.lines.join('\n'));
    assert.equal(await page.textContent('#link'), 'Connected');

    // The same lines sent as commands do transmit: the page's bodies carried
    // real commands.
    await fx.ask({ op: 'raw', door: 'native', data: `${nativeLine}\r` });
    await fx.ask({ op: 'raw', door: 'itach', data: `${itachLine}\r` });
  } finally {
    await other.close();
    site.closeAllConnections();
    await new Promise((resolve) => site.close(resolve));
  }
});
