'use strict';

// The console's page: every action goes through the JSON API of velna_web,
// which checks each value before it becomes part of a command to the gateway.

const $ = (id) => document.getElementById(id);

// The session's CSRF token, which every POST carries; the session itself is
// an HttpOnly cookie the page never sees.
let csrf = '';
// Counts the sessions this page has opened: a request sent under an earlier
// one (a poll in flight during a password change) may come back 401 without
// the page being signed out.
let sessionEpoch = 0;

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (method === 'POST' && csrf) init.headers['X-CSRF-Token'] = csrf;
  const epoch = sessionEpoch;
  try {
    const res = await fetch(path, init);
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    // The session ended (signed out elsewhere, expired, password changed).
    if (res.status === 401 && data.signin && path !== '/api/session' && epoch === sessionEpoch) {
      showSignIn(data.setup);
    }
    return { status: res.status, data };
  } catch (e) {
    return { status: 0, data: { error: 'The console does not answer.' } };
  }
}

function say(el, text, ok) {
  el.textContent = text;
  el.className = 'msg' + (ok === true ? ' ok' : ok === false ? ' bad' : '');
}

// ---- Connection to the gateway ----------------------------------------------

let reachable = null;

function showLink(state) {
  const badge = $('link');
  const up = state === 'ready';
  if (state === 'ready') {
    badge.textContent = 'Connected';
    badge.className = 'badge badge-ok';
  } else if (state === 'console-down') {
    badge.textContent = 'Console offline';
    badge.className = 'badge badge-bad';
  } else {
    badge.textContent = 'Gateway unreachable';
    badge.className = 'badge badge-bad';
  }
  $('unreachable').hidden = up;
  const was = reachable;
  reachable = up;
  if (up && was !== true) refreshStatus();
}

async function pollLink() {
  if (!signedIn) return;
  const r = await api('GET', '/api/link');
  if (r.status === 401) return;
  showLink(r.status === 200 ? r.data.state : 'console-down');
}

// Answers that say the gateway cannot be reached also switch the page to its
// unreachable state at once, without waiting for the next poll.
function failed(r, el) {
  if (r.status === 200) return false;
  if (r.status === 503) showLink('down');
  say(el, r.data.error || ('Request failed (' + r.status + ').'), false);
  return true;
}

// ---- Gateway status ---------------------------------------------------------

async function refreshStatus() {
  const msg = $('gateway-msg');
  say(msg, 'Asking the gateway…');
  const r = await api('GET', '/api/status');
  if (failed(r, msg)) return;
  const d = r.data;
  $('version').textContent = d.version || '–';
  $('itach-dialect').textContent = d.itach_dialect || '–';
  $('cloud').textContent = d.cloud === true ? 'Running' : d.cloud === false ? 'Not running' : 'Unknown';
  const body = $('transceivers').tBodies[0];
  body.replaceChildren();
  if (!d.transceivers.length) {
    const tr = body.insertRow();
    const td = tr.insertCell();
    td.colSpan = 3;
    td.className = 'muted';
    td.textContent = 'No transceiver attached.';
  }
  d.transceivers.forEach((t, i) => {
    const tr = body.insertRow();
    tr.insertCell().textContent = String(i + 1);
    tr.insertCell().textContent = t.version;
    const id = tr.insertCell();
    id.className = 'mono';
    id.textContent = t.id;
  });
  attachedIds = d.transceivers.map((t) => t.id).filter((id) => id !== '');
  fillDevicePickers();
  say(msg, 'Updated ' + new Date().toLocaleTimeString() + '.', true);
}

// ---- Choosing a transceiver -----------------------------------------------------

// The ids of the attached transceivers, from the last status; transceivers
// are chosen from them, never typed.
let attachedIds = [];

// Fills a select with ids, keeping its choice where it is still offered. A
// first option (value "") is kept when the select has one marked data-any.
function fillIds(select, ids, label) {
  const was = select.value;
  const keep = [...select.options].filter((o) => o.dataset.any !== undefined);
  const opts = ids.map((id) => {
    const o = document.createElement('option');
    o.value = id;
    o.textContent = label ? label(id) : id;
    return o;
  });
  select.replaceChildren(...keep, ...opts);
  if ([...select.options].some((o) => o.value === was)) select.value = was;
}

