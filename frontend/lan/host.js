import { createHostClient, createSamplerGesture, cueInstance, deviceLabel, gridColumns, hex32, hostBoardPage,
         postHost } from './hostCore.js';

const LINK_KEY = 'cvt:host-lan-link';
const DEVICE_KEY = 'cvt:host-lan-device';
const CONNECTED_WITHIN_MS = 5000;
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
let lastTrackTap = { id: null, at: 0 };
const client = createHostClient();

const connected = () => !!link && acknowledged && performance.now() - lastStateOk < CONNECTED_WITHIN_MS;
const say = (text) => { $('message').textContent = text; };

function endPairing(text) {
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

async function press(fields) {
  if (!connected()) { say('Producer is not connected. Nothing was sent.'); return { ok: false }; }
  const result = await client.press(Object.assign({ token: link.token, gameId: snapshot && snapshot.activeGameId }, fields));
  if (result.ended) endPairing(result.message); else say(result.message);
  pollState();
  return result;
}

function actionButton(action, kind) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = action.label ?? action.id;
  button.disabled = !!action.disabled || action.ready === false;
  if (action.pressed) button.classList.add('pressed');
  const cue = snapshot && snapshot.game && snapshot.game.cue ? snapshot.game.cue.instance : undefined;
  const instance = cueInstance(cue, snapshot && snapshot.ownership);
  if (kind === 'sampler') {
    let gesture = null;
    button.addEventListener('pointerdown', () => {
      if (!connected()) return say('Producer is not connected. Nothing was sent.');
      gesture = createSamplerGesture((step) => press(Object.assign({ controlId: action.id }, step)));
      gesture.begin();
    });
    const lift = () => { if (gesture) { gesture.end(); gesture = null; } };
    button.addEventListener('pointerup', lift);
    button.addEventListener('pointercancel', lift);
  } else if (action.hold) {
    button.addEventListener('pointerdown', () => press({ kind: 'control', controlId: action.id, cueInstance: instance }));
    button.addEventListener('pointerup', () =>
      press({ kind: 'control', controlId: action.id, cueInstance: instance, trigger: 'release' }));
  } else if (kind === 'songs') {
    button.addEventListener('click', () => {
      const now = performance.now();
      const second = lastTrackTap.id === action.id && now - lastTrackTap.at <= 480;
      lastTrackTap = { id: action.id, at: now };
      if (second) press({ kind: 'control', controlId: action.id, cueInstance: instance });
    });
  } else {
    button.addEventListener('click', () => press({ kind: 'control', controlId: action.id, cueInstance: instance }));
  }
  return button;
}

function render() {
  $('pair').hidden = !!link;
  $('controls').hidden = !link;
  $('status').textContent = !link ? 'Enter the pairing code shown on the Producer.' :
    connected() ? (link.title || 'Connected') : 'Waiting for the Producer…';
  const grid = $('grid');
  grid.textContent = '';
  const games = $('games');
  games.textContent = '';
  if (!snapshot) return;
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
  $('flow').hidden = !game.flowEnabled;
  $('prev').disabled = !cue.hasPrevious;
  $('next').disabled = !cue.hasNext;
  const board = (game.controls || []);
  const key = String(snapshot.activeGameId) + '|' + (board[0] ? board[0].id : '');
  if (key !== boardKey) { boardKey = key; boardPage = 0; }
  const paged = hostBoardPage(snapshot.activeGameId, board, boardPage);
  boardPage = paged.page;
  $('pager').hidden = paged.pages < 2;
  const all = [...(game.essential || []), ...paged.actions];
  grid.style.setProperty('--columns', String(gridColumns(all)));
  for (const action of game.essential || []) grid.appendChild(actionButton(action, 'essential'));
  for (const action of paged.actions) grid.appendChild(actionButton(action, 'controls'));
  for (const action of game.sampler || []) grid.appendChild(actionButton(action, 'sampler'));
  for (const action of game.songs || []) grid.appendChild(actionButton(action, 'songs'));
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
$('prev').addEventListener('click', () => press({ kind: 'flow_prev', cueInstance: cueInstance(snapshot?.game?.cue?.instance, snapshot?.ownership) }));
$('next').addEventListener('click', () => press({ kind: 'flow_next', cueInstance: cueInstance(snapshot?.game?.cue?.instance, snapshot?.ownership) }));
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
