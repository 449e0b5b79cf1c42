// Browser tests of sign-in: headless Chromium against velna_web with sign-in
// on (gateway_fixture.py --auth), in front of the real daemon on emulated
// transceivers. The first visitor sets the password; sessions, sign-out,
// API tokens and a password change follow.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, Fixture, WAIT } from './fixture.mjs';

const PASSWORD = 'first owner pass';

let fx;
let info;
let browser;
let page;

before(async () => {
  fx = new Fixture({ args: ['--auth'] });
  info = await fx.next();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  page = await (await browser.newContext()).newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (fx) await fx.close();
});

// A script's request, outside any browser: status and JSON body.
async function scriptGet(pathname, token) {
  const res = await fetch(info.url + pathname, {
    headers: token ? { Authorization: 'Bearer ' + token } : {},
  });
  return res.status;
}

// What the page's own origin gets for an API read, with its cookie.
async function pageGet(p, pathname) {
  return p.evaluate(async (u) => (await fetch(u)).status, pathname);
}

async function waitMsg(p, id, pattern) {
  await p.waitForFunction(([i, re]) => new RegExp(re).test(document.getElementById(i).textContent),
    [id, pattern.source], { timeout: WAIT });
}

test('the first visitor sees only the set-the-password page, then the console', async () => {
  await page.goto(info.url);
  await page.waitForSelector('#setup-form', { state: 'visible', timeout: WAIT });
  assert.equal(await page.isVisible('#console'), false);
  assert.equal(await page.isVisible('#signin-form'), false);
  assert.equal(await page.isVisible('#auth-off'), false);
  assert.equal(await pageGet(page, '/api/status'), 401);

  await page.fill('#setup-password', PASSWORD);
  await page.fill('#setup-repeat', PASSWORD + 'x');
  await page.click('#setup-form button[type=submit]');
  await waitMsg(page, 'signin-msg', /differ/);
  await page.fill('#setup-repeat', PASSWORD);
  await page.click('#setup-form button[type=submit]');
  await page.waitForSelector('#console', { state: 'visible', timeout: WAIT });
  await page.waitForFunction(() => document.querySelectorAll('#transceivers td.mono').length === 2,
    null, { timeout: WAIT });
  assert.equal(await page.isVisible('#signout'), true);
  // The session cookie is out of the page's reach.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'velna_session');
  assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));

  // A POST from the page carries the CSRF token: a code goes out.
  const { emu } = await fx.ask({ op: 'mark' });
  await page.fill('#number', '005');
  await page.selectOption('#device', info.ids[0]);
  await page.click('#send-number button[type=submit]');
  await waitMsg(page, 'send-msg', /Sent: .*005/);
  const tx = await fx.ask({ op: 'transmits', since: emu, wait: 0 });
  assert.equal(tx.transmits.length >= 1, true);
});

test('a token made on the page works for a script until it is revoked there', async () => {
  await page.fill('#token-name', 'kitchen script');
  await page.click('#token-form button[type=submit]');
  await page.waitForSelector('#token-new', { state: 'visible', timeout: WAIT });
  const token = await page.inputValue('#token-secret');
  assert.match(token, /^vt_[0-9a-f]{64}$/);
  await page.waitForFunction(() => document.querySelector('#tokens tbody').textContent
    .includes('kitchen script'), null, { timeout: WAIT });
  assert.equal(await scriptGet('/api/status', token), 200);
  assert.equal(await scriptGet('/api/status'), 401);

  await page.click('#tokens tbody button');
  await waitMsg(page, 'tokens-msg', /Revoked kitchen script/);
  assert.equal(await scriptGet('/api/status', token), 401);
  assert.equal(await page.isVisible('#token-new'), false);
});

test('sign-out ends the session; a wrong password is refused, the right one signs in', async () => {
  await page.click('#signout');
  await page.waitForSelector('#signin-form', { state: 'visible', timeout: WAIT });
  assert.equal(await page.isVisible('#console'), false);
  assert.equal(await pageGet(page, '/api/status'), 401);

  await page.fill('#signin-password', 'not the password');
  await page.click('#signin-form button[type=submit]');
  await waitMsg(page, 'signin-msg', /Wrong password/);
  await page.fill('#signin-password', PASSWORD);
  await page.click('#signin-form button[type=submit]');
  await page.waitForSelector('#console', { state: 'visible', timeout: WAIT });
  assert.equal(await pageGet(page, '/api/status'), 200);
});

test('a password change signs out the other browsers and keeps this one', async () => {
  const other = await (await browser.newContext()).newPage();
  await other.goto(info.url);
  await other.fill('#signin-password', PASSWORD);
  await other.click('#signin-form button[type=submit]');
  await other.waitForSelector('#console', { state: 'visible', timeout: WAIT });

  await page.fill('#password-current', PASSWORD);
  await page.fill('#password-new', 'second owner pass');
  await page.click('#password-form button[type=submit]');
  await waitMsg(page, 'password-msg', /Password changed/);
  // The other browser finds out at its next request.
  await other.waitForSelector('#signin-form', { state: 'visible', timeout: WAIT });
  assert.equal(await pageGet(page, '/api/status'), 200);
  // This one still sends, with its new CSRF token.
  await page.click('#refresh');
  await page.fill('#number', '007');
  await page.click('#send-number button[type=submit]');
  await waitMsg(page, 'send-msg', /Sent: .*007/);

  // And a password set from a shell on the board signs this one out too.
  await fx.ask({ op: 'passwd', password: 'third owner pass' });
  await page.waitForSelector('#signin-form', { state: 'visible', timeout: WAIT });
  await other.context().close();
});