// Every select of class "attached" offers the attached transceivers.
function fillDevicePickers() {
  for (const s of document.querySelectorAll('select.attached')) fillIds(s, attachedIds);
}

// ---- Sending ----------------------------------------------------------------

function trimBlanks(s) { return s.replace(/^ +| +$/g, ''); }

async function send(kind, value) {
  const msg = $('send-msg');
  say(msg, 'Sending…');
  const r = await api('POST', '/api/send', {
    kind,
    value,
    device: $('device').value,
    repeat: $('repeat').value,
  });
  if (failed(r, msg)) return;
  say(msg, 'Sent: ' + r.data.command, true);
}

$('send-number').addEventListener('submit', (e) => {
  e.preventDefault();
  send('number', trimBlanks($('number').value));
});
$('send-name').addEventListener('submit', (e) => {
  e.preventDefault();
  send('name', trimBlanks($('name').value));
});
$('send-pronto').addEventListener('submit', (e) => {
  e.preventDefault();
  // Pasted codes often come wrapped over several lines; the words are what count.
  send('pronto', $('pronto').value.trim().split(/\s+/).join(' '));
});

// ---- Capture ----------------------------------------------------------------

let captureTimer = null;

async function startCapture() {
  const msg = $('capture-msg');
  const btn = $('capture-start');
  clearTimeout(captureTimer);
  btn.disabled = true;
  say(msg, 'Arming…');
  const r = await api('POST', '/api/capture', {});
  if (failed(r, msg)) { btn.disabled = false; return; }
  const armedSeq = r.data.armed_seq;
  const until = Date.now() + 120000;
  say(msg, 'Waiting: hold the remote\'s button for a moment…');
  const poll = async () => {
    const c = await api('GET', '/api/capture');
    if (c.status === 200 && c.data.seq > armedSeq) {
      $('captured').value = c.data.pronto;
      const dec = c.data.decoded;
      $('capture-decoded').textContent = dec && dec.protocol ? dec.description : 'Protocol: unknown';
      drawSignal(c.data.pronto);
      $('copy').disabled = false;
      $('use').disabled = false;
      say(msg, 'Captured.', true);
      btn.disabled = false;
      return;
    }
    if (c.status === 200 && !c.data.armed) {
      say(msg, 'Capture cancelled: the connection to the gateway was lost.', false);
      btn.disabled = false;
      return;
    }
    if (Date.now() > until) {
      say(msg, 'No code arrived. Press Capture and try again.', false);
      btn.disabled = false;
      return;
    }
    captureTimer = setTimeout(poll, 400);
  };
  captureTimer = setTimeout(poll, 400);
}

async function copyCaptured() {
  const text = $('captured').value;
  const msg = $('capture-msg');
  try {
    await navigator.clipboard.writeText(text);
    say(msg, 'Copied.', true);
    return;
  } catch (e) {
    // Outside a secure context (plain http on the LAN) the clipboard API is
    // missing; selecting the text and copying still works.
  }
  const area = $('captured');
  area.focus();
  area.select();
  const ok = document.execCommand && document.execCommand('copy');
  say(msg, ok ? 'Copied.' : 'Select the text and copy it by hand.', ok ? true : undefined);
}

// ---- The signal: a mark/space plot and the decoded protocol ------------------

const SVG_NS = 'http://www.w3.org/2000/svg';
const PLOT = { width: 1000, height: 140, left: 24, right: 24, high: 20, low: 90, axis: 108 };

function svg(name, attrs, text) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

