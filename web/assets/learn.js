'use strict';

// Learning from several presses: the page asks for the same button two to
// five times, keeps the numbers of the frames that arrive for each press (the
// console keeps the frames themselves, /api/learn), and has the console
// analyse them. It shows the score, the protocol, the capture and the code to
// save, and saves either through the library's save path.
//
// Uses the page's functions of app.js: api, say, failed, change, reloadLibrary.

const LEARN_POLL_MS = 150;
// A held button sends a frame about every 110 ms: this long without one ends a press.
const LEARN_QUIET_MS = 800;
const LEARN_SVG_NS = 'http://www.w3.org/2000/svg';
const LEARN_PLOT = { width: 1000, height: 90, left: 10, right: 10, high: 12, low: 70 };

const learn = {
  timer: null,
  want: 0,
  since: 0,
  presses: [],      // [first, last] frame numbers of each press so far
  current: null,    // the press being received: { first, last, frames, at }
  result: null,
  busy: false,     // a poll is under way
};

const $l = (id) => document.getElementById(id);

function learnStop() {
  if (learn.timer) clearInterval(learn.timer);
  learn.timer = null;
  $l('learn-start').disabled = false;
  $l('learn-cancel').hidden = true;
  api('POST', '/api/learn', { action: 'stop' });
}

function learnAsk() {
  say($l('learn-msg'), `Press the button (${learn.presses.length + 1} of ${learn.want})…`);
}

async function learnStart() {
  learn.want = Number($l('learn-presses').value);
  learn.presses = [];
  learn.current = null;
  learn.result = null;
  $l('learn-result').hidden = true;
  say($l('learn-save-msg'), '');
  const r = await api('POST', '/api/learn', { action: 'listen' });
  if (failed(r, $l('learn-msg'))) return;
  learn.since = r.data.seq;
  $l('learn-start').disabled = true;
  $l('learn-cancel').hidden = false;
  learnAsk();
  learn.timer = setInterval(learnPoll, LEARN_POLL_MS);
}

async function learnPoll() {
  if (learn.busy) return;
  learn.busy = true;
  try {
    const r = await api('GET', '/api/learn?since=' + learn.since);
    if (!learn.timer) return;
    if (failed(r, $l('learn-msg'))) return learnStop();
    for (const f of r.data.frames) {
      learn.since = Math.max(learn.since, f.seq);
      if (!learn.current) learn.current = { first: f.seq, last: f.seq, frames: 0 };
      learn.current.last = f.seq;
      learn.current.frames += 1;
      learn.current.at = Date.now();
    }
    if (!r.data.listening) {
      say($l('learn-msg'), 'The gateway closed the connection; start again.', false);
      return learnStop();
    }
    const c = learn.current;
    if (c && Date.now() - c.at >= LEARN_QUIET_MS) {
      learn.presses.push([c.first, c.last]);
      learn.current = null;
      if (learn.presses.length < learn.want) {
        learnAsk();
      } else {
        learnStop();
        await learnAnalyse();
      }
    }
  } finally {
    learn.busy = false;
  }
}

async function learnAnalyse() {
  say($l('learn-msg'), 'Analysing…');
  const r = await api('POST', '/api/learn', { action: 'analyse', presses: learn.presses });
  if (failed(r, $l('learn-msg'))) return;
  learn.result = r.data;
  learnShow(r.data);
  say($l('learn-msg'), `Learned from ${learn.presses.length} presses.`, true);
}

