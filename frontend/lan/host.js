import { createHostClient, createPadHolds, createSamplerGesture, cueInstance, deviceLabel, DOUBLE_TAP_MS, gridColumns,
         hex32, hostBoardPage, hostView, postHost } from './hostCore.js';

const LINK_KEY = 'cvt:host-lan-link';
const DEVICE_KEY = 'cvt:host-lan-device';
const CONNECTED_WITHIN_MS = 5000;
const NOT_CONNECTED = 'Producer is not connected. Nothing was sent.';
const $ = (id) => document.getElementById(id);

function deviceId() {
  try {
    let id = localStorage.getItem(DEVICE_KEY);
    if (!id) { id = 'host:' + hex32(); localStorage.setItem(DEVICE_KEY, id); }
    return id;
  } catch (e) {
    return 'host:wifi';
  }
}
function readLink() {
  try {
    const link = JSON.parse(localStorage.getItem(LINK_KEY) || 'null');
    return link && link.token ? link : null;
  } catch (e) { return null; }
}
function writeLink(link) {
  try { if (link) localStorage.setItem(LINK_KEY, JSON.stringify(link)); else localStorage.removeItem(LINK_KEY); } catch (e) { /* none */ }
}

let link = readLink();
let acknowledged = false;
let lastStateOk = 0;
let snapshot = null;
let boardPage = 0;
let boardKey = '';
let tab = 'controls';
let drawn = '';
let lastTrackTap = { id: null, at: 0 };
const client = createHostClient();

const connected = () => !!link && acknowledged && performance.now() - lastStateOk < CONNECTED_WITHIN_MS;
const say = (text) => { $('message').textContent = text; };
const currentInstance = () => cueInstance(snapshot?.game?.cue?.instance, snapshot?.ownership);

async function press(fields) {
  if (!connected()) { say(NOT_CONNECTED); return { ok: false }; }
  const result = await client.press(Object.assign({ token: link.token, gameId: snapshot && snapshot.activeGameId }, fields));
  if (result.ended) endPairing(result.message); else say(result.message);
  pollState();
  return result;
}

// Held pads and held controls belong to the pointer, not to the button under it: the
// page may redraw the grid while a finger is down, and the lift must still end the hold.
const pads = createPadHolds((controlId) => createSamplerGesture((step) => press(Object.assign({ controlId }, step))));
const heldControls = new Map();
function releasePointer(pointerId) {
  pads.release(pointerId);
  const held = heldControls.get(pointerId);
  if (held) {
    heldControls.delete(pointerId);
    press({ kind: 'control', controlId: held.id, cueInstance: held.instance, trigger: 'release' });
  }
  markHeld();
}
function releaseEverything() {
  pads.releaseAll();
  for (const pointerId of Array.from(heldControls.keys())) releasePointer(pointerId);
}
window.addEventListener('pointerup', (event) => releasePointer(event.pointerId));
window.addEventListener('pointercancel', (event) => releasePointer(event.pointerId));
window.addEventListener('pagehide', releaseEverything);
document.addEventListener('visibilitychange', () => { if (document.hidden) releaseEverything(); });

function markHeld() {
  for (const button of document.querySelectorAll('button.pad')) {
    button.classList.toggle('held', pads.holding(button.dataset.control));
  }
}

function endPairing(text) {
  releaseEverything();
  link = null;
  acknowledged = false;
  snapshot = null;
  writeLink(null);
  if (text) say(text);
  render();
}

async function pollState() {
  if (!link) return render();
  try {
    const reply = await postHost({ action: 'state', token: link.token });
    if (reply.status === 401) return endPairing('Producer ended this pairing. Enter a new code.');
    if (reply.status === 200 && reply.data.ok === true) {
      acknowledged = !!reply.data.acknowledged;
      snapshot = reply.data.snapshot || null;
      lastStateOk = performance.now();
    }
  } catch (e) { /* shown as not connected */ }
  render();
}

// A touch keeps going to the button it began on even once a redraw took that button out
// of the page, and from there it reaches nothing above it: the button itself listens.
function endsItsHolds(button) {
  button.addEventListener('pointerup', (event) => releasePointer(event.pointerId));
  button.addEventListener('pointercancel', (event) => releasePointer(event.pointerId));
  button.addEventListener('contextmenu', (event) => event.preventDefault());
}