// A tick step of 1, 2 or 5 times a power of ten ms, for about eight ticks.
function tickStep(totalMs) {
  const rough = totalMs / 8;
  const power = 10 ** Math.floor(Math.log10(rough));
  return [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
}

// "Protocol: NEC1 D=4 F=8", as the gateway decoded a code.
function describe(code) {
  return 'Protocol: ' + (code.protocol ? code.description : 'unknown');
}

// Draws a code's durations (as /api/decode and /api/render give them) into a
// figure holding an svg and a figcaption.
function plotCode(box, code) {
  const plot = box.querySelector('svg');
  const d = code.intro.concat(code.repeat);
  if (d.length === 0) {
    box.hidden = true;
    return;
  }
  // The time axis ends with the last mark: the gap after it would leave the
  // frame a sliver of the width.
  const shown = d.slice(0, d.length - 1);
  const totalUs = shown.reduce((a, b) => a + b, 0);
  const scale = (PLOT.width - PLOT.left - PLOT.right) / totalUs;
  let x = PLOT.left;
  let path = `M${PLOT.left} ${PLOT.low}`;
  shown.forEach((us, i) => {
    const x2 = x + us * scale;
    path += i % 2 === 0 ? ` V${PLOT.high} H${x2.toFixed(2)} V${PLOT.low}` : ` H${x2.toFixed(2)}`;
    x = x2;
  });
  const parts = [svg('path', { class: 'trace', d: path })];
  parts.push(svg('line', { class: 'axis', x1: PLOT.left, x2: PLOT.width - PLOT.right,
    y1: PLOT.axis, y2: PLOT.axis }));
  const totalMs = totalUs / 1000;
  const step = tickStep(totalMs);
  for (let k = 0; k * step <= totalMs + 1e-9; k++) {
    const ms = k * step;
    const tx = PLOT.left + ms * 1000 * scale;
    parts.push(svg('line', { class: 'axis', x1: tx, x2: tx, y1: PLOT.axis, y2: PLOT.axis + 5 }));
    parts.push(svg('text', { class: 'tick-label', x: tx, y: PLOT.axis + 18,
      'text-anchor': 'middle' }, `${+ms.toFixed(3)} ms`));
  }
  plot.setAttribute('viewBox', `0 0 ${PLOT.width} ${PLOT.height}`);
  plot.replaceChildren(...parts);
  const gap = d[d.length - 1] / 1000;
  box.querySelector('figcaption').textContent = `${d.length / 2} marks, ${totalMs.toFixed(1)} ms, ` +
    `then a gap of ${gap.toFixed(1)} ms; carrier ${(code.carrier_hz / 1000).toFixed(1)} kHz.`;
  box.hidden = false;
}

// Asks the gateway to read and decode a Pronto text, and draws it in the
// Signal section.
async function drawSignal(text) {
  const r = await api('POST', '/api/decode', { pronto: text });
  if (r.status !== 200) {
    $('plot-box').hidden = true;
    say($('decoded'), r.data.error || ('Request failed (' + r.status + ').'), false);
    return;
  }
  plotCode($('plot-box'), r.data);
  say($('decoded'), describe(r.data), r.data.protocol ? true : undefined);
}

$('draw').addEventListener('click', () => drawSignal($('pronto').value));

$('capture-start').addEventListener('click', startCapture);
$('copy').addEventListener('click', copyCaptured);
$('use').addEventListener('click', () => {
  $('pronto').value = $('captured').value;
  $('pronto').focus();
});

// ---- Code names -------------------------------------------------------------

function fillNames(el, list) {
  el.replaceChildren();
  if (!list.length) {
    const p = document.createElement('span');
    p.className = 'muted';
    p.textContent = 'None defined.';
    el.appendChild(p);
  }
  for (const c of list) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = c.name;
    const n = document.createElement('span');
    n.className = 'number';
    n.textContent = String(c.number);
    b.appendChild(n);
    b.disabled = !c.sendable;
    b.title = c.sendable ? 'Send ' + c.name : 'This name cannot be sent by name.';
    b.dataset.name = c.name;
    b.addEventListener('click', () => send('name', c.name));
    el.appendChild(b);
  }
}

let names = { sources: [], sinks: [] };

async function loadNames() {
  const msg = $('names-msg');
  const r = await api('GET', '/api/names');
  if (failed(r, msg)) return;
  names = r.data;
  fillNames($('sources'), r.data.sources);
  fillNames($('sinks'), r.data.sinks);
  say(msg, r.data.problems.join(' '), r.data.problems.length ? false : undefined);
  renderCodes();
}

// ---- Code library -------------------------------------------------------------

// The page of the library shown: its codes, where it starts, how many codes
// match the search in all.
let codes = [];
let codesOffset = 0;
let codesTotal = 0;
const CODES_PER_PAGE = 50;

// The version of the code files this page last read; every change names it,
// and the console refuses a change made against files changed since.
let libraryVersion = '';

