// The player page: join with a show code, follow the change feed, send one input at a time.
// The rules of what the page offers are exported so they run without a page too; the
// page binds them only when it has a document.
export const REQUEST_TIMEOUT_MS = 11000;
export const STATUS_SPACING_MS = 650;
export const RECONNECT_MS = 1500;
export const STALE_STATUS_MS = 12000;
export const REASONS = {
  unknown_player: 'Join the show again.',
  unknown_team: 'Choose a team or table.',
  invalid_code: 'Check the show code.',
  not_your_turn: 'Waiting for your team\u2019s turn.',
  not_selected_for_buzzer: 'Waiting for your team\u2019s turn.',
  buzzer_not_armed: 'The buzzer is closed.',
  mobile_disabled: 'Mobile input is closed.',
  text_not_open: 'Text answers are closed.',
  table_already_submitted: 'Your team already answered.',
  player_already_submitted: 'Your answer was already received.',
  voting_closed: 'Price guesses are closed.',
  deadline_passed: 'Time is up.',
  prompt_changed: 'The host moved to a new question.',
  show_not_active: 'The show has ended.',
  unsupported_local_game: 'This game uses Online mode.',
};

export function reasonText(reply) {
  if (reply && reply.reason && REASONS[reply.reason]) return REASONS[reply.reason];
  return (reply && reply.error) || 'The host has closed this input.';
}

export const httpsOnly = (url) => (typeof url === 'string' && url.startsWith('https://') ? url : '');

const sameTable = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && a !== '' &&
  Number(a) === Number(b);

