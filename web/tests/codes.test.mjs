// Browser tests of the console's code pages: export, a code made from a
// protocol, import, and the library's search and pages, in headless Chromium
// against the real daemon on emulated transceivers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { closeConsole, openConsole, WAIT } from './fixture.mjs';

let fx;
let info;
let page;

let session;

before(async () => {
  session = await openConsole();
  ({ fx, info, page } = session);
  // Ready once the transceivers, the library and the protocols are in.
  await page.waitForFunction(() => document.querySelectorAll('#save-device option').length === 2 &&
    document.querySelectorAll('#codes tbody tr[data-number]').length > 0 &&
    document.querySelectorAll('#render-protocol option').length > 0, null, { timeout: WAIT });
});

after(async () => {
  await closeConsole(session);
});

async function waitMsg(id, pattern) {
  await page.waitForFunction(([i, p]) => new RegExp(p).test(document.getElementById(i).textContent),
    [id, pattern.source], { timeout: WAIT });
}

async function text(selector) {
  return page.textContent(selector);
}

// The library's rows as [transceiver, number, protocol].
async function libraryRows() {
  return page.$$eval('#codes tbody tr[data-number]', (trs) => trs.map((tr) => {
    const td = tr.querySelectorAll('td');
    return [td[0].textContent, td[1].textContent, td[4].textContent];
  }));
}

// Shows the first page of a search; waits for its answer.
async function search(q, device = '') {
  await page.fill('#codes-q', q);
  await page.selectOption('#codes-device', device);
  await page.evaluate(() => { delete document.getElementById('codes').dataset.query; });
  await page.click('#codes-search button[type="submit"]');
  const want = new URLSearchParams({ q, device, offset: '0' }).toString();
  await page.waitForFunction((w) => (document.getElementById('codes').dataset.query || '')
    .startsWith(w), want, { timeout: WAIT });
}

// The text of the file a click downloads.
async function download(click) {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), click()]);
  return { name: dl.suggestedFilename(), text: fs.readFileSync(await dl.path(), 'utf8') };
}

// What the library holds for a transceiver, as the gateway lists it.
async function storedCodes(device) {
  const res = await page.request.get(info.url + '/api/codes');
  const dev = (await res.json()).devices.find((d) => d.id.toLowerCase() === device.toLowerCase());
  return Object.fromEntries(dev.codes.map((c) => [c.number, c.data]));
}

test('a transceiver\'s codes download in the chosen format, named, and read back the same', async () => {
  assert.deepEqual(await page.$$eval('#export-device option', (os) => os.map((o) => o.value)),
    ['0A1B2C3D', '1B2C3D4E']);
  const stored = await storedCodes('0A1B2C3D');
  await page.selectOption('#export-device', '0A1B2C3D');
  await page.selectOption('#export-format', 'pronto');
  const got = await download(() => page.click('#export-form button[type="submit"]'));
  assert.equal(got.name, '0a1b2c3d.txt');
  // Named by their names, the unnamed one by its number; the network action
  // cannot be written as IR and is counted as left out.
  assert.equal(got.text, `POWER\t${stored[5]}\nVOLUP\t${stored[7]}\ncode009\t${stored[9]}\n`);
  await waitMsg('export-msg', /^Exported/);
  assert.match(await text('#export-msg'), /^Exported 3 codes of 0A1B2C3D; 1 left out/);

  await page.selectOption('#export-format', 'sendir');
  const sendir = await download(() => page.click('#export-form button[type="submit"]'));
  const lines = sendir.text.trim().split('\n');
  assert.deepEqual(lines.map((l) => l.split('\t')[0]), ['POWER', 'VOLUP', 'code009']);
  assert.ok(lines.every((l) => l.split('\t')[1].startsWith('sendir,1:1,')), sendir.text);

  // Every format the code library writes is offered; one that cannot carry
  // a code says which, and nothing is downloaded.
  assert.deepEqual(await page.$$eval('#export-format option', (os) => os.map((o) => o.value)),
    ['pronto', 'sendir', 'ir', 'lirc', 'csv', 'xml']);
  await page.selectOption('#export-format', 'csv');
  await page.click('#export-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('export-msg').className === 'msg bad',
    null, { timeout: WAIT });
  assert.match(await text('#export-msg'), /^Not exported: code POWER /);

  // Read back through the import page, the sendir file gives the same names
  // and durations (a sendir line has no intro: the codes come back as their
  // repeat sequence).
  await page.setInputFiles('#import-file',
    { name: sendir.name, mimeType: 'text/plain', buffer: Buffer.from(sendir.text) });
  await page.click('#import-form button[type="submit"]');
  await waitMsg('import-msg', /3 codes/);
  const preview = await page.$$eval('#import-codes tbody tr',
    (trs) => trs.map((tr) => tr.querySelector('.name').textContent));
  assert.deepEqual(preview, ['POWER', 'VOLUP', 'code009']);
  const durations = async (pronto) => {
    const r = await (await page.request.post(info.url + '/api/decode', { data: { pronto } })).json();
    return r.intro.concat(r.repeat);
  };
  const prontos = await page.evaluate(() => importCodes.map((c) => c.pronto));
  for (const [i, n] of [[0, 5], [1, 7], [2, 9]]) {
    assert.deepEqual(await durations(prontos[i]), await durations(stored[n]), preview[i]);
  }
});

