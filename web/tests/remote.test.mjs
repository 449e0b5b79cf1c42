// The Remote page with the example home, at a phone's size and a desk's, in
// light and dark: presses reach the emulated transceivers and the button
// shows what the gateway did; nothing is wider than the screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, closeConsole, Fixture, openConsole, WAIT } from './fixture.mjs';

const HOME = path.join(process.env.VELNA_SOURCE_DIR || '../..', 'docs', 'home-example.xml');

let session;
let fx;
let info;
let page;

before(async () => {
  session = await openConsole({ args: ['--home=' + HOME] });
  ({ fx, info, page } = session);
});

after(async () => {
  await closeConsole(session);
});

async function open(width, height, scheme) {
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme: scheme });
  await page.goto(info.url + '/remote');
  await page.locator('#activity-buttons button.key').first().waitFor({ timeout: WAIT });
}

// Elements reaching past the viewport's right edge, controls under 40 px
// high, and text whose contrast with the background behind it is under 4.5.
async function layoutFaults() {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) faults.push('page scrolls sideways');
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > width + 0.5 || r.left < -0.5) faults.push('wider: ' + el.outerHTML.slice(0, 60));
    }
    for (const el of document.querySelectorAll('button, a, input, select')) {
      const r = el.getBoundingClientRect();
      if (r.width && r.height < 40) faults.push('short (' + r.height + ' px): ' + el.textContent);
    }
    return faults;
  }).then(async (faults) => [...faults, ...await contrastFaults()]);
}

// Visible text whose contrast with the background behind it is under 4.5.
async function contrastFaults() {
  return page.evaluate(() => {
    const faults = [];
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || c[3] > 0) return c;
      }
      return [255, 255, 255];
    };
    for (const el of document.querySelectorAll('button, a, h1, h2, h3, p, span, td, th, label')) {
      if (!el.textContent.trim() || !el.getClientRects().length || el.disabled) continue;
      const a = lum(rgb(getComputedStyle(el).color));
      const b = lum(behind(el));
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) faults.push('contrast ' + ratio.toFixed(2) + ': ' + el.textContent.trim());
    }
    return faults;
  });
}

async function background() {
  return page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
}

async function press(selector) {
  const key = page.locator(selector);
  await key.click();
  await page.waitForFunction((s) => {
    const b = document.querySelector(s);
    return b.dataset.state === 'sent' || b.dataset.state === 'refused';
  }, selector, { timeout: 60000 });
  return { state: await key.getAttribute('data-state'), result: await key.locator('.result').textContent() };
}

test('at a phone\'s size: Watch TV reaches both transceivers, and the button says sent', async () => {
  await open(390, 844, 'light');
  assert.deepEqual(await page.locator('#activity-buttons button.key .label').allTextContents(),
    ['Watch TV', 'Listen to music', 'Off']);
  // Power first, then the inputs, then the rest.
  assert.deepEqual(await page.locator('section[data-device="TV"] button.key .label').allTextContents(),
    ['POWER_ON', 'POWER_OFF', 'TUNER', 'HDMI1', 'MUTE']);
  assert.deepEqual(await page.locator('nav a').allTextContents(), ['Remote', 'Console']);
  assert.deepEqual(await layoutFaults(), []);
  const light = await background();

  const mark = await fx.ask({ op: 'mark' });
  assert.deepEqual(await press('#activity-buttons button[data-name="Watch TV"]'), { state: 'sent', result: 'sent' });
  assert.equal(await page.textContent('#remote-msg'), 'Watch TV: sent');
  // TV: POWER_ON, TUNER; the amplifier: POWER, TV. Each a code of its own.
  const tx = (await fx.ask({ op: 'transmits', since: mark.emu })).transmits;
  const on = (dev) => tx.filter((t) => t.dev === dev).map((t) => JSON.stringify(t.ticks));
  assert.equal(on(0).length, 2, JSON.stringify(tx));
  assert.equal(on(1).length, 2, JSON.stringify(tx));
  assert.equal(new Set([...on(0), ...on(1)]).size, 4);
  await page.locator('#activity-now', { hasText: 'Now: Watch TV' }).waitFor({ timeout: WAIT });
  assert.deepEqual(await layoutFaults(), []);

  // Dark preference: the colours change, and still hold their contrast.
  await open(390, 844, 'dark');
  assert.notEqual(await background(), light);
  assert.deepEqual(await layoutFaults(), []);
});

