'use strict';

// The code pages: a code made from a protocol's parameters, files of codes
// imported, a transceiver's codes exported. The gateway does the reading,
// decoding and writing (codes/ on the server); this page only shows it. It
// uses app.js's helpers (api, say, failed, plotCode, describe, fillIds).

// ---- Protocols and formats ----------------------------------------------------

// The protocols as the gateway knows them: name, alias and parameters.
let protocols = [];

async function loadProtocols() {
  const r = await api('GET', '/api/protocols');
  if (failed(r, $('render-msg'))) return;
  protocols = r.data.protocols;
  const select = $('render-protocol');
  const was = select.value;
  select.replaceChildren(...protocols.map((p) => {
    const o = document.createElement('option');
    o.value = p.name;
    o.textContent = p.alias ? `${p.name} (${p.alias})` : p.name;
    return o;
  }));
  if (protocols.some((p) => p.name === was)) select.value = was;
  showParams();
  for (const select of [$('import-format'), $('export-format')]) {
    fillIds(select, r.data.formats);
  }
}

// Only the protocol's own parameters can be typed; the note gives their
// ranges and which may be left out.
function showParams() {
  const p = protocols.find((x) => x.name === $('render-protocol').value);
  const ranges = [];
  for (const letter of ['D', 'S', 'F', 'T']) {
    const input = $('render-' + letter.toLowerCase());
    const param = p && p.params.find((q) => q.name === letter);
    input.disabled = !param;
    if (!param) input.value = '';
    input.placeholder = param ? (param.default === -1 ? 'required' : 'optional') : '–';
    if (param) ranges.push(`${letter} 0 to ${param.max}`);
  }
  $('render-ranges').textContent = ranges.length ? ranges.join(', ') + '.' : '';
}

$('render-protocol').addEventListener('change', showParams);

// ---- Code from protocol ---------------------------------------------------------

$('render-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('render-msg');
  const body = { protocol: $('render-protocol').value };
  for (const k of ['d', 's', 'f', 't']) {
    const v = $('render-' + k).value.trim();
    if (v !== '') body[k] = v;
  }
  say(msg, 'Making the code…');
  const r = await api('POST', '/api/render', body);
  if (failed(r, msg)) {
    $('render-pronto').value = '';
    $('render-plot-box').hidden = true;
    $('render-save').disabled = true;
    return;
  }
  $('render-pronto').value = r.data.pronto;
  plotCode($('render-plot-box'), r.data);
  $('render-save').disabled = false;
  say(msg, describe(r.data), true);
});

// Saving goes through the library's own form: the code is put there, the
// transceiver, number and name are chosen there.
$('render-save').addEventListener('click', () => {
  $('save-type').value = '0';
  $('save-data').value = $('render-pronto').value;
  say($('save-msg'), 'Choose the transceiver, number and name, then press Save code.');
  $('save-code').scrollIntoView({ block: 'center' });
  $('save-number').focus();
});

// ---- Import ---------------------------------------------------------------------

// The codes of the file last read: [{name, pronto, protocol, description, refused}].
let importCodes = [];
// Most codes one import may carry: a transceiver's numbers.
const IMPORT_MAX = 1000;

// The number each code of the file will get, from the first number typed;
// empty while it is not a number.
function importNumber(i) {
  const first = $('import-first').value.trim();
  return /^[0-9]{1,3}$/.test(first) ? String(Number(first) + i) : '';
}

function renderImport() {
  const rows = importCodes.map((c, i) => {
    const tr = document.createElement('tr');
    tr.dataset.index = String(i);
    tr.append(cell(importNumber(i), 'mono number'), cell(c.name, 'name'),
      cell(c.protocol ? c.description : 'unknown', 'protocol'));
    const act = document.createElement('td');
    act.append(button('Draw', 'draw-import', () => drawImport(i)));
    tr.append(act);
    return tr;
  });
  $('import-codes').tBodies[0].replaceChildren(...rows);
  $('import-codes').hidden = rows.length === 0;
  $('import-save').hidden = rows.length === 0;
}

async function drawImport(i) {
  const r = await api('POST', '/api/decode', { pronto: importCodes[i].pronto });
  if (failed(r, $('import-msg'))) return;
  for (const tr of $('import-codes').tBodies[0].rows) {
    tr.classList.toggle('plotted', tr.dataset.index === String(i));
  }
  plotCode($('import-plot-box'), r.data);
}

