'use strict';

// The remote: the home's activities, devices and groups as buttons. Each
// press goes to the console's home routes; the button shows what the gateway
// did with it, and the status line repeats it for screen readers.

const $ = (id) => document.getElementById(id);
let csrf = '';

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (method === 'POST' && csrf) init.headers['X-CSRF-Token'] = csrf;
  try {
    const res = await fetch(path, init);
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    return { status: res.status, data };
  } catch (e) {
    return { status: 0, data: { error: 'The console does not answer.' } };
  }
}

function say(text, ok) {
  const msg = $('remote-msg');
  msg.textContent = text;
  msg.className = 'msg' + (ok === true ? ' ok' : ok === false ? ' bad' : '');
}

// What a press answer means, in words.
function outcome(r) {
  if (r.status === 200) return { ok: true, text: 'sent' };
  if (r.status === 401) return { ok: false, text: 'sign in first' };
  return { ok: false, text: r.data.error || 'failed (' + r.status + ')' };
}

function key(label, what, route, body) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'key';
  b.dataset.name = label;
  const name = document.createElement('span');
  name.className = 'label';
  name.textContent = label;
  const result = document.createElement('span');
  result.className = 'result';
  b.append(name, result);
  b.addEventListener('click', async () => {
    b.disabled = true;
    b.dataset.state = 'sending';
    result.textContent = 'sending…';
    const r = await api('POST', route, body);
    const o = outcome(r);
    b.dataset.state = o.ok ? 'sent' : 'refused';
    result.textContent = o.text;
    b.disabled = false;
    say(what + ': ' + o.text, o.ok);
    if (o.ok) loadState();
  });
  return b;
}

function section(id, title) {
  const s = document.createElement('section');
  s.id = id;
  const h = document.createElement('h2');
  h.id = id + '-title';
  s.setAttribute('aria-labelledby', h.id);
  h.textContent = title;
  s.append(h);
  return s;
}

function pad(buttons) {
  const div = document.createElement('div');
  div.className = 'pad';
  div.append(...buttons);
  return div;
}

// Power first, then the inputs, then the rest, each in the file's order.
function ordered(buttons) {
  const power = buttons.filter((b) => /^POWER/i.test(b.name));
  const inputs = buttons.filter((b) => b.input && !power.includes(b));
  const rest = buttons.filter((b) => !power.includes(b) && !inputs.includes(b));
  return [['Power', power], ['Inputs', inputs], ['Buttons', rest]].filter(([, list]) => list.length);
}

function render(home) {
  const acts = $('activity-buttons');
  acts.replaceChildren();
  for (const a of home.activities) {
    acts.append(key(a.name, a.name, '/api/home/activity', { name: a.name }));
  }
  if (home.activities.length) acts.append(key('Off', 'Off', '/api/home/activity', { name: 'Off' }));
  $('activities').hidden = home.activities.length === 0;

  const devices = $('devices');
  devices.replaceChildren();
  home.devices.forEach((d, i) => {
    const s = section('device-' + i, d.name);
    s.dataset.device = d.name;
    const state = document.createElement('span');
    state.className = 'state';
    s.firstChild.append(' ', state);
    for (const [title, list] of ordered(d.buttons)) {
      const h = document.createElement('h3');
      h.textContent = title;
      s.append(h, pad(list.map((b) => key(b.name, d.name + ' ' + b.name, '/api/home/press',
        { device: d.name, button: b.name }))));
    }
    devices.append(s);
  });

  const groups = $('group-list');
  groups.replaceChildren();
  for (const g of home.groups) {
    const h = document.createElement('h3');
    h.textContent = g.name;
    const members = home.devices.filter((d) => g.devices.includes(d.name));
    // A group press goes to every device of the group: offered are the
    // buttons all of them have.
    const names = members.length ? members[0].buttons.map((b) => b.name)
      .filter((n) => members.every((m) => m.buttons.some((b) => b.name === n))) : [];
    const div = document.createElement('div');
    div.dataset.group = g.name;
    div.append(h);
    if (names.length) {
      div.append(pad(names.map((n) => key(n, g.name + ' ' + n, '/api/home/group',
        { group: g.name, button: n }))));
    } else {
      const p = document.createElement('p');
      p.className = 'muted';
      p.textContent = 'Its devices (' + g.devices.join(', ') + ') have no button in common.';
      div.append(p);
    }
    groups.append(div);
  }
  $('groups').hidden = home.groups.length === 0;
}

async function loadState() {
  const r = await api('GET', '/api/home/state');
  if (r.status !== 200) return;
  $('activity-now').textContent = r.data.activity ? 'Now: ' + r.data.activity : 'No activity on.';
  for (const d of r.data.devices) {
    const s = [...document.querySelectorAll('#devices section')].find((x) => x.dataset.device === d.name);
    if (!s) continue;
    s.querySelector('.state').textContent = '(' + d.power + (d.input ? ', ' + d.input : '') + ')';
  }
}

async function boot() {
  const session = await api('GET', '/api/session');
  if (session.status === 401) {
    say('Not signed in.', false);
    $('remote-signin').hidden = false;
    return;
  }
  if (session.status !== 200) {
    say(session.data.error || 'The console does not answer.', false);
    return;
  }
  csrf = session.data.csrf || '';
  const r = await api('GET', '/api/home');
  if (r.status !== 200) {
    say(r.data.error || 'The home could not be read.', false);
    return;
  }
  render(r.data);
  const empty = !r.data.devices.length && !r.data.activities.length;
  say(empty ? 'The home is empty: no devices or activities yet.' : '');
  loadState();
}

boot();
