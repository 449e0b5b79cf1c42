// What the browser tests share: the Chromium they drive and the gateway
// behind the page (gateway_fixture.py, spoken to as JSON lines).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.VELNA_CHROMIUM || '/usr/bin/chromium';
// A name of another site that, as after DNS rebinding, leads to this host.
export const REBIND = 'rebind.attacker.example';
// The network is closed: nothing may try to reach out or update itself.
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--host-resolver-rules=MAP ${REBIND} 127.0.0.1`,
];
// How long a page may take to show what a test waits for: an upper bound,
// long enough for a sanitizer build on a loaded machine, never a timing claim.
export const WAIT = 45000;

// The daemon on emulated transceivers and velna_web in front of it. args go
// to gateway_fixture.py (--auth: sign-in on), env is added to the fixture's.
export class Fixture {
  constructor({ args = [], env = {} } = {}) {
    this.proc = spawn('python3', [path.join(HERE, 'gateway_fixture.py'), ...args], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, ...env },
    });
    this.lines = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }

  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the gateway fixture ended');
    const msg = JSON.parse(value);
    if (!msg.ok) throw new Error('gateway fixture: ' + msg.error);
    return msg;
  }

  async ask(req) {
    this.proc.stdin.write(JSON.stringify(req) + '\n');
    return this.next();
  }

  async close() {
    // A fixture that already ended (it failed to start) has no exit to come.
    const ended = new Promise((resolve) => {
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) resolve(this.proc.exitCode);
      else this.proc.on('exit', resolve);
    });
    if (this.proc.stdin.writable) this.proc.stdin.end(JSON.stringify({ op: 'quit' }) + '\n');
    const code = await ended;
    assert.equal(code, 0, 'the gateway fixture did not shut down cleanly');
  }
}

// A gateway with its console, and a Chromium of its own showing the page:
// what every browser test file opens before its tests and closes after them.
export async function openConsole({ args = [] } = {}) {
  const s = { fx: new Fixture({ args }) };
  try {
    s.info = await s.fx.next();
    s.userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velna-web-chromium-'));
    s.context = await chromium.launchPersistentContext(s.userDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 900 },
      acceptDownloads: true,
    });
    s.page = s.context.pages()[0] || (await s.context.newPage());
    await s.page.goto(s.info.url);
  } catch (err) {
    // The caller gets no session to close: what was started ends here.
    await closeConsole(s).catch(() => {});
    throw err;
  }
  return s;
}

export async function closeConsole(s) {
  if (!s) return;
  try {
    if (s.context) await s.context.close();
  } finally {
    if (s.userDir) fs.rmSync(s.userDir, { recursive: true, force: true });
    if (s.fx) await s.fx.close();
  }
}