function timeOf(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value) {
    const parsed = /^\d+$/.test(value) ? Number(value) : Date.parse(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

// What the page offers for one show state: `me` is the player ({playerId, tableNumber}),
// `joined` whether the join stands, `now` the Producer's clock in milliseconds.
export function playerView(state, { me = {}, joined = false, now = Date.now() } = {}) {
  const s = state && typeof state === 'object' ? state : {};
  const view = {
    join: !joined && !s.sessionEnded,
    play: joined && !s.sessionEnded,
    notice: '',
    prompt: '',
    buzz: { shown: false, enabled: false, text: '' },
    answer: { shown: false, text: '', opportunityId: null, roundId: null },
    price: { shown: false, info: '', timer: '', text: '', roundId: null },
    closing: null,
  };
  if (s.closingActive) {
    view.closing = { text: s.closingMessage || '', link: httpsOnly(s.closingLinkUrl),
                     linkLabel: s.closingLinkLabel || '', redirect: httpsOnly(s.closingRedirectUrl) };
  }
  const unsupported = !!s.localUnsupported;
  const inputsOff = s.playerInputMode === 'off' || !!s.mobilePaused;
  if (unsupported) view.notice = REASONS.unsupported_local_game;
  else if (inputsOff) view.notice = REASONS.mobile_disabled;
  const open = !unsupported && !inputsOff;

  const textRound = s.textRound && typeof s.textRound === 'object' ? s.textRound : null;
  const hopper = s.hopperMobile && typeof s.hopperMobile === 'object' ? s.hopperMobile : null;
  const roundText = !!(s.isText && textRound && textRound.status === 'active');
  const hopperText = !!(hopper && hopper.mode === 'text' && hopper.phase === 'open');
  view.prompt = s.messageActive ? (s.messageText || '') :
    roundText ? (textRound.question_label || '') : (s.moduleLabel || '');

  if (s.isBuzzer && !unsupported) {
    const queue = Array.isArray(s.buzzQueue) ? s.buzzQueue.filter((row) => row && typeof row === 'object') : [];
    const mine = queue.findIndex((row) => me.playerId && row.player_id === me.playerId);
    const tableTaken = s.buzzerLockout === 'table' &&
      queue.some((row) => sameTable(row.table_number, me.tableNumber));
    view.buzz.shown = true;
    view.buzz.enabled = !!s.buzzerArmed && open && mine < 0 && !tableTaken;
    if (mine >= 0) view.buzz.text = 'You buzzed in: number ' + (mine + 1) + ' in line.';
    else if (tableTaken) view.buzz.text = 'Your team already buzzed.';
  }

  if (roundText || hopperText) {
    const submitted = Array.isArray(s.submittedTeams) ? s.submittedTeams : [];
    const teamDone = s.textEntryMode !== 'everyone' && submitted.some((team) =>
      sameTable(team && typeof team === 'object' ? (team.tableNumber ?? team.table_number) : team, me.tableNumber));
    if (s.textSubmitted) view.answer.text = REASONS.player_already_submitted;
    else if (teamDone) view.answer.text = REASONS.table_already_submitted;
    view.answer.shown = open && !s.textSubmitted && !teamDone;
    view.answer.opportunityId = (s.textOpportunity && s.textOpportunity.id) ?? (hopperText ? hopper.opportunityId ?? null : null);
    view.answer.roundId = roundText ? textRound.id ?? null : null;
    if (hopperText && !roundText && !s.messageActive) view.prompt = s.moduleLabel || view.prompt;
  }

  const round = s.activeModule === 'guessprice' && s.guessPrice && s.guessPrice.round &&
    typeof s.guessPrice.round === 'object' ? s.guessPrice.round : null;
  if (round) {
    const price = view.price;
    price.roundId = round.id ?? null;
    price.info = [round.store_name, round.price_region].filter((part) => part).join(' \u00b7 ');
    const guess = s.guessPrice.myGuess && typeof s.guessPrice.myGuess === 'object' ? s.guessPrice.myGuess : null;
    const hasGuess = !!guess && guess.guess_amount !== undefined && guess.guess_amount !== null;
    if (round.status === 'revealed') {
      price.text = 'The price was ' + (round.actual_price ?? '') + '.';
      if (hasGuess) price.text += ' Your guess: ' + guess.guess_amount + '.';
    } else if (!round.item_shown) {
      price.text = 'Wait for the item to be shown.';
    } else {
      const shownAt = timeOf(round.item_shown_at);
      const seconds = Number(round.guess_seconds);
      let left = null;
      if (shownAt !== null && Number.isFinite(seconds) && seconds > 0) {
        left = Math.max(0, Math.ceil((shownAt + seconds * 1000 - now) / 1000));
      }
      if (left === 0) {
        price.text = REASONS.deadline_passed;
      } else {
        if (left !== null) price.timer = left + ' s left';
        if (hasGuess) price.text = 'Your guess: ' + guess.guess_amount + '.';
        price.shown = open && !hasGuess;
      }
    }
  }
  return view;
}

function start() {
  const query = new URLSearchParams(location.search);
  const sessionId = query.get('sessionId') || '';
  const code = (query.get('c') || '').trim().toUpperCase();
  const identityKey = 'cvt-lan:' + sessionId + ':' + code;
  const outboxKey = identityKey + ':outbox';
  const $ = (id) => document.getElementById(id);

  let revision = 0;
  let lastStatusAt = 0;
  let statusReading = false;
  let feedRunning = false;
  let state = null;
  let joinGeneration = null;
  let clockOffset = 0;

  function hex32() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  function load(key) {
    try { return JSON.parse(localStorage.getItem(key) || 'null'); } catch (e) { return null; }
  }
  function save(key, value) {
    try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* private mode */ }
  }
  function identity() {
    let id = load(identityKey);
    if (!id || typeof id.playerId !== 'string') {
      id = { playerId: 'phone_' + hex32(), playerName: '', tableNumber: null };
      save(identityKey, id);
    }
    return id;
  }
  let joined = !!(load(identityKey) && load(identityKey).teamName !== undefined);

  function show(text) { $('status').textContent = text; }
  function say(text) { $('message').textContent = text; }
  async function send(body) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      const response = await fetch('/api/mobile', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        cache: 'no-store',
        body: JSON.stringify(Object.assign({ code, sessionId }, body)),
        signal: controller.signal,
      });
      let reply = {};
      try { reply = await response.json(); } catch (e) { reply = {}; }
      if (!response.ok && !('reason' in reply) && !('sessionEnded' in reply)) {
        throw new Error(reply.error || 'Local connection unavailable');
      }
      return reply;
    } finally {
      clearTimeout(timer);
    }
  }

  async function readStatus() {
    if (statusReading || !code) return;
    statusReading = true;
    try {
      const me = identity();
      const reply = await send({ action: 'status', playerId: joined ? me.playerId : '' });
      lastStatusAt = Date.now();
      apply(reply);
    } catch (e) {
      show('Reconnecting\u2026 Stay on the show Wi-Fi.');
    } finally {
      statusReading = false;
    }
  }

  function endJoin() {
    joined = false;
    const me = identity();
    delete me.teamName;
    save(identityKey, me);
    save(outboxKey, null);
  }

  function apply(s) {
    state = s || {};
    if (typeof state.serverNow === 'number') clockOffset = state.serverNow - Date.now();
    if (joinGeneration !== null && state.joinGeneration !== undefined && state.joinGeneration !== joinGeneration) {
      endJoin();
    }
    if (state.joinGeneration !== undefined) joinGeneration = state.joinGeneration;
    if (state.control && state.control.command === 'kick') endJoin();
    // The Producer may move a player to another table: its word on the identity counts,
    // so the table lockout and the submitted teams are read for the right table.
    const participant = state.participant;
    if (joined && participant && typeof participant === 'object') {
      const me = identity();
      if (!participant.playerId || participant.playerId === me.playerId) {
        const next = Object.assign({}, me, participant, { playerId: me.playerId });
        if (JSON.stringify(next) !== JSON.stringify(me)) save(identityKey, next);
      }
    }
    if (state.showTitle) $('title').textContent = state.showTitle;
    if (state.valid === false) {
      show(reasonText(state));
      return render();
    }
    show(state.sessionEnded ? 'The show has ended.' : joined ? 'Connected' : 'Join the show');
    render();
  }

  let redirected = '';
  function render() {
    const s = state || {};
    const me = identity();
    const view = playerView(s, { me, joined, now: Date.now() + clockOffset });
    $('join').hidden = !view.join;
    $('play').hidden = !view.play;
    $('team-row').hidden = !!s.individualMode;
    const select = $('team');
    if (!s.individualMode && Array.isArray(s.teams)) {
      const current = select.value;
      const options = s.teams.map((team) => {
        const value = String(team.tableNumber ?? team.table_number ?? '');
        return [value, String(team.teamName ?? team.team_name ?? value)];
      });
      // Rebuilt only when the teams change, so an open choice is not closed under the finger.
      if (JSON.stringify(options) !== select.dataset.teams) {
        select.dataset.teams = JSON.stringify(options);
        select.textContent = '';
        for (const [value, label] of options) {
          const option = document.createElement('option');
          option.value = value;
          option.textContent = label;
          select.appendChild(option);
        }
        if (current) select.value = current;
      }
    }
    $('notice').hidden = !view.notice;
    $('notice').textContent = view.notice;
    $('prompt').textContent = view.prompt;
    $('buzz').hidden = !view.buzz.shown;
    $('buzz').disabled = !view.buzz.enabled;
    $('buzz-text').hidden = !view.buzz.text;
    $('buzz-text').textContent = view.buzz.text;
    $('answer-form').hidden = !view.answer.shown;
    $('answer-text').hidden = !view.answer.text;
    $('answer-text').textContent = view.answer.text;
    $('price-row').hidden = !(view.price.info || view.price.timer || view.price.text);
    $('price-info').textContent = view.price.info;
    $('price-timer').textContent = view.price.timer;
    $('price-text').textContent = view.price.text;
    $('price-form').hidden = !view.price.shown;
    $('retry').hidden = !load(outboxKey);
    $('closing').hidden = !view.closing;
    if (view.closing) {
      $('closing-text').textContent = view.closing.text;
      $('closing-link').hidden = !view.closing.link;
      if (view.closing.link) {
        $('closing-link').href = view.closing.link;
        $('closing-link').textContent = view.closing.linkLabel || view.closing.link;
      }
      if (view.closing.redirect && view.closing.redirect !== redirected) {
        redirected = view.closing.redirect;
        location.assign(view.closing.redirect);
      }
    }
  }

  function inputKeys() {
    const me = identity();
    return { playerId: me.playerId, playerName: me.playerName, tableNumber: me.tableNumber,
             clientResponseId: 'lan_' + hex32(), clientSentAt: Date.now() };
  }

  async function deliver() {
    const input = load(outboxKey);
    if (!input) return;
    try {
      const reply = await send(input);
      save(outboxKey, null);
      say(reply.ok ? 'Received.' : reasonText(reply));
    } catch (e) {
      say('Your input is saved on this phone. Tap retry to confirm the same submission.');
    }
    render();
  }

  function submit(body) {
    if (load(outboxKey)) {
      say('A saved input needs confirmation. Tap retry first.');
      return;
    }
    save(outboxKey, Object.assign(body, inputKeys()));
    deliver();
  }

  $('buzz').addEventListener('click', () => {
    const s = state || {};
    if (!playerView(s, { me: identity(), joined, now: Date.now() + clockOffset }).buzz.enabled) return;
    const squares = s.activeModule === 'squares';
    submit({ action: squares ? 'buzz' : 'queuebuzz', squaresPuzzleId: s.squaresPuzzleId ?? null,
             localOpportunityId: (s.activeOpportunity && s.activeOpportunity.id) ?? null,
             localGameRefreshId: s.gameRefreshId ?? null });
  });
  $('answer-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const s = state || {};
    const view = playerView(state, { me: identity(), joined, now: Date.now() + clockOffset });
    if (!view.answer.shown) return;
    submit({ action: 'submitanswer', answer: $('answer').value.trim(),
             textOpportunityId: view.answer.opportunityId, textRoundId: view.answer.roundId });
  });
  $('price-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const view = playerView(state, { me: identity(), joined, now: Date.now() + clockOffset });
    const amount = Number(String($('price').value).trim().replace(',', '.'));
    if (!view.price.shown) return;
    if (!Number.isFinite(amount) || String($('price').value).trim() === '') { say('Type a price.'); return; }
    submit({ action: 'guessprice_submit', roundId: view.price.roundId, amount });
  });
  $('retry').addEventListener('click', deliver);
  $('join').addEventListener('submit', async (event) => {
    event.preventDefault();
    const me = identity();
    me.playerName = $('name').value.trim();
    me.tableNumber = state && state.individualMode ? null : Number($('team').value);
    save(identityKey, me);
    try {
      const reply = await send({ action: 'register', playerId: me.playerId, playerName: me.playerName,
                                 tableNumber: me.tableNumber, joinGeneration });
      if (reply.ok && reply.participant) {
        save(identityKey, Object.assign({}, me, reply.participant));
        joined = true;
        say('');
      } else {
        say(reasonText(reply));
      }
    } catch (e) {
      say('Reconnecting\u2026 Stay on the show Wi-Fi.');
    }
    readStatus();
  });

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function feed() {
    if (feedRunning) return;
    feedRunning = true;
    while (!document.hidden && code) {
      try {
        const response = await fetch('/events?after=' + revision, { cache: 'no-store' });
        if (!response.ok) throw new Error('feed');
        const reply = await response.json();
        revision = reply.revision;
        if (Date.now() - lastStatusAt < STATUS_SPACING_MS) await sleep(STATUS_SPACING_MS);
        await readStatus();
      } catch (e) {
        show('Reconnecting\u2026');
        await sleep(RECONNECT_MS);
      }
    }
    feedRunning = false;
  }

  setInterval(() => {
    if (!document.hidden && Date.now() - lastStatusAt > STALE_STATUS_MS) readStatus();
    // The price timer counts down between status reads.
    if (state && state.activeModule === 'guessprice') render();
  }, 1000);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    readStatus();
    deliver();
    feed();
  });

  if (!code) {
    show('Check the show code.');
  } else {
    readStatus();
    deliver();
    feed();
  }
  window.cvtPlayer = { clockOffset: () => clockOffset };
}

if (typeof document !== 'undefined') start();