function learnSvg(name, attrs) {
  const el = document.createElementNS(LEARN_SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// A mark/space trace of the intro and one repeat part; the last gap is left
// out of the time axis, as on the signal plot.
function learnPlot(svgEl, captionEl, code, freqHz) {
  const d = code.intro.concat(code.repeat);
  const shown = d.slice(0, d.length - 1);
  const totalUs = shown.reduce((a, b) => a + b, 0) || 1;
  const scale = (LEARN_PLOT.width - LEARN_PLOT.left - LEARN_PLOT.right) / totalUs;
  let x = LEARN_PLOT.left;
  let path = `M${LEARN_PLOT.left} ${LEARN_PLOT.low}`;
  shown.forEach((us, i) => {
    const x2 = x + us * scale;
    path += i % 2 === 0 ? ` V${LEARN_PLOT.high} H${x2.toFixed(2)} V${LEARN_PLOT.low}` : ` H${x2.toFixed(2)}`;
    x = x2;
  });
  const parts = [learnSvg('path', { class: 'trace', d: path })];
  if (code.intro.length > 0 && code.repeat.length > 0) {
    // Where the repeat part starts.
    const introUs = code.intro.reduce((a, b) => a + b, 0);
    const rx = LEARN_PLOT.left + introUs * scale;
    parts.push(learnSvg('line', { class: 'repeat-mark', x1: rx, x2: rx, y1: 2, y2: LEARN_PLOT.height - 2 }));
  }
  svgEl.setAttribute('viewBox', `0 0 ${LEARN_PLOT.width} ${LEARN_PLOT.height}`);
  svgEl.replaceChildren(...parts);
  captionEl.textContent = `${code.intro.length / 2} marks once, ${code.repeat.length / 2} marks ` +
    `repeated, ${(totalUs / 1000).toFixed(1)} ms; carrier ${(freqHz / 1000).toFixed(1)} kHz.`;
}

// A bias smaller than this is a receiver's ordinary jitter: not worth a note.
const LEARN_BIAS_SHOWN_US = 20;

function learnShow(r) {
  $l('learn-score').textContent = `Score ${r.score} of 100` +
    (r.press_scores.length ? ` (each press: ${r.press_scores.join(', ')})` : '');
  $l('learn-protocol').textContent = r.decoded ? r.protocol : 'unknown';
  const notes = [];
  if (r.decoded) {
    notes.push(`Saved as rendered from the protocol's parameters, at its carrier of ` +
      `${(r.freq_hz / 1000).toFixed(1)} kHz.`);
  } else {
    notes.push('No protocol explains this code: the averaged capture is saved.');
  }
  if (r.toggle_pair) {
    notes.push('Alternate presses differ only in the toggle bit: the code is saved with T=0, ' +
      'and the gateway sends it as such every time.');
  } else if (r.toggle) {
    notes.push('This protocol has a toggle bit: the code is saved with T=0, and the gateway ' +
      'sends it as such every time.');
  }
  if (r.carrier_assumed) {
    notes.push('The transceivers report durations only and no protocol fixes the carrier: ' +
      'the code is saved at 38 kHz.');
  }
  if (r.decoded && r.bias_us !== null && Math.abs(r.bias_us) >= LEARN_BIAS_SHOWN_US) {
    notes.push(`The receiver made every mark ${Math.abs(r.bias_us)} µs ` +
      `${r.bias_us > 0 ? 'longer' : 'shorter'} (and every space as much ` +
      `${r.bias_us > 0 ? 'shorter' : 'longer'}): taken off before decoding.`);
  }
  // The analysis's own warnings: a press of another button, protocols the
  // presses cannot tell apart.
  for (const n of r.notes) notes.push(`${n.charAt(0).toUpperCase()}${n.slice(1)}.`);
  if (r.odd_presses.length > 0) {
    notes.push('Those presses are left out of the code: learn again if the others are not ' +
      'the button you meant.');
  } else if (r.score < 60) {
    notes.push('The presses differ a lot: consider learning again.');
  }
  $l('learn-notes').replaceChildren(...notes.map((t) => {
    const li = document.createElement('li');
    li.textContent = t;
    return li;
  }));
  learnPlot($l('learn-plot-captured'), $l('learn-caption-captured'), r.captured_us, r.freq_hz);
  learnPlot($l('learn-plot-saved'), $l('learn-caption-saved'), r.saved_us, r.freq_hz);
  $l('learn-as-captured').checked = false;
  learnShowCode();
  $l('learn-result').hidden = false;
}

function learnShowCode() {
  if (!learn.result) return;
  $l('learn-code').value = $l('learn-as-captured').checked ? learn.result.captured : learn.result.saved;
}

async function learnSave(e) {
  e.preventDefault();
  const msg = $l('learn-save-msg');
  if (!learn.result) return;
  const device = $l('learn-device').value.trim();
  const number = $l('learn-number').value.trim();
  const name = $l('learn-name').value.trim();
  const kind = $l('learn-name-kind').value;
  const data = $l('learn-code').value;
  await saveCode({ device, number, type: 0, data }, name, kind, msg, $l('learn-number'));
}

$l('learn-start').addEventListener('click', learnStart);
$l('learn-cancel').addEventListener('click', () => {
  learnStop();
  say($l('learn-msg'), 'Stopped.');
});
$l('learn-as-captured').addEventListener('change', learnShowCode);
$l('learn-save').addEventListener('submit', learnSave);
