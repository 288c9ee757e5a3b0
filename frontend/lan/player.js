'use strict';
// The player page: join with a show code, follow the change feed, send one input at a time.
(function () {
  const REQUEST_TIMEOUT_MS = 11000;
  const STATUS_SPACING_MS = 650;
  const RECONNECT_MS = 1500;
  const STALE_STATUS_MS = 12000;
  const REASONS = {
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
  function reasonText(reply) {
    if (reply && reply.reason && REASONS[reply.reason]) return REASONS[reply.reason];
    return (reply && reply.error) || 'The host has closed this input.';
  }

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
    if (state.showTitle) $('title').textContent = state.showTitle;
    if (state.valid === false) {
      show(reasonText(state));
      return render();
    }
    show(state.sessionEnded ? 'The show has ended.' : joined ? 'Connected' : 'Join the show');
    render();
  }

  function render() {
    const s = state || {};
    $('join').hidden = joined || !!s.sessionEnded;
    $('play').hidden = !joined || !!s.sessionEnded;
    $('team-row').hidden = !!s.individualMode;
    const select = $('team');
    if (!s.individualMode && Array.isArray(s.teams)) {
      const current = select.value;
      select.textContent = '';
      for (const team of s.teams) {
        const option = document.createElement('option');
        option.value = String(team.tableNumber ?? team.table_number ?? '');
        option.textContent = team.teamName ?? team.team_name ?? option.value;
        select.appendChild(option);
      }
      if (current) select.value = current;
    }
    const text = !!(s.isText && s.textRound && s.textRound.status === 'active');
    const price = !!(s.activeModule === 'guessprice' && s.guessPrice && s.guessPrice.round &&
                     s.guessPrice.round.status !== 'revealed');
    $('answer-form').hidden = !text;
    $('price-form').hidden = !price;
    $('buzz').hidden = !s.isBuzzer;
    $('buzz').disabled = !s.buzzerArmed || !!s.mobilePaused;
    $('prompt').textContent = s.messageActive ? (s.messageText || '') :
      (text ? (s.textRound.question_label || '') : (s.moduleLabel || ''));
    $('retry').hidden = !load(outboxKey);
    const closing = !!s.closingActive;
    $('closing').hidden = !closing;
    if (closing) {
      $('closing-text').textContent = s.closingMessage || '';
      const url = typeof s.closingLinkUrl === 'string' && s.closingLinkUrl.startsWith('https://') ? s.closingLinkUrl : '';
      $('closing-link').hidden = !url;
      if (url) { $('closing-link').href = url; $('closing-link').textContent = s.closingLinkLabel || url; }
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
    const squares = s.activeModule === 'squares';
    submit({ action: squares ? 'buzz' : 'queuebuzz', squaresPuzzleId: s.squaresPuzzleId ?? null,
             localOpportunityId: (s.activeOpportunity && s.activeOpportunity.id) ?? null,
             localGameRefreshId: s.gameRefreshId ?? null });
  });
  $('answer-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const s = state || {};
    submit({ action: 'submitanswer', answer: $('answer').value.trim(),
             textOpportunityId: (s.textOpportunity && s.textOpportunity.id) ?? null,
             textRoundId: (s.textRound && s.textRound.id) ?? null });
  });
  $('price-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const s = state || {};
    submit({ action: 'guessprice_submit', roundId: s.guessPrice.round.id, amount: Number($('price').value) });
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
})();