// The names a code number has in the definitions files.
function namesOf(number) {
  const found = [];
  for (const c of names.sources) if (c.number === number) found.push({ name: c.name, kind: 'source' });
  for (const c of names.sinks) if (c.number === number) found.push({ name: c.name, kind: 'sink' });
  return found;
}

function button(text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

// Sends one change; true when it was made. A conflict offers to reload.
async function change(body, msg) {
  const r = await api('POST', '/api/library', { ...body, version: libraryVersion });
  if (r.status === 409 && r.data.taken) {
    say(msg, r.data.error, false);
    return { taken: true, free: r.data.free };
  }
  if (r.status === 409) {
    $('codes-conflict').hidden = false;
    say(msg, r.data.error || 'The code files have changed.', false);
    return false;
  }
  if (failed(r, msg)) return false;
  libraryVersion = r.data.version;
  return r.data;
}

// Saves a code, and names it when a name is given. A taken number is replaced
// only once the user agrees; otherwise the first free number is put in
// numberField for the next try. The message says what was done, also when
// the code was saved and its name was not.
async function saveCode(fields, name, kind, msg, numberField) {
  const { device, number } = fields;
  say(msg, 'Saving…');
  let done = await change({ action: 'save_code', ...fields }, msg);
  if (done && done.taken) {
    const free = done.free === null ? '' : ' OK replaces it; Cancel keeps it, and the first free number is ' + done.free + '.';
    if (!window.confirm('Code ' + number + ' of ' + device + ' exists. Replace it?' + free)) {
      if (done.free !== null) numberField.value = String(done.free);
      say(msg, 'Not saved: code ' + number + ' of ' + device + ' exists.' +
        (done.free === null ? '' : ' The first free number, ' + done.free + ', is filled in.'), false);
      return;
    }
    done = await change({ action: 'save_code', ...fields, replace: true }, msg);
  }
  if (!done || done.taken) return;
  let text = 'Saved code ' + number + ' of ' + device + '.';
  let ok = true;
  if (name !== '') {
    const named = await change({ action: 'add_name', kind, number, name }, msg);
    if (named && !named.taken) {
      text = 'Saved code ' + number + ' of ' + device + ' as ' + name + ' (' + kind + ').';
    } else {
      text += ' The name ' + name + ' was not added: ' + msg.textContent;
      ok = false;
    }
  }
  await reloadLibrary();
  say(msg, text, ok);
}

// Codes first: their answer carries the version the next change names, and the
// list is shown complete only once the names are in as well.
async function reloadLibrary() {
  $('codes-conflict').hidden = true;
  await loadCodes();
  await loadNames();
}

function namesCell(number) {
  const td = document.createElement('td');
  const msg = $('codes-msg');
  for (const n of namesOf(number)) {
    const chip = document.createElement('span');
    chip.className = 'chip';
    chip.dataset.name = n.name;
    chip.dataset.kind = n.kind;
    chip.append(n.name + ' (' + n.kind + ') ');
    chip.append(button('Rename', 'rename-name', async () => {
      const to = window.prompt('New name for ' + n.name + ':', n.name);
      if (to === null || to === n.name) return;
      if (await change({ action: 'rename_name', kind: n.kind, name: n.name, new_name: to }, msg)) {
        await reloadLibrary();
        say(msg, 'Renamed ' + n.name + ' to ' + to + '.', true);
      }
    }));
    chip.append(button('×', 'delete-name', async () => {
      if (!window.confirm('Delete the name ' + n.name + '?')) return;
      if (await change({ action: 'delete_name', kind: n.kind, name: n.name }, msg)) {
        await reloadLibrary();
        say(msg, 'Deleted the name ' + n.name + '.', true);
      }
    }));
    td.append(chip);
  }
  td.append(button('Name…', 'add-name', async () => {
    const name = window.prompt('Name for code ' + number + ':');
    if (name === null || name === '') return;
    const kind = window.confirm('Name ' + name + ' as a source? (Cancel names it as a sink.)')
      ? 'source' : 'sink';
    if (await change({ action: 'add_name', kind, number, name }, msg)) {
      await reloadLibrary();
      say(msg, 'Named code ' + number + ' ' + name + '.', true);
    }
  }));
  return td;
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function renderCodes() {
  const body = $('codes').querySelector('tbody');
  const rows = [];
  for (const c of codes) {
    const tr = document.createElement('tr');
    tr.dataset.device = c.device;
    tr.dataset.number = String(c.number);
    const isIr = c.kind === 'ir';
    const protocol = c.type === 0 ? (c.protocol || 'unknown') : '';
    const protoCell = cell(protocol, 'protocol');
    if (c.description) protoCell.title = c.description;
    tr.append(cell(c.device, 'mono'), cell(String(c.number).padStart(3, '0'), 'mono'),
      cell(isIr ? 'IR' : 'Network action'), namesCell(c.number), protoCell);
    const actions = document.createElement('td');
    const sendBtn = document.createElement('button');
    sendBtn.type = 'button';
    sendBtn.textContent = 'Send';
    sendBtn.className = 'send-code';
    sendBtn.disabled = !c.sendable;
    sendBtn.addEventListener('click', () => sendCode(c.device, c.number));
    actions.append(sendBtn);
    if (c.type === 0) {
      const drawBtn = document.createElement('button');
      drawBtn.type = 'button';
      drawBtn.textContent = 'Draw';
      drawBtn.className = 'draw-code';
      drawBtn.addEventListener('click', () => drawSignal(c.data));
      actions.append(drawBtn);
    }
    actions.append(button('Delete', 'delete-code', async () => {
      const msg = $('codes-msg');
      if (!window.confirm('Delete code ' + c.number + ' of ' + c.device + '?')) return;
      // A name left behind would send whatever code takes the number later.
      const named = namesOf(c.number).map((n) => n.name);
      const withNames = named.length > 0 && window.confirm('Also delete its name' +
        (named.length > 1 ? 's ' : ' ') + named.join(', ') +
        '? Names are shared by all transceivers. (Cancel keeps them.)');
      const body = { action: 'delete_code', device: c.device, number: c.number, names: withNames };
      const r = await api('POST', '/api/library', { ...body, version: libraryVersion });
      const gone = (r.data.deleted_names || []).map((n) => n.name);
      if (r.status === 409) {
        $('codes-conflict').hidden = false;
        say(msg, r.data.error || 'The code files have changed.', false);
        return;
      }
      if (r.status !== 200 && !gone.length) {
        failed(r, msg);
        if (!/^Deleted code/.test(r.data.error || '')) return;
      }
      await reloadLibrary();
      if (r.status !== 200) {
        say(msg, r.data.error, false);
      } else {
        say(msg, 'Deleted code ' + c.number + ' of ' + c.device +
          (gone.length ? ' and its name' + (gone.length > 1 ? 's ' : ' ') + gone.join(', ') : '') + '.', true);
      }
    }));
    tr.append(actions);
    rows.push(tr);
  }
  if (!rows.length) {
    const tr = document.createElement('tr');
    const td = cell(codesTotal === 0 && $('codes-q').value.trim() !== '' ? 'No code matches.' :
      'No codes.', 'muted');
    td.colSpan = 6;
    tr.append(td);
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  const last = Math.min(codesOffset + codes.length, codesTotal);
  $('codes-page').textContent = codesTotal === 0 ? '0 codes' :
    `${codesOffset + 1}–${last} of ${codesTotal}`;
  $('codes-prev').disabled = codesOffset === 0;
  $('codes-next').disabled = last >= codesTotal;
}

async function sendCode(device, number) {
  const msg = $('codes-msg');
  say(msg, 'Sending…');
  const r = await api('POST', '/api/send', {
    kind: 'number', value: String(number).padStart(3, '0'), device, repeat: $('repeat').value,
  });
  if (failed(r, msg)) return;
  say(msg, 'Sent: ' + r.data.command, true);
}

// The transceivers that have codes in the database, for the library's filter.
let databaseIds = [];

// One page of the codes that match the search, from offset on (the page the
// library shows when none is given).
async function loadCodes(offset) {
  const msg = $('codes-msg');
  const q = new URLSearchParams({
    q: $('codes-q').value.trim(),
    device: $('codes-device').value,
    offset: String(offset === undefined ? codesOffset : offset),
    limit: String(CODES_PER_PAGE),
  });
  const r = await api('GET', '/api/library/codes?' + q);
  if (failed(r, msg)) return;
  codes = r.data.codes;
  codesOffset = r.data.offset;
  codesTotal = r.data.total;
  libraryVersion = r.data.version;
  databaseIds = r.data.devices;
  fillIds($('codes-device'), databaseIds,
    (id) => (attachedIds.some((a) => a.toLowerCase() === id.toLowerCase()) ? id + ' (attached)' : id));
  // A page past the end (codes deleted meanwhile) gives way to the last one.
  if (codes.length === 0 && codesOffset > 0 && codesTotal > 0) {
    await loadCodes(Math.floor((codesTotal - 1) / CODES_PER_PAGE) * CODES_PER_PAGE);
    return;
  }
  renderCodes();
  // What the table shows, for whoever waits for a search's answer.
  $('codes').dataset.query = q.toString();
  say(msg, r.data.problems.join(' '), r.data.problems.length ? false : undefined);
  // The pages of codes.js pick from the same transceivers.
  document.dispatchEvent(new Event('library-loaded'));
}

$('codes-search').addEventListener('submit', (e) => {
  e.preventDefault();
  loadCodes(0);
});
$('codes-device').addEventListener('change', () => loadCodes(0));
$('codes-prev').addEventListener('click', () => loadCodes(Math.max(0, codesOffset - CODES_PER_PAGE)));
$('codes-next').addEventListener('click', () => loadCodes(codesOffset + CODES_PER_PAGE));

// ---- Restart ----------------------------------------------------------------

$('restart-btn').addEventListener('click', async () => {
  const msg = $('restart-msg');
  if (!window.confirm('Restart the gateway now? Every connection is closed.')) {
    say(msg, 'Not restarted.');
    return;
  }
  const r = await api('POST', '/api/restart', { confirm: true });
  if (failed(r, msg)) return;
  say(msg, 'The gateway is restarting.', true);
  showLink('down');
});

// ---- Backup ------------------------------------------------------------------

// A file's bytes as base64, a piece at a time (a whole file in one call to
// String.fromCharCode would overflow the argument list).
function base64Of(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

$('restore-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('backup-msg');
  const file = $('restore-file').files[0];
  if (!file) return;
  if (!window.confirm('Replace the code databases with the backup ' + file.name + '?')) return;
  say(msg, 'Restoring…');
  const backup = base64Of(await file.arrayBuffer());
  const r = await api('POST', '/api/restore', { version: libraryVersion, backup });
  if (r.status === 409) {
    $('codes-conflict').hidden = false;
    say(msg, r.data.error || 'The code files have changed.', false);
    return;
  }
  if (failed(r, msg)) return;
  libraryVersion = r.data.version;
  const left = r.data.missing && r.data.missing.length
    ? ' The backup had no ' + r.data.missing.join(', ') + '; left as it was.' : '';
  say(msg, 'Restored from ' + file.name + '.' + left, true);
  await reloadLibrary();
});

$('refresh').addEventListener('click', refreshStatus);
$('names-reload').addEventListener('click', loadNames);
$('codes-reload').addEventListener('click', reloadLibrary);
$('codes-conflict-reload').addEventListener('click', reloadLibrary);
$('save-use-captured').addEventListener('click', () => {
  $('save-data').value = $('captured').value;
  $('save-type').value = '0';
});
$('save-code').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('save-msg');
  const type = Number($('save-type').value);
  const device = $('save-device').value;
  const number = trimBlanks($('save-number').value);
  const raw = $('save-data').value.trim();
  // Pronto text may come wrapped over lines; a URL is taken as typed.
  const data = type === 0 ? raw.split(/\s+/).join(' ') : raw;
  const name = trimBlanks($('save-name').value);
  await saveCode({ device, number, type, data }, name, $('save-name-kind').value, msg,
    $('save-number'));
});

// ---- Sign-in ------------------------------------------------------------------

let signedIn = false;
let polling = null;

function showSignIn(setup) {
  signedIn = false;
  csrf = '';
  $('console').hidden = true;
  $('link').hidden = true;
  $('signout').hidden = true;
  $('signin-box').hidden = false;
  $('setup-form').hidden = !setup;
  $('signin-form').hidden = !!setup;
  $('signin-title').textContent = setup ? 'Set the console password' : 'Sign in';
  (setup ? $('setup-password') : $('signin-password')).focus();
}

function startConsole(auth) {
  signedIn = true;
  $('signin-box').hidden = true;
  $('console').hidden = false;
  $('link').hidden = false;
  $('auth-off').hidden = auth;
  $('signout').hidden = !auth;
  $('access').hidden = !auth;
  $('token-new').hidden = true;
  loadNames();
  loadCodes();
  document.dispatchEvent(new Event('console-started'));
  if (auth) loadTokens();
  pollLink();
  if (!polling) polling = setInterval(pollLink, 2000);
}

async function boot() {
  const r = await api('GET', '/api/session');
  if (r.status === 200) {
    csrf = r.data.csrf || '';
    startConsole(r.data.auth !== false);
  } else if (r.status === 401) {
    showSignIn(r.data.setup);
  } else {
    showLink('console-down');
    setTimeout(boot, 2000);
  }
}

// The answer to a sign-in or a password change opens a session.
function signedInWith(r, msg) {
  if (r.status !== 200) {
    say(msg, r.data.error || 'Not signed in.', false);
    return false;
  }
  csrf = r.data.csrf;
  sessionEpoch += 1;
  say(msg, '');
  startConsole(true);
  return true;
}

$('setup-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('signin-msg');
  if ($('setup-password').value !== $('setup-repeat').value) {
    say(msg, 'The two passwords differ.', false);
    return;
  }
  say(msg, 'Setting the password…');
  const r = await api('POST', '/api/password', { password: $('setup-password').value });
  if (signedInWith(r, msg)) $('setup-password').value = $('setup-repeat').value = '';
});