$('import-first').addEventListener('input', renderImport);

$('import-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('import-msg');
  const file = $('import-file').files[0];
  importCodes = [];
  renderImport();
  $('import-plot-box').hidden = true;
  say($('import-save-msg'), '');
  if (!file) {
    say(msg, 'Choose a file.', false);
    return;
  }
  say(msg, 'Reading ' + file.name + '…');
  const text = await file.text();
  const format = $('import-format').value;
  // The console describes a file a page at a time; as many pages are read as
  // one import can carry.
  let r;
  const codes = [];
  do {
    r = await api('POST', '/api/import/preview', { text, format, offset: codes.length });
    if (r.status === 413) {
      say(msg, file.name + ' is too large to import at once.', false);
      return;
    }
    if (failed(r, msg)) return;
    codes.push(...r.data.codes);
  } while (r.data.codes.length > 0 && codes.length < Math.min(r.data.total, IMPORT_MAX));
  importCodes = codes.slice(0, IMPORT_MAX);
  renderImport();
  const n = r.data.total;
  let summary = `${file.name}: ${n} code${n === 1 ? '' : 's'}.`;
  if (n > importCodes.length) summary += ` Only the first ${importCodes.length} can be imported at once.`;
  if (r.data.refused > 0) {
    summary += ' Not importable: ' +
      r.data.refusals.map((x) => `${x.count} (${x.why.replace(/\.$/, '')})`).join(', ') + '.';
  }
  say(msg, summary, n > 0 && r.data.refused === 0 ? true : n > 0 ? false : undefined);
});

$('import-save').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('import-save-msg');
  const first = $('import-first').value.trim();
  const device = $('import-device').value;
  say(msg, 'Saving…');
  const r = await api('POST', '/api/import', {
    version: libraryVersion,
    device,
    // Left empty: the gateway takes the first free numbers.
    first: first === '' ? null : /^[0-9]+$/.test(first) ? Number(first) : first,
    codes: importCodes.map((c) => ({ name: c.name, pronto: c.pronto })),
    dry_run: false,
  });
  if (r.status === 409) {
    $('codes-conflict').hidden = false;
    say(msg, r.data.error || 'The code files have changed.', false);
    return;
  }
  if (failed(r, msg)) return;
  libraryVersion = r.data.version;
  const saved = r.data.codes;
  const numbers = saved.map((c) => c.number);
  const unnamed = saved.filter((c) => !c.named);
  let text = `Saved ${saved.length} code${saved.length === 1 ? '' : 's'} to ${device} as ` +
    (saved.length === 1 ? `number ${numbers[0]}` :
      `numbers ${Math.min(...numbers)} to ${Math.max(...numbers)}`) + '.';
  if (unnamed.length) {
    text += ' Not named: ' + unnamed.map((c) => `${c.name} (${c.unnamed_why})`).join(', ') + '.';
  }
  say(msg, text, true);
  await reloadLibrary();
});

// ---- Export ---------------------------------------------------------------------

$('export-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = $('export-msg');
  const device = $('export-device').value;
  const q = new URLSearchParams({ device, format: $('export-format').value });
  say(msg, 'Exporting…');
  let res;
  try {
    res = await fetch('/api/export?' + q);
  } catch (err) {
    say(msg, 'The console does not answer.', false);
    return;
  }
  if (!res.ok) {
    let data = {};
    try { data = await res.json(); } catch (err) { data = {}; }
    failed({ status: res.status, data }, msg);
    return;
  }
  const blob = await res.blob();
  const name = (/filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '') || [])[1];
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name || 'codes.txt';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  const done = Number(res.headers.get('X-Codes-Exported'));
  const skipped = Number(res.headers.get('X-Codes-Skipped'));
  say(msg, `Exported ${done} code${done === 1 ? '' : 's'} of ${device}` +
    (skipped ? `; ${skipped} left out (network actions, or codes not in learned Pronto form).` : '.'),
    true);
});

// ---- Start ----------------------------------------------------------------------

document.addEventListener('console-started', loadProtocols);
// Exports are of the transceivers that have codes, attached or not.
document.addEventListener('library-loaded', () => fillIds($('export-device'), databaseIds));
// The console may have started, and the library loaded, before this file ran.
if (signedIn) loadProtocols();
if (databaseIds.length) fillIds($('export-device'), databaseIds);
