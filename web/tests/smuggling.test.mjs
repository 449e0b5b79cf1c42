// A page of another site hides a complete console request in the body of a
// request that the console (or the HTTP library under it) refuses. Every
// refusal ends its connection, so the hidden request never runs. The console
// runs here as it does when left open to its network (VELNA_WEB_AUTH=off),
// so that nothing but the end of the connection stands in the way.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, Fixture, REBIND, WAIT } from './fixture.mjs';

let fx;
let info;
let context;
let userDir;

before(async () => {
  fx = new Fixture({ env: { VELNA_WEB_AUTH: 'off' } });
  info = await fx.next();
  userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velna-web-chromium-'));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS,
  });
});

after(async () => {
  if (context) await context.close();
  if (userDir) fs.rmSync(userDir, { recursive: true, force: true });
  if (fx) await fx.close();
});

// A complete request to the console, as a page may send it as a body.
function inner(target, body) {
  return `POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}
const SEND = inner('/api/send', JSON.stringify({ kind: 'number', value: '005', device: '0a1b2c3d' }));
const RESTART = inner('/api/restart', JSON.stringify({ confirm: true }));

test('no request hidden behind a refused one runs, whatever refused it', async () => {
  const port = new URL(info.url).port;
  const base = `http://127.0.0.1:${port}`;
  const long = 'a'.repeat(9000);
  // What a page can make the console refuse: a request line over httplib's
  // 8 KiB (414), a header line over its 8 KiB (400: cookies that the page
  // set for this host, which a fetch with credentials carries in one line),
  // a POST from another site (403), a POST by a rebinding name (421). Its
  // POST meets 403 or 421 before a 413 or 415 could be reached, and any
  // other method is first asked for with a preflight, which has no body.
  const rows = [
    { what: '414 send', url: `${base}/api/send?${long}`, body: SEND, want: 414 },
    { what: '414 restart', url: `${base}/api/restart?${long}`, body: RESTART, want: 414 },
    { what: '403 send', url: `${base}/api/send`, body: SEND, want: 403 },
    { what: '403 restart', url: `${base}/api/restart`, body: RESTART, want: 403 },
    { what: '421 send', url: `http://${REBIND}:${port}/api/send`, body: SEND, want: 421 },
    { what: '400 send', url: `${base}/api/send?cookies`, body: SEND, want: 400, cookies: true },
  ];
  const script = `
    const rows = ${JSON.stringify(rows)};
    (async () => {
      for (const r of rows.filter((r) => !r.cookies)) {
        await fetch(r.url, { mode: 'no-cors', method: 'POST', body: r.body }).catch(() => {});
      }
      for (let i = 0; i < 4; i++) document.cookie = 'pad' + i + '=' + 'b'.repeat(3000) + '; path=/';
      for (const r of rows.filter((r) => r.cookies)) {
        await fetch(r.url, { mode: 'no-cors', method: 'POST', body: r.body, credentials: 'include' })
          .catch(() => {});
      }
      document.title = 'done';
    })();`;
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>page</title><script>${script}</script>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const other = await context.newPage();
  const outcome = {};
  const urls = {};
  const cdp = await context.newCDPSession(other);
  cdp.on('Network.requestWillBeSent', (e) => { urls[e.requestId] = e.request.url; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { outcome[urls[e.requestId]] = e.statusCode; });
  other.on('requestfailed', (r) => { outcome[r.url()] ??= r.failure().errorText; });
  await cdp.send('Network.enable');
  try {
    const mark = await fx.ask({ op: 'mark' });
    // The other site shares the host 127.0.0.1 with the console (another
    // port), so the cookies it sets go to the console too.
    await other.goto(`http://127.0.0.1:${site.address().port}/`);
    await other.waitForFunction(() => document.title === 'done', null, { timeout: WAIT });
    const waitForStatuses = async () => {
      for (const deadline = Date.now() + WAIT; Date.now() < deadline;) {
        if (rows.every((r) => typeof outcome[r.url] === 'number')) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await waitForStatuses();
    // A loaded machine's browser now and then gives up on a request before
    // the answer's status reaches this test (net::ERR_ABORTED); such a
    // request is made once more, the same way, so that the refusal itself is
    // what gets judged.
    const unjudged = rows.filter((r) => typeof outcome[r.url] !== 'number');
    if (unjudged.length > 0) {
      for (const r of unjudged) delete outcome[r.url];
      await other.evaluate((again) => Promise.allSettled(again.map((r) => fetch(r.url, {
        mode: 'no-cors', method: 'POST', body: r.body, credentials: r.cookies ? 'include' : 'same-origin',
      }))), unjudged);
      await waitForStatuses();
    }
    await new Promise((r) => setTimeout(r, 1500));
    const tx = await fx.ask({ op: 'transmits', since: mark.emu });
    assert.deepEqual(tx.transmits, []);
    const log = await fx.ask({ op: 'log', since: mark.log });
    assert.deepEqual(log.lines.filter((l) => /Cmd_len|QSIRCODE|QRESTART|restarting/.test(l)), []);
    const got = Object.fromEntries(rows.map((r) => [r.what, outcome[r.url]]));
    assert.deepEqual(got, Object.fromEntries(rows.map((r) => [r.what, r.want])));
  } finally {
    await context.clearCookies();
    await other.close();
    site.closeAllConnections();
    await new Promise((resolve) => site.close(resolve));
  }

  // The hidden request, sent on its own, is a command that runs.
  const mark = await fx.ask({ op: 'mark' });
  const reply = await new Promise((resolve, reject) => {
    const s = net.connect(Number(port), '127.0.0.1', () => s.write(SEND));
    let data = '';
    s.on('data', (d) => { data += d; if (data.includes('\r\n\r\n')) { s.destroy(); resolve(data); } });
    s.on('error', reject);
  });
  assert.match(reply, /^HTTP\/1\.1 200 /);
  const tx = await fx.ask({ op: 'transmits', since: mark.emu, wait: 0 });
  assert.equal(tx.transmits.length, 1);
});