test('a code made from a protocol is drawn, saved through the library\'s form and sent as made', async () => {
  // Only the chosen protocol's parameters can be typed.
  await page.selectOption('#render-protocol', 'RC5');
  assert.equal(await page.isEnabled('#render-t'), true);
  assert.equal(await page.isEnabled('#render-s'), false);
  await page.selectOption('#render-protocol', 'NEC1');
  assert.equal(await page.isEnabled('#render-t'), false);
  assert.match(await text('#render-ranges'), /D 0 to 255/);

  await page.fill('#render-d', '256');
  await page.fill('#render-f', '8');
  await page.click('#render-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('render-msg').className === 'msg bad', null,
    { timeout: WAIT });
  assert.equal(await page.inputValue('#render-pronto'), '');
  assert.equal(await page.isEnabled('#render-save'), false);

  await page.fill('#render-d', '4');
  await page.click('#render-form button[type="submit"]');
  await waitMsg('render-msg', /NEC1/);
  assert.equal(await text('#render-msg'), 'Protocol: NEC1 D=4 S=251 F=8');
  // Leader 9 ms + 4.5 ms in 26.3-µs periods of 38 kHz, then the repeat frame.
  const pronto = await page.inputValue('#render-pronto');
  assert.match(pronto, /^0000 006C 0022 0002 015A 00AD /);
  assert.match(await text('#render-plot-box figcaption'), /^36 marks, /);
  assert.equal(await page.locator('#render-plot-box path.trace').count(), 1);

  await page.click('#render-save');
  assert.equal(await page.inputValue('#save-data'), pronto);
  await page.selectOption('#save-device', info.ids[0]);
  await page.fill('#save-number', '30');
  await page.fill('#save-name', 'TVPOWER');
  await page.click('#save-code button[type="submit"]');
  await waitMsg('save-msg', /^Saved/);

  // Listed, decoded, and sent by name with exactly the ticks of the code made.
  await search('tvpower');
  assert.deepEqual(await libraryRows(), [['0A1B2C3D', '030', 'NEC1']]);
  const mark = await fx.ask({ op: 'mark' });
  await fx.ask({ op: 'raw', door: 'native', data: 'QSIRNCODE ID=0a1b2c3d TVPOWER\r' });
  const tx = await fx.ask({ op: 'transmits', since: mark.emu });
  const want = await fx.ask({ op: 'tx_ticks', pronto });
  assert.ok(tx.transmits.length >= 1);
  for (const t of tx.transmits) assert.deepEqual(t.ticks, want.ticks);
  await search('');
});

test('an imported file is previewed, refused with its line when bad, and saved from the chosen number', async () => {
  const stored = await storedCodes('0A1B2C3D');
  const necPronto = stored[9];
  const plain = stored[5];
  const file = (body) => ({ name: 'remote.txt', mimeType: 'text/plain', buffer: Buffer.from(body) });

  // A bad line: nothing is shown but the line and what is wrong with it.
  await page.setInputFiles('#import-file', file(`UP\t${necPronto}\nDOWN\t0000 006D 0001\n`));
  await page.click('#import-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('import-msg').className === 'msg bad', null,
    { timeout: WAIT });
  assert.match(await text('#import-msg'), /^line 2: /);
  assert.equal(await page.isVisible('#import-codes'), false);
  assert.equal(await page.isVisible('#import-save'), false);

  await page.setInputFiles('#import-file', file(`UP\t${necPronto}\n\nDOWN\t${plain}\n`));
  await page.click('#import-form button[type="submit"]');
  await waitMsg('import-msg', /2 codes/);
  const rows = () => page.$$eval('#import-codes tbody tr', (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent)));
  assert.deepEqual(await rows(), [['', 'UP', 'NEC1 D=4 S=251 F=8'], ['', 'DOWN', 'unknown']]);
  await page.click('#import-codes tbody tr[data-index="0"] button.draw-import');
  await page.waitForSelector('#import-plot-box', { state: 'visible', timeout: WAIT });
  assert.match(await text('#import-plot-box figcaption'), /^34 marks, /);

  // The numbers follow the first one; the transceiver is an attached one.
  assert.deepEqual(await page.$$eval('#import-device option', (os) => os.map((o) => o.value)), info.ids);
  await page.selectOption('#import-device', info.ids[0]);
  await page.fill('#import-first', '40');
  assert.deepEqual((await rows()).map((r) => r[0]), ['40', '41']);
  await page.click('#import-save button[type="submit"]');
  await waitMsg('import-save-msg', /^Saved/);
  assert.equal(await text('#import-save-msg'), `Saved 2 codes to ${info.ids[0]} as numbers 40 to 41.`);
  const after = await storedCodes(info.ids[0]);
  assert.equal(after[40], necPronto);
  assert.equal(after[41], plain);
  await search('', '0A1B2C3D');
  assert.deepEqual((await libraryRows()).filter((r) => r[1] >= '040'),
    [['0A1B2C3D', '040', 'NEC1'], ['0A1B2C3D', '041', 'unknown']]);

  // The same numbers again: refused, nothing written.
  const txBefore = (await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text;
  await page.click('#import-save button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('import-save-msg').className === 'msg bad',
    null, { timeout: WAIT });
  assert.match(await text('#import-save-msg'), /40/);
  assert.equal((await fx.ask({ op: 'read_data', name: 'txcodes.xml' })).text, txBefore);

  // The imported names send the imported codes.
  const mark = await fx.ask({ op: 'mark' });
  await fx.ask({ op: 'raw', door: 'native', data: `QSIRNCODE ID=${info.ids[0]} UP\r` });
  const tx = await fx.ask({ op: 'transmits', since: mark.emu });
  assert.ok(tx.transmits.length >= 1);
  for (const t of tx.transmits) assert.deepEqual(t.ticks, tx.expected.NEC);
  await search('');
});