test('at a desk\'s size, dark: a device button is sent, and a refused press shows the gateway\'s reason', async () => {
  // A button the page was told of and the gateway does not know, as after
  // the home file changed behind the page.
  await page.route('**/api/home', async (route) => {
    const home = await (await route.fetch()).json();
    home.devices.find((d) => d.name === 'TV').buttons.push({ name: 'EJECT', input: false });
    await route.fulfill({ json: home });
  });
  try {
    await open(1280, 900, 'dark');
    assert.deepEqual(await layoutFaults(), []);
    const mark = await fx.ask({ op: 'mark' });
    assert.deepEqual(await press('section[data-device="TV"] button[data-name="MUTE"]'),
      { state: 'sent', result: 'sent' });
    const tx = (await fx.ask({ op: 'transmits', since: mark.emu, wait: 0 })).transmits;
    assert.deepEqual(tx.map((t) => t.dev), [0]);

    const refused = await fx.ask({ op: 'mark' });
    assert.deepEqual(await press('section[data-device="TV"] button[data-name="EJECT"]'),
      { state: 'refused', result: 'unknown button EJECT of TV' });
    assert.equal(await page.textContent('#remote-msg'), 'TV EJECT: unknown button EJECT of TV');
    assert.match(await page.getAttribute('#remote-msg', 'role'), /^status$/);
    assert.deepEqual((await fx.ask({ op: 'transmits', since: refused.emu })).transmits, []);
    assert.deepEqual(await layoutFaults(), []);
  } finally {
    await page.unroute('**/api/home');
  }
  // The Console page follows the same preference through the same properties.
  const seen = {};
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(info.url + '/');
    await page.locator('#codes tbody tr[data-number]').first().waitFor({ timeout: WAIT });
    await page.locator('#link', { hasText: 'Connected' }).waitFor({ timeout: WAIT });
    seen[scheme] = await background();
    assert.deepEqual(await contrastFaults(), [], scheme);
  }
  assert.notEqual(seen.dark, seen.light);
});

test('with sign-in on, the page sends to the Console page first, and presses carry the session', async () => {
  const signed = new Fixture({ args: ['--auth', '--home=' + HOME] });
  let browser;
  try {
    const at = await signed.next();
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    const p = await (await browser.newContext({ viewport: { width: 390, height: 844 } })).newPage();
    await p.goto(at.url + '/remote');
    await p.waitForSelector('#remote-signin', { state: 'visible', timeout: WAIT });
    assert.equal(await p.textContent('#remote-msg'), 'Not signed in.');
    assert.equal(await p.locator('#activity-buttons button').count(), 0);

    // The first run's password, set on the Console page.
    await p.click('#remote-signin a');
    await p.fill('#setup-password', 'remote owner pass');
    await p.fill('#setup-repeat', 'remote owner pass');
    await p.click('#setup-form button[type=submit]');
    await p.waitForSelector('#console', { state: 'visible', timeout: WAIT });
    await p.click('nav a[href="/remote"]');
    const mute = p.locator('section[data-device="TV"] button[data-name="MUTE"]');
    await mute.click();
    await p.waitForFunction(() => {
      const b = document.querySelector('section[data-device="TV"] button[data-name="MUTE"]');
      return b.dataset.state === 'sent' || b.dataset.state === 'refused';
    }, null, { timeout: WAIT });
    assert.equal(await mute.locator('.result').textContent(), 'sent');
  } finally {
    if (browser) await browser.close();
    await signed.close();
  }
});