$('signin-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('signin-msg');
  say(msg, 'Signing in…');
  const r = await api('POST', '/api/session', { password: $('signin-password').value });
  if (signedInWith(r, msg)) $('signin-password').value = '';
});

$('signout').addEventListener('click', async () => {
  await api('POST', '/api/session/end', {});
  showSignIn(false);
});

$('password-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('password-msg');
  say(msg, 'Changing the password…');
  const r = await api('POST', '/api/password',
    { current: $('password-current').value, password: $('password-new').value });
  if (r.status !== 200) {
    say(msg, r.data.error || 'The password was not changed.', false);
    return;
  }
  csrf = r.data.csrf;
  sessionEpoch += 1;
  // A poll that lost the old session on the way may have shown the sign-in
  // form meanwhile; this page holds the new session.
  if (!signedIn) startConsole(true);
  $('password-current').value = $('password-new').value = '';
  say(msg, 'Password changed; every other browser is signed out.', true);
});

function madeOn(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 16).replace('T', ' ');
}

async function loadTokens() {
  const r = await api('GET', '/api/tokens');
  const body = $('tokens').tBodies[0];
  body.replaceChildren();
  if (r.status !== 200) {
    say($('tokens-msg'), r.data.error || 'The tokens could not be read.', false);
    return;
  }
  for (const t of r.data.tokens) {
    const tr = document.createElement('tr');
    const name = document.createElement('td');
    name.textContent = t.name;
    const made = document.createElement('td');
    made.textContent = madeOn(t.created);
    const act = document.createElement('td');
    const revoke = document.createElement('button');
    revoke.type = 'button';
    revoke.className = 'danger';
    revoke.textContent = 'Revoke';
    revoke.addEventListener('click', async () => {
      const rr = await api('POST', '/api/tokens/revoke', { id: t.id });
      say($('tokens-msg'), rr.status === 200 ? 'Revoked ' + t.name + '.' : rr.data.error,
        rr.status === 200);
      $('token-new').hidden = true;
      loadTokens();
    });
    act.append(revoke);
    tr.append(name, made, act);
    body.append(tr);
  }
}

$('token-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const r = await api('POST', '/api/tokens', { name: $('token-name').value.trim() });
  if (r.status !== 200) {
    say($('tokens-msg'), r.data.error || 'No token was made.', false);
    return;
  }
  $('token-secret').value = r.data.token;
  $('token-new').hidden = false;
  $('token-name').value = '';
  say($('tokens-msg'), 'Made ' + r.data.name + '.', true);
  loadTokens();
});

boot();