test('the library finds codes by name, number and protocol, a page at a time', async () => {
  const saved = {};
  for (const name of ['txcodes.xml', 'srcdefs.xml']) {
    saved[name] = (await fx.ask({ op: 'read_data', name })).text;
  }
  try {
    // 60 codes of one transceiver that fit no protocol, 10 RC5 codes of the
    // other, and a name for number 123.
    const rc5 = [];
    for (let f = 0; f < 10; f++) {
      const r = await page.request.post(info.url + '/api/render', { data: { protocol: 'RC5', d: 0, f } });
      rc5.push((await r.json()).pronto);
    }
    const plain = (await storedCodes('0A1B2C3D'))[5];
    const code = (n, data) => `<Codes><type>0</type><number>${n}</number>` +
      `<data>${data.replaceAll(' ', '_')}</data></Codes>`;
    const first = Array.from({ length: 60 }, (_, k) => code(100 + k, plain)).join('');
    const second = rc5.map((p, k) => code(100 + k, p)).join('');
    await fx.ask({ op: 'write_data', name: 'txcodes.xml', text: '<txcodes>' +
      `<device><devid>0A1B2C3D</devid>${first}</device>` +
      `<device><devid>1B2C3D4E</devid>${second}</device></txcodes>` });
    await fx.ask({ op: 'write_data', name: 'srcdefs.xml',
      text: '<sources><def><name>TUNER</name><number>123</number></def></sources>' });
    await page.click('#codes-reload');
    await waitMsg('codes-page', /of 70$/);

    assert.equal(await text('#codes-page'), '1–50 of 70');
    assert.equal(await page.isEnabled('#codes-prev'), false);
    await page.click('#codes-next');
    await waitMsg('codes-page', /^51–70 of 70$/);
    assert.equal(await page.isEnabled('#codes-next'), false);
    const second_page = await libraryRows();
    assert.equal(second_page.length, 20);
    assert.deepEqual(second_page[0], ['0A1B2C3D', '150', 'unknown']);
    assert.deepEqual(second_page[19], ['1B2C3D4E', '109', 'RC5']);

    const cases = [
      // search, transceiver, expected page text, expected rows (or a count)
      ['rc5', '', '1–10 of 10', 10],
      ['123', '', '1–1 of 1', [['0A1B2C3D', '123', 'unknown']]],
      ['tuner', '', '1–1 of 1', [['0A1B2C3D', '123', 'unknown']]],
      ['105', '', '1–2 of 2', [['0A1B2C3D', '105', 'unknown'], ['1B2C3D4E', '105', 'RC5']]],
      ['105 rc5', '', '1–1 of 1', [['1B2C3D4E', '105', 'RC5']]],
      ['', '1B2C3D4E', '1–10 of 10', 10],
      ['tuner', '1B2C3D4E', '0 codes', []],
    ];
    for (const [q, device, pageText, want] of cases) {
      await search(q, device);
      await waitMsg('codes-page', new RegExp('^' + pageText + '$'));
      const rows = await libraryRows();
      if (typeof want === 'number') {
        assert.equal(rows.length, want, q);
        if (q === 'rc5') assert.ok(rows.every((r) => r[2] === 'RC5'), q);
      } else {
        assert.deepEqual(rows, want, q);
      }
    }
    // The filter offers the transceivers with codes, marking the attached.
    assert.deepEqual(await page.$$eval('#codes-device option', (os) => os.map((o) => o.textContent)),
      ['all', '0A1B2C3D (attached)', '1B2C3D4E (attached)']);
  } finally {
    for (const [name, textOf] of Object.entries(saved)) {
      await fx.ask({ op: 'write_data', name, text: textOf });
    }
    await search('');
  }
});