function actionButton(action, kind) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = action.label ?? action.id;
  button.dataset.control = action.id;
  button.dataset.kind = kind;
  button.disabled = !!action.disabled || action.ready === false;
  if (action.pressed) button.classList.add('pressed');
  const instance = currentInstance();
  if (kind === 'sampler') {
    button.classList.add('pad');
    if (pads.holding(action.id)) button.classList.add('held');
    button.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      if (!connected()) return say(NOT_CONNECTED);
      pads.press(event.pointerId, action.id);
      markHeld();
    });
    endsItsHolds(button);
  } else if (action.hold) {
    button.classList.add('pad');
    button.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      if (heldControls.has(event.pointerId)) return;
      heldControls.set(event.pointerId, { id: action.id, instance });
      press({ kind: 'control', controlId: action.id, cueInstance: instance });
    });
    endsItsHolds(button);
  } else if (kind === 'songs') {
    button.addEventListener('click', () => {
      const now = performance.now();
      const second = lastTrackTap.id === action.id && now - lastTrackTap.at <= DOUBLE_TAP_MS;
      lastTrackTap = { id: action.id, at: now };
      if (second) press({ kind: 'control', controlId: action.id, cueInstance: instance });
    });
  } else {
    button.addEventListener('click', () => press({ kind: 'control', controlId: action.id, cueInstance: instance }));
  }
  return button;
}

// A button held down now stays the same element, in the page throughout, so its touch
// still reaches it: a touch whose button left the page hears of no lift at all.
function heldButtons(root) {
  const held = new Map();
  for (const button of root.querySelectorAll('button.pad')) {
    const id = button.dataset.control;
    const down = button.dataset.kind === 'sampler' ? pads.holding(id)
      : Array.from(heldControls.values()).some((hold) => hold.id === id);
    if (down) held.set(button.dataset.kind + '|' + id, button);
  }
  return held;
}
function placeChildren(parent, nodes) {
  const keep = new Set(nodes);
  for (const child of Array.from(parent.children)) if (!keep.has(child)) child.remove();
  let at = parent.firstChild;
  for (const node of nodes) {
    if (node === at) { at = node.nextSibling; continue; }
    parent.insertBefore(node, at);
  }
}

function panelSection(panel) {
  const section = document.createElement('section');
  section.className = 'panel';
  if (panel.key) section.dataset.panel = panel.key;
  if (panel.title) {
    const title = document.createElement('h2');
    title.textContent = panel.title;
    section.appendChild(title);
  }
  for (const line of panel.lines) {
    const p = document.createElement('p');
    p.textContent = line;
    section.appendChild(p);
  }
  if (panel.actions.length) {
    const actions = document.createElement('div');
    actions.className = 'panel-actions';
    actions.style.setProperty('--columns', String(gridColumns(panel.actions)));
    for (const action of panel.actions) actions.appendChild(actionButton(action, 'panel'));
    section.appendChild(actions);
  }
  return section;
}

