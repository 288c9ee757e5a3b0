// The player page's rules, run by node: what the page offers for a show state.
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';

const player = await import(pathToFileURL(process.argv[2]).href);
const me = { playerId: 'phone_me', tableNumber: 2 };
const now = 1_000_000;
const view = (state, extra = {}) => player.playerView(state, Object.assign({ me, joined: true, now }, extra));

// One row per show state: the part of the view it decides.
const buzzer = { isBuzzer: true, buzzerArmed: true };
const text = { isText: true, textRound: { id: 'r1', status: 'active', question_label: 'Capital of France?' },
               textOpportunity: { id: 'o1' } };
const price = (round, myGuess) => ({ activeModule: 'guessprice', guessPrice: { round, myGuess } });
const shown = { id: 'p1', item_shown: true, item_shown_at: now - 5000, guess_seconds: 20, store_name: 'Corner Shop',
                price_region: 'North' };
const rows = [
  ['armed buzzer', buzzer, (v) => assert.deepEqual(v.buzz, { shown: true, enabled: true, text: '' })],
  ['closed buzzer', { isBuzzer: true, buzzerArmed: false }, (v) => assert.equal(v.buzz.enabled, false)],
  ['a teammate buzzed: table lockout', Object.assign({ buzzerLockout: 'table', buzzQueue: [{ player_id: 'phone_x', table_number: '2' }] }, buzzer),
    (v) => assert.deepEqual(v.buzz, { shown: true, enabled: false, text: 'Your team already buzzed.' })],
  ['another table buzzed: table lockout', Object.assign({ buzzerLockout: 'table', buzzQueue: [{ player_id: 'phone_x', table_number: 1 }] }, buzzer),
    (v) => assert.equal(v.buzz.enabled, true)],
  ['a teammate buzzed, no lockout', Object.assign({ buzzQueue: [{ player_id: 'phone_x', table_number: 2 }] }, buzzer),
    (v) => assert.equal(v.buzz.enabled, true)],
  ['already in the queue', Object.assign({ buzzQueue: [{ player_id: 'phone_x', table_number: 1 }, { player_id: 'phone_me', table_number: 2 }] }, buzzer),
    (v) => assert.deepEqual(v.buzz, { shown: true, enabled: false, text: 'You buzzed in: number 2 in line.' })],
  ['input off', Object.assign({ playerInputMode: 'off' }, buzzer, text),
    (v) => { assert.equal(v.notice, 'Mobile input is closed.'); assert.equal(v.buzz.enabled, false); assert.equal(v.answer.shown, false); }],
  ['paused', Object.assign({ mobilePaused: true }, buzzer), (v) => assert.equal(v.buzz.enabled, false)],
  ['Online-mode game', Object.assign({ localUnsupported: true }, buzzer, text),
    (v) => { assert.equal(v.notice, 'This game uses Online mode.'); assert.equal(v.buzz.shown, false); assert.equal(v.answer.shown, false); }],
  ['text entry', text, (v) => {
    assert.deepEqual(v.answer, { shown: true, text: '', opportunityId: 'o1', roundId: 'r1' });
    assert.equal(v.prompt, 'Capital of France?');
  }],
  ['text round not active', Object.assign({}, text, { textRound: { id: 'r1', status: 'closed' } }), (v) => assert.equal(v.answer.shown, false)],
  ['my team submitted', Object.assign({ submittedTeams: [1, 2] }, text),
    (v) => { assert.equal(v.answer.shown, false); assert.equal(v.answer.text, 'Your team already answered.'); }],
  ['my team submitted, rows as objects', Object.assign({ submittedTeams: [{ table_number: 2 }] }, text), (v) => assert.equal(v.answer.shown, false)],
  ['another team submitted', Object.assign({ submittedTeams: [1] }, text), (v) => assert.equal(v.answer.shown, true)],
  ['my team submitted, everyone answers', Object.assign({ submittedTeams: [2], textEntryMode: 'everyone' }, text),
    (v) => assert.equal(v.answer.shown, true)],
  ['I submitted', Object.assign({ textSubmitted: true, textEntryMode: 'everyone' }, text),
    (v) => { assert.equal(v.answer.shown, false); assert.equal(v.answer.text, 'Your answer was already received.'); }],
  ['hopper text', { activeModule: 'hoppermobile', moduleLabel: 'Hopper', hopperMobile: { mode: 'text', phase: 'open', opportunityId: 'h9' } },
    (v) => { assert.deepEqual(v.answer, { shown: true, text: '', opportunityId: 'h9', roundId: null }); assert.equal(v.prompt, 'Hopper'); }],
  ['hopper closed', { hopperMobile: { mode: 'text', phase: 'closed' } }, (v) => assert.equal(v.answer.shown, false)],
  ['hopper buttons', { hopperMobile: { mode: 'buttons', phase: 'open' } }, (v) => assert.equal(v.answer.shown, false)],
  ['guess price, time running', price(shown), (v) => assert.deepEqual(v.price,
    { shown: true, info: 'Corner Shop \u00b7 North', timer: '15 s left', text: '', roundId: 'p1' })],
  ['guess price, shown at as text', price(Object.assign({}, shown, { item_shown_at: new Date(now - 5500).toISOString() })),
    (v) => assert.equal(v.price.timer, '15 s left')],
  ['guess price, time up', price(Object.assign({}, shown, { item_shown_at: now - 20000 })),
    (v) => { assert.equal(v.price.shown, false); assert.equal(v.price.text, 'Time is up.'); }],
  ['guess price, guessed', price(shown, { guess_amount: 4.5 }),
    (v) => { assert.equal(v.price.shown, false); assert.equal(v.price.text, 'Your guess: 4.5.'); assert.equal(v.price.timer, '15 s left'); }],
  ['guess price, item not shown', price({ id: 'p1', item_shown: false }),
    (v) => { assert.equal(v.price.shown, false); assert.equal(v.price.text, 'Wait for the item to be shown.'); }],
  ['guess price, revealed', price(Object.assign({}, shown, { status: 'revealed', actual_price: '3.99' }), { guess_amount: 4.5 }),
    (v) => { assert.equal(v.price.shown, false); assert.equal(v.price.text, 'The price was 3.99. Your guess: 4.5.'); }],
  ['guess price, other module', Object.assign(price(shown), { activeModule: 'squares' }), (v) => assert.equal(v.price.shown, false)],
  ['guess price, input off', Object.assign(price(shown), { playerInputMode: 'off' }), (v) => assert.equal(v.price.shown, false)],
  ['closing, https', { closingActive: true, closingMessage: 'Thanks', closingLinkUrl: 'https://example.invalid/a',
                       closingLinkLabel: 'More', closingRedirectUrl: 'https://example.invalid/b' },
    (v) => assert.deepEqual(v.closing, { text: 'Thanks', link: 'https://example.invalid/a', linkLabel: 'More', redirect: 'https://example.invalid/b' })],
  ['closing, not https', { closingActive: true, closingLinkUrl: 'http://example.invalid/a', closingRedirectUrl: 'javascript:alert(1)' },
    (v) => assert.deepEqual(v.closing, { text: '', link: '', linkLabel: '', redirect: '' })],
  ['no closing', { closingRedirectUrl: 'https://example.invalid/b' }, (v) => assert.equal(v.closing, null)],
  ['message', Object.assign({ messageActive: true, messageText: 'Break' }, text), (v) => assert.equal(v.prompt, 'Break')],
  ['show ended', { sessionEnded: true }, (v) => { assert.equal(v.play, false); assert.equal(v.join, false); }],
];
for (const [name, state, check] of rows) {
  try {
    check(view(state));
  } catch (error) {
    error.message = name + ': ' + error.message;
    throw error;
  }
}
// Not joined: the join form, and no table for the lockout.
assert.equal(view({}, { joined: false }).join, true);
assert.equal(player.playerView({ isBuzzer: true, buzzerArmed: true, buzzerLockout: 'table', buzzQueue: [{ table_number: 2 }] },
                               { me: { playerId: 'p', tableNumber: null }, joined: true, now }).buzz.enabled, true);
// Reasons: the Part's texts, then the reply's error, then the closed text.
assert.equal(player.reasonText({ reason: 'deadline_passed', error: 'x' }), 'Time is up.');
assert.equal(player.reasonText({ reason: 'other', error: 'Nope' }), 'Nope');
assert.equal(player.reasonText({}), 'The host has closed this input.');
console.log('player rules hold');
