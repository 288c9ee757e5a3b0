// Shared rules of the host page: the press client, sampler gestures and layout.
export const PRESS_TIMEOUT_MS = 6000;
export const RETRY_WINDOW_MS = 5000;
export const SAMPLER_RENEW_MS = 1500;
export const UNCONFIRMED = 'Producer has not confirmed this press. Check the board before pressing again.';
export const PAIRING_ENDED = 'Producer ended this pairing. Enter a new code.';
export const REFUSED = 'Producer refused that press. Nothing was fired.';

export function hex32() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// One POST to /api/host; the status and the JSON body (an unreadable body is {}).
export async function postHost(body, timeoutMs = PRESS_TIMEOUT_MS) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch('/api/host', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      cache: 'no-store',
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    if (!data || typeof data !== 'object') data = {};
    return { status: response.status, data };
  } finally {
    clearTimeout(timer);
  }
}

// Presses with one requestId each, sent again once when the first attempt is lost
// within the retry window, so the Producer can tell a repeat from a new press.
export function createHostClient({ post = postHost, now = () => performance.now() } = {}) {
  return {
    async press(fields) {
      const requestId = hex32();
      const began = now();
      let reply = null;
      for (let attempt = 0; attempt < 2 && !reply; attempt++) {
        try {
          reply = await post(Object.assign({ action: 'command', requestId, waitedMs: Math.round(now() - began) }, fields));
        } catch (e) {
          if (attempt > 0 || now() - began >= RETRY_WINDOW_MS) return { ok: false, message: UNCONFIRMED };
        }
      }
      if (reply.status === 401) return { ok: false, ended: true, message: PAIRING_ENDED };
      if (reply.status >= 500) return { ok: false, message: UNCONFIRMED };
      if (reply.status !== 200) return { ok: false, message: reply.data.error || REFUSED };
      return { ok: reply.data.ok === true, message: reply.data.message || '' };
    },
  };
}

// A held sampler pad: begin, renew while held and answered, end once.
export function createSamplerGesture(send, { renewMs = SAMPLER_RENEW_MS } = {}) {
  const token = hex32();
  let begun = null;
  let renewTimer = null;
  let ended = false;
  const step = (phase) => send({ kind: 'sampler', trigger: phase === 'end' ? 'release' : 'press',
                                 cueInstance: 'pad:' + phase + ':' + token });
  function end() {
    if (ended) return;
    ended = true;
    clearTimeout(renewTimer);
    Promise.resolve(begun).then(() => step('end'));
  }
  function renew() {
    renewTimer = setTimeout(async () => {
      if (ended) return;
      const result = await step('renew');
      if (result && result.ok) renew(); else end();
    }, renewMs);
  }
  return {
    begin() {
      begun = step('begin').then((result) => {
        if (result && result.ok) renew(); else end();
        return result;
      });
      return begun;
    },
    end,
    token,
  };
}

export function gridColumns(actions) {
  const short = (n) => actions.filter((a) => String(a.label ?? '').length <= n).length;
  if (short(2) > 8) return 7;
  if (short(3) > 4) return 4;
  return 2;
}

// The Squares board shows 20 a page when it has more than 28; every other board one page.
export function hostBoardPage(gameId, actions, page) {
  const paged = gameId === 'squares' && actions.length > 28;
  const size = paged ? 20 : Math.max(actions.length, 1);
  const pages = Math.max(1, Math.ceil(actions.length / size));
  const at = Math.min(Math.max(page, 0), pages - 1);
  return { actions: actions.slice(at * size, at * size + size), page: at, pages };
}

export function deviceLabel(userAgent) {
  if (/iPad/.test(userAgent)) return 'iPad';
  if (/iPhone/.test(userAgent)) return 'iPhone';
  if (/Android/.test(userAgent)) return /Mobile/.test(userAgent) ? 'Android phone' : 'Android tablet';
  return 'Host device';
}

export function cueInstance(instance, ownership) {
  if (ownership && ownership.revision !== undefined && ownership.revision !== null) {
    return 'handoff415|' + ownership.revision + '|' + instance;
  }
  return instance;
}

// A playlist track plays on a second tap of the same track within this time.
export const DOUBLE_TAP_MS = 480;

// Held sampler pads by pointer: a pad is one gesture from press to release, whatever the
// page redraws under the finger meanwhile; a lost pointer ends it too (`releaseAll`).
export function createPadHolds(startGesture) {
  const held = new Map();
  return {
    press(pointerId, controlId) {
      if (held.has(pointerId)) return;
      const gesture = startGesture(controlId);
      held.set(pointerId, { controlId, gesture });
      gesture.begin();
    },
    release(pointerId) {
      const hold = held.get(pointerId);
      if (!hold) return;
      held.delete(pointerId);
      hold.gesture.end();
    },
    releaseAll() {
      for (const pointerId of Array.from(held.keys())) this.release(pointerId);
    },
    holding(controlId) {
      for (const hold of held.values()) if (hold.controlId === controlId) return true;
      return false;
    },
  };
}

export const SCOREBOARD_TOOL = 'panel:tools:scoreboard';
const PANEL_ORDER = ['board', 'tools', 'hopper', 'picker', 'recovery'];
const OWNER_TEXTS = {
  phone: 'This device has the controls.',
  producer: 'The Producer computer has the controls.',
  other: 'Another device has the controls.',
};

function panelOf(panel, drop) {
  if (!panel || typeof panel !== 'object') return null;
  const actions = (Array.isArray(panel.actions) ? panel.actions : []).filter((a) => a && a.id !== drop);
  const lines = (Array.isArray(panel.lines) ? panel.lines : []).map((line) => String(line));
  const title = panel.title ? String(panel.title) : '';
  if (!title && !lines.length && !actions.length) return null;
  return { title, lines, actions };
}

// What the host page shows besides the board: the Producer's panels, the Scoreboard tab
// (the scoreboard panel with the tool that opens it), and the controls the page offers
// itself: taking and returning the controls, and turning the cue flow on and off.
export function hostView(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const panels = s.panels && typeof s.panels === 'object' ? s.panels : {};
  const shown = [];
  for (const key of PANEL_ORDER) {
    const panel = panelOf(panels[key], SCOREBOARD_TOOL);
    if (panel) shown.push(Object.assign({ key }, panel));
  }
  const tools = panels.tools && Array.isArray(panels.tools.actions) ? panels.tools.actions : [];
  const tool = tools.find((a) => a && a.id === SCOREBOARD_TOOL);
  let scoreboard = panelOf(panels.scoreboard);
  if (tool) {
    scoreboard = scoreboard || { title: 'Scoreboard', lines: [], actions: [] };
    scoreboard.actions = [tool].concat(scoreboard.actions);
  }
  const mode = s.ownership && typeof s.ownership === 'object' ? s.ownership.mode : undefined;
  let handoff = null;
  if (mode === 'phone') handoff = { id: 'handoff:return', label: 'Return controls' };
  else if (mode === 'producer' || mode === 'other') handoff = { id: 'handoff:take', label: 'Take controls' };
  const game = s.game && typeof s.game === 'object' ? s.game : null;
  const flow = !game ? null : game.flowEnabled ? { id: 'flow:off', label: 'Flow off' } : { id: 'flow:on', label: 'Flow on' };
  return {
    panels: shown,
    scoreboard,
    ownerText: OWNER_TEXTS[mode] || '',
    handoff,
    flow,
    editingText: s.editing ? 'The Producer is editing the show.' : '',
    readyText: game && game.ready === false ? 'The game is getting ready.' : '',
  };
}
