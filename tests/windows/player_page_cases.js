// Runs the player page's script in node against a stub player API and fake timers, one
// fresh page per case. Usage: node player_page_cases.js page.html API_ADDRESS
// Prints one line per failed check and ends with code 1 when any failed.
'use strict';
const fs = require('fs');
const vm = require('vm');

const html = fs.readFileSync(process.argv[2], 'utf8');
const api = process.argv[3];
const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];

function makePage(search) {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const posted = [];
  const players = [];
  const listeners = [];
  const page = { posted, players, script: null };
  const parent = { postMessage(message, target) { posted.push({ message: JSON.parse(JSON.stringify(message)), target }); } };
  const stranger = { postMessage() {} };
  const window = {
    parent,
    location: { search, origin: 'http://127.0.0.1:4321' },
    addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
    URLSearchParams, Math, Number, JSON, isFinite,
    setTimeout(fn, ms) { const id = nextId++; timers.set(id, { fn, at: now + ms, every: 0 }); return id; },
    setInterval(fn, ms) { const id = nextId++; timers.set(id, { fn, at: now + ms, every: ms }); return id; },
    clearTimeout(id) { timers.delete(id); },
    clearInterval(id) { timers.delete(id); },
    document: {
      head: { appendChild(element) { page.script = element; } },
      createElement(tag) { return { tag }; },
    },
  };
  window.window = window;
  const YT = {
    PlayerState: { UNSTARTED: -1, ENDED: 0, PLAYING: 1, PAUSED: 2, BUFFERING: 3, CUED: 5 },
    Player: function (element, options) {
      const player = {
        element, options, calls: [], throws: false,
        frame: { attributes: {}, setAttribute(k, v) { this.attributes[k] = v; } },
        getIframe() { return this.frame; },
        call(name, ...args) { if (this.throws) throw new Error('not ready'); this.calls.push([name, ...args]); },
        playVideo() { this.call('play'); },
        pauseVideo() { this.call('pause'); },
        stopVideo() { this.call('stop'); },
        setVolume(v) { this.call('volume', v); },
        seekTo(s, ahead) { this.call('seek', s, ahead); },
        getCurrentTime() { return 12.5; },
        getDuration() { return 300; },
      };
      players.push(player);
      return player;
    },
  };
  vm.createContext(window);
  vm.runInContext(script, window);
  page.advance = (ms) => {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      now = next[1].at;
      if (next[1].every) next[1].at += next[1].every; else timers.delete(next[0]);
      next[1].fn();
    }
    now = end;
  };
  page.apiReady = () => { window.YT = YT; window.onYouTubeIframeAPIReady(); };
  page.player = () => players[0];
  page.events = () => players[0].options.events;
  page.types = () => posted.filter((p) => p.message.type !== 'clock').map((p) => p.message.type);
  page.command = (data, source) => { for (const fn of listeners) fn({ data, source: source || parent }); };
  page.stranger = stranger;
  return page;
}

const ok = '?token=tok&video=abcdefghi_-';
let failures = 0;
function check(name, got, expected) {
  const a = JSON.stringify(got);
  const b = JSON.stringify(expected);
  if (a !== b) { failures++; console.log(`${name}: got ${a}, expected ${b}`); }
}

