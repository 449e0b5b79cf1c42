// Browser test of the console's backup download and restore upload: a backup
// taken on the page puts back every database after they changed, and a
// damaged one changes nothing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeConsole, openConsole, WAIT } from './fixture.mjs';

const FILES = ['txcodes.xml', 'rxcodes.xml', 'srcdefs.xml', 'sinkdefs.xml'];

let fx;
let info;
let page;
let userDir;

let session;

before(async () => {
  session = await openConsole();
  ({ fx, info, page, userDir } = session);
  await page.locator('#codes tbody tr').first().waitFor({ timeout: WAIT });
});

after(async () => {
  await closeConsole(session);
});

async function files() {
  const out = {};
  for (const name of FILES) out[name] = (await fx.ask({ op: 'read_data', name })).text;
  return out;
}

async function waitMsg(pattern) {
  try {
    await page.waitForFunction((p) => new RegExp(p).test(document.getElementById('backup-msg').textContent),
      pattern.source, { timeout: WAIT });
  } catch (e) {
    assert.fail('backup message: ' + (await page.textContent('#backup-msg')));
  }
}

test('a downloaded backup restores every database; a damaged one changes nothing', async () => {
  const original = await files();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#backup-download')]);
  const saved = path.join(userDir, 'backup.txt');
  await download.saveAs(saved);
  assert.equal(download.suggestedFilename(), 'velna-backup.txt');
  const text = fs.readFileSync(saved, 'utf8');
  assert.match(text, /^velna-backup 1\npart txcodes\.xml \d+ [0-9a-f]{16}\n/);

  // The databases change behind the page's back; the page reloads its list.
  for (const name of FILES) await fx.ask({ op: 'write_data', name, text: '<changed/>\n' });
  await page.click('#codes-reload');
  const changed = await files();

  // A damaged backup: refused, nothing written.
  const damaged = path.join(userDir, 'damaged.txt');
  fs.writeFileSync(damaged, text.replace('<', '('));
  await page.setInputFiles('#restore-file', damaged);
  page.once('dialog', (d) => d.accept());
  await page.click('#restore-form button[type=submit]');
  await waitMsg(/not a whole backup.*damaged.*nothing was restored/);
  assert.deepEqual(await files(), changed);

  await page.setInputFiles('#restore-file', saved);
  page.once('dialog', (d) => d.accept());
  await page.click('#restore-form button[type=submit]');
  // The fixture has no receive database: the backup says so, and its
  // restore leaves that file as it finds it.
  assert.equal(original['rxcodes.xml'], null);
  assert.match(text, /\npart rxcodes\.xml missing\n/);
  await waitMsg(/^Restored from backup\.txt\. The backup had no rxcodes\.xml; left as it was\.$/);
  assert.deepEqual(await files(), { ...original, 'rxcodes.xml': '<changed/>\n' });
  // The page shows the restored library again.
  await page.locator('#codes tbody tr').first().waitFor({ timeout: WAIT });
});