function render() {
  $('pair').hidden = !!link;
  $('controls').hidden = !link;
  const live = connected();
  $('status').textContent = !link ? 'Enter the pairing code shown on the Producer.' :
    live ? (link.title || 'Connected') : 'Waiting for the Producer…';
  if (!live) pads.releaseAll();
  // Redrawn only when something shown changed, so a press is not lost to a redraw
  // between its down and its up.
  const key = JSON.stringify([live, snapshot, boardPage, tab]);
  if (key === drawn) return;
  drawn = key;
  const grid = $('grid');
  const kept = heldButtons(grid);
  const games = $('games');
  games.textContent = '';
  $('panels').textContent = '';
  $('scoreboard-tab').textContent = '';
  if (!snapshot) { grid.textContent = ''; return; }
  const view = hostView(snapshot);
  $('owner-text').textContent = view.ownerText;
  $('handoff').hidden = !view.handoff;
  if (view.handoff) { $('handoff').textContent = view.handoff.label; $('handoff').dataset.control = view.handoff.id; }
  $('editing').hidden = !view.editingText;
  $('editing').textContent = view.editingText;
  $('ready').hidden = !view.readyText;
  $('ready').textContent = view.readyText;
  if (!view.scoreboard) tab = 'controls';
  $('tab-scoreboard').hidden = !view.scoreboard;
  $('tab-controls').setAttribute('aria-selected', String(tab === 'controls'));
  $('tab-scoreboard').setAttribute('aria-selected', String(tab === 'scoreboard'));
  $('controls-tab').hidden = tab !== 'controls';
  $('scoreboard-tab').hidden = tab !== 'scoreboard';
  if (view.scoreboard) $('scoreboard-tab').appendChild(panelSection(view.scoreboard));
  for (const game of snapshot.games || []) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = game.label;
    button.disabled = game.id === snapshot.activeGameId;
    button.addEventListener('click', () => press({ kind: 'open_game', gameId: game.id }));
    games.appendChild(button);
  }
  const game = snapshot.game || {};
  const cue = game.cue || {};
  $('cue').textContent = game.prompt || (cue.label ? cue.number + '/' + cue.count + ' ' + cue.label : '');
  $('prev').hidden = !game.flowEnabled;
  $('next').hidden = !game.flowEnabled;
  $('prev').disabled = !cue.hasPrevious;
  $('next').disabled = !cue.hasNext;
  $('flow-toggle').hidden = !view.flow;
  if (view.flow) { $('flow-toggle').textContent = view.flow.label; $('flow-toggle').dataset.control = view.flow.id; }
  const board = (game.controls || []);
  const firstKey = String(snapshot.activeGameId) + '|' + (board[0] ? board[0].id : '');
  if (firstKey !== boardKey) { boardKey = firstKey; boardPage = 0; }
  const paged = hostBoardPage(snapshot.activeGameId, board, boardPage);
  boardPage = paged.page;
  $('pager').hidden = paged.pages < 2;
  const all = [...(game.essential || []), ...paged.actions];
  grid.style.setProperty('--columns', String(gridColumns(all)));
  const button = (action, kind) => {
    const held = kept.get(kind + '|' + action.id);
    if (!held) return actionButton(action, kind);
    held.textContent = action.label ?? action.id;
    held.classList.toggle('pressed', !!action.pressed);
    return held;
  };
  placeChildren(grid, [
    ...(game.essential || []).map((action) => button(action, 'essential')),
    ...paged.actions.map((action) => button(action, 'controls')),
    ...(game.sampler || []).map((action) => button(action, 'sampler')),
    ...(game.songs || []).map((action) => button(action, 'songs')),
  ]);
  for (const panel of view.panels) $('panels').appendChild(panelSection(panel));
}

$('pair').addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = $('code').value.trim().slice(0, 4);
  try {
    const reply = await postHost({ action: 'pair', code, deviceId: deviceId(), label: deviceLabel(navigator.userAgent) });
    if (reply.status === 200 && reply.data.ok === true && reply.data.token) {
      link = { token: reply.data.token, title: reply.data.title };
      writeLink(link);
      say('');
      pollState();
    } else {
      say(reply.data.error || 'That code did not work.');
    }
  } catch (e) {
    say('Could not reach Producer. Stay on the show Wi-Fi and try again.');
  }
});
$('prev').addEventListener('click', () => press({ kind: 'flow_prev', cueInstance: currentInstance() }));
$('next').addEventListener('click', () => press({ kind: 'flow_next', cueInstance: currentInstance() }));
for (const id of ['handoff', 'flow-toggle']) {
  $(id).addEventListener('click', () => press({ kind: 'control', controlId: $(id).dataset.control, cueInstance: currentInstance() }));
}
$('tab-controls').addEventListener('click', () => { tab = 'controls'; render(); });
$('tab-scoreboard').addEventListener('click', () => { tab = 'scoreboard'; render(); });
$('page-prev').addEventListener('click', () => { boardPage -= 1; render(); });
$('page-next').addEventListener('click', () => { boardPage += 1; render(); });
$('leave').addEventListener('click', () => {
  const token = link && link.token;
  endPairing('');
  if (token) postHost({ action: 'leave', token }).catch(() => {});
});

setInterval(() => { if (!document.hidden) pollState(); }, 1000);
render();
pollState();