const cases = {
  'a ten-character video id is error 2 and no player'() {
    const p = makePage('?token=tok&video=abcdefghij');
    p.apiReady();
    check(this.name, [p.posted.map((x) => x.message), p.players.length],
      [[{ channel: 'corva-youtube', token: 'tok', type: 'error', code: 2 }], 0]);
  },
  'an empty token is error 2 and no player'() {
    const p = makePage('?token=&video=abcdefghijk');
    p.apiReady();
    check(this.name, [p.types(), p.players.length], [['error'], 0]);
  },
  'the API script loads from the setting; its failure is error bridge'() {
    const p = makePage(ok);
    check('script address', p.script.src, api);
    p.script.onerror();
    check(this.name, p.posted.map((x) => [x.message.type, x.message.code, x.target]), [['error', 'bridge', '*']]);
  },
  'the player is made with the page parameters'() {
    const p = makePage(ok + '&start=12.9');
    p.apiReady();
    const o = p.player().options;
    check(this.name, [p.player().element, o.width, o.height, o.videoId, o.playerVars],
      ['player', '100%', '100%', 'abcdefghi_-',
        { origin: 'http://127.0.0.1:4321', autoplay: 1, start: 12, controls: 1, rel: 0, playsinline: 1 }]);
  },
  'start below zero or not a number is 0'() {
    for (const q of ['&start=-3', '&start=abc', '']) {
      const p = makePage(ok + q);
      p.apiReady();
      check(this.name + q, p.player().options.playerVars.start, 0);
    }
  },
  'ready sets the frame attributes, plays, and one blocked after 4000 ms'() {
    const p = makePage(ok);
    p.apiReady();
    p.events().onReady();
    check('frame', p.player().frame.attributes,
      { allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen', referrerpolicy: 'strict-origin-when-cross-origin' });
    check('play asked', p.player().calls, [['play']]);
    p.advance(3999);
    check('not yet', p.types(), ['ready']);
    p.advance(1);
    p.events().onAutoplayBlocked();
    check(this.name, p.types(), ['ready', 'blocked']);
    p.events().onStateChange({ data: 1 });
    p.events().onAutoplayBlocked();
    p.events().onAutoplayBlocked();
    check('blocked again after playing', p.types(), ['ready', 'blocked', 'playing', 'blocked']);
  },
  'playing in time disarms the watchdog'() {
    const p = makePage(ok);
    p.apiReady();
    p.events().onReady();
    p.events().onStateChange({ data: 1 });
    p.advance(10000);
    check(this.name, p.types(), ['ready', 'playing']);
  },
  'a pause before the first play sends nothing; ended and other states'() {
    const p = makePage(ok);
    p.apiReady();
    p.events().onStateChange({ data: 2 });
    p.events().onStateChange({ data: 3 });
    p.events().onStateChange({ data: 1 });
    p.events().onStateChange({ data: 2 });
    p.events().onStateChange({ data: 0 });
    check(this.name, p.types(), ['playing', 'paused', 'ended']);
  },
  'a player error disarms the watchdog and carries its code'() {
    const p = makePage(ok);
    p.apiReady();
    p.events().onReady();
    p.events().onError({ data: 150 });
    p.advance(5000);
    check(this.name, p.posted.filter((x) => x.message.type !== 'clock').map((x) => [x.message.type, x.message.code]),
      [['ready', null], ['error', 150]]);
  },
  'the clock runs every 250 ms once a player exists'() {
    const p = makePage(ok);
    p.advance(1000);
    check('none before', p.posted.length, 0);
    p.apiReady();
    p.advance(500);
    check(this.name, p.posted.map((x) => x.message),
      [1, 2].map(() => ({ channel: 'corva-youtube', token: 'tok', type: 'clock', time: 12.5, duration: 300 })));
  },
  'commands from the parent with channel and token'() {
    const p = makePage(ok);
    const c = (command, value) => ({ channel: 'corva-youtube', token: 'tok', command, value });
    p.command(c('play'));  // no player yet
    p.apiReady();
    p.command(c('play'));
    p.command(c('pause'));
    p.command(c('stop'));
    p.command(c('volume', 1.5));
    p.command(c('volume', -1));
    p.command(c('volume', 0.25));
    p.command(c('volume', 'abc'));
    p.command(c('volume'));
    p.command(c('seek', -5));
    p.command(c('seek', '42'));
    p.command(c('seek', Infinity));
    p.command(c('dance'));
    p.command({ channel: 'corva-youtube', token: 'other', command: 'play' });
    p.command({ channel: 'other', token: 'tok', command: 'play' });
    p.command(c('play'), p.stranger);
    p.command('play');
    check(this.name, p.player().calls,
      [['play'], ['pause'], ['stop'], ['volume', 100], ['volume', 0], ['volume', 25], ['seek', 0, true], ['seek', 42, true]]);
    p.player().throws = true;
    p.command(c('play'));
    check('a throwing player is swallowed', p.player().calls.length, 8);
  },
};

for (const [name, run] of Object.entries(cases)) {
  try { run.call({ name }); } catch (e) { failures++; console.log(`${name}: threw ${e.stack}`); }
}
process.exit(failures ? 1 : 0);
