'use strict';

// The console's page: every action goes through the JSON API of velna_web,
// which checks each value before it becomes part of a command to the gateway.

const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    const res = await fetch(path, init);
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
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
  const r = await api('GET', '/api/link');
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
  $('cloud').textContent = d.cloud === true ? 'Running' : d.cloud === false ? 'Not running' : 'Unknown';
  const body = $('transceivers').tBodies[0];
  body.replaceChildren();
  const ids = $('device-ids');
  ids.replaceChildren();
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
    const opt = document.createElement('option');
    opt.value = t.id;
    ids.appendChild(opt);
  });
  say(msg, 'Updated ' + new Date().toLocaleTimeString() + '.', true);
}

// ---- Sending ----------------------------------------------------------------

function trimBlanks(s) { return s.replace(/^ +| +$/g, ''); }

async function send(kind, value) {
  const msg = $('send-msg');
  say(msg, 'Sending…');
  const r = await api('POST', '/api/send', {
    kind,
    value,
    device: trimBlanks($('device').value),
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

async function loadNames() {
  const msg = $('names-msg');
  const r = await api('GET', '/api/names');
  if (failed(r, msg)) return;
  fillNames($('sources'), r.data.sources);
  fillNames($('sinks'), r.data.sinks);
  say(msg, r.data.problems.join(' '), r.data.problems.length ? false : undefined);
}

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

$('refresh').addEventListener('click', refreshStatus);
$('names-reload').addEventListener('click', loadNames);

loadNames();
pollLink();
setInterval(pollLink, 2000);
