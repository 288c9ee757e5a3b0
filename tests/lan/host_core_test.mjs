// The host page's shared rules, run by node: press retries, the sampler gesture and
// the layout rules.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { pathToFileURL } from 'node:url';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
const core = await import(pathToFileURL(process.argv[2]).href);

// A lost first attempt within the window is sent again with the same requestId.
{
  const sent = [];
  let clock = 0;
  const client = core.createHostClient({
    now: () => clock,
    post: async (body) => {
      sent.push(body);
      if (sent.length === 1) { clock += 1000; throw new Error('lost'); }
      return { status: 200, data: { ok: true, message: 'Fired' } };
    },
  });
  const result = await client.press({ kind: 'control', controlId: 'a' });
  assert.deepEqual(result, { ok: true, message: 'Fired' });
  assert.equal(sent.length, 2);
  assert.equal(sent[0].requestId, sent[1].requestId);
  assert.match(sent[0].requestId, /^[0-9a-f]{32}$/);
  assert.equal(sent[1].waitedMs, 1000);
}
// A first failure after the window is not repeated; statuses map to their texts.
{
  let clock = 0;
  let calls = 0;
  const late = core.createHostClient({ now: () => clock, post: async () => { calls++; clock += 6000; throw new Error('timeout'); } });
  assert.deepEqual(await late.press({}), { ok: false, message: core.UNCONFIRMED });
  assert.equal(calls, 1);
  const cases = [
    [{ status: 401, data: {} }, { ok: false, ended: true, message: core.PAIRING_ENDED }],
    [{ status: 502, data: {} }, { ok: false, message: core.UNCONFIRMED }],
    [{ status: 409, data: {} }, { ok: false, message: core.REFUSED }],
    [{ status: 409, data: { error: 'Busy' } }, { ok: false, message: 'Busy' }],
    [{ status: 200, data: { ok: false } }, { ok: false, message: '' }],
  ];
  for (const [reply, expected] of cases) {
    const client = core.createHostClient({ post: async () => reply });
    assert.deepEqual(await client.press({}), expected);
  }
}
// The sampler: begin, renew while held, end once after begin was answered.
{
  const steps = [];
  const gesture = core.createSamplerGesture(async (step) => { steps.push(step); return { ok: true }; }, { renewMs: 10 });
  await gesture.begin();
  await new Promise((r) => setTimeout(r, 35));
  gesture.end();
  gesture.end();
  await new Promise((r) => setTimeout(r, 5));
  const phases = steps.map((s) => s.cueInstance.split(':')[1]);
  assert.equal(phases[0], 'begin');
  assert.ok(phases.filter((p) => p === 'renew').length >= 1);
  assert.deepEqual(phases.filter((p) => p === 'end'), ['end']);
  assert.equal(steps.at(-1).trigger, 'release');
  assert.ok(steps.every((s) => s.cueInstance.endsWith(':' + gesture.token)));
}
// Held pads follow the pointer: each pointer is one gesture, a second down of the same
// pointer starts nothing, a lift of another pointer ends nothing, and a lost pointer
// ends every hold once.
{
  const log = [];
  const holds = core.createPadHolds((controlId) => ({
    begin: () => log.push('begin ' + controlId),
    end: () => log.push('end ' + controlId),
  }));
  holds.press(1, 'horn');
  holds.press(1, 'horn');
  holds.press(2, 'bell');
  assert.ok(holds.holding('horn') && holds.holding('bell'));
  holds.release(3);
  holds.release(1);
  holds.release(1);
  assert.equal(holds.holding('horn'), false);
  holds.releaseAll();
  holds.releaseAll();
  assert.deepEqual(log, ['begin horn', 'begin bell', 'end horn', 'end bell']);
}
// A failed step ends the gesture at once; a release before begin was answered sends the
// end only after it.
{
  const steps = [];
  const failing = core.createSamplerGesture(async (step) => {
    steps.push(step.cueInstance.split(':')[1]);
    return { ok: steps.length < 2 };
  }, { renewMs: 5 });
  await failing.begin();
  await new Promise((r) => setTimeout(r, 30));
  failing.end();
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(steps, ['begin', 'renew', 'end']);

  const order = [];
  let answer;
  const slow = core.createSamplerGesture((step) => {
    order.push(step.cueInstance.split(':')[1]);
    return step.cueInstance.startsWith('pad:begin') ? new Promise((r) => { answer = r; }) : Promise.resolve({ ok: true });
  }, { renewMs: 1000 });
  const begun = slow.begin();
  slow.end();
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(order, ['begin']);
  answer({ ok: true });
  await begun;
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(order, ['begin', 'end']);
}
// Panels, the Scoreboard tab and the controls the page offers itself.
{
  const tool = { id: core.SCOREBOARD_TOOL, label: 'Scores' };
  const snapshot = {
    game: { flowEnabled: true, ready: false },
    panels: {
      recovery: { title: 'Recovery', lines: ['Saved 10:02'], actions: [{ id: 'restore', label: 'Restore' }] },
      board: { title: 'Board', lines: [], actions: [{ id: 'b1', label: 'A1' }] },
      tools: { title: 'Tools', actions: [{ id: 'lights', label: 'Lights' }, tool] },
      scoreboard: { title: 'Scores', lines: ['Reds 3', 'Blues 1'], actions: [] },
      hopper: { title: '', lines: [], actions: [] },
      picker: { title: 'Picker', lines: ['Ana'] },
    },
    ownership: { mode: 'phone', revision: 2 },
    editing: true,
  };
  const view = core.hostView(snapshot);
  assert.deepEqual(view.panels.map((p) => p.key), ['board', 'tools', 'picker', 'recovery']);
  assert.deepEqual(view.panels[1].actions.map((a) => a.id), ['lights']);
  assert.deepEqual(view.scoreboard, { title: 'Scores', lines: ['Reds 3', 'Blues 1'], actions: [tool] });
  assert.deepEqual(view.handoff, { id: 'handoff:return', label: 'Return controls' });
  assert.equal(view.ownerText, 'This device has the controls.');
  assert.deepEqual(view.flow, { id: 'flow:off', label: 'Flow off' });
  assert.equal(view.editingText, 'The Producer is editing the show.');
  assert.equal(view.readyText, 'The game is getting ready.');

  const cases = [
    [{ ownership: { mode: 'producer' } }, 'handoff:take', null],
    [{ ownership: { mode: 'other' }, game: { flowEnabled: false } }, 'handoff:take', 'flow:on'],
    [{ ownership: { mode: 'elsewhere' }, game: {} }, null, 'flow:on'],
    [{}, null, null],
    [null, null, null],
  ];
  for (const [snap, handoff, flow] of cases) {
    const v = core.hostView(snap);
    assert.equal(v.handoff ? v.handoff.id : null, handoff, JSON.stringify(snap));
    assert.equal(v.flow ? v.flow.id : null, flow, JSON.stringify(snap));
  }
  // Only the tool: the tab still opens, titled by the page.
  const only = core.hostView({ panels: { tools: { actions: [tool] } } });
  assert.deepEqual(only.panels, []);
  assert.deepEqual(only.scoreboard, { title: 'Scoreboard', lines: [], actions: [tool] });
  assert.equal(core.hostView({ panels: { tools: { actions: [{ id: 'x' }] } } }).scoreboard, null);
}
// Layout rules.
{
  const labels = (n, text) => Array.from({ length: n }, () => ({ label: text }));
  assert.equal(core.gridColumns(labels(9, 'ab')), 7);
  assert.equal(core.gridColumns(labels(8, 'ab')), 4);
  assert.equal(core.gridColumns(labels(5, 'abc')), 4);
  assert.equal(core.gridColumns(labels(5, 'abcd')), 2);
  assert.equal(core.hostBoardPage('squares', labels(29, 'x'), 1).actions.length, 9);
  assert.equal(core.hostBoardPage('squares', labels(28, 'x'), 0).pages, 1);
  assert.equal(core.hostBoardPage('other', labels(40, 'x'), 0).actions.length, 40);
  assert.equal(core.deviceLabel('Mozilla (Linux; Android 13; Mobile)'), 'Android phone');
  assert.equal(core.deviceLabel('Mozilla (Linux; Android 13)'), 'Android tablet');
  assert.equal(core.deviceLabel('Mozilla (iPad; CPU OS 17)'), 'iPad');
  assert.equal(core.deviceLabel('Mozilla (X11; Linux)'), 'Host device');
  assert.equal(core.cueInstance('c1', { mode: 'phone', revision: 3 }), 'handoff415|3|c1');
  assert.equal(core.cueInstance('c1', { mode: 'producer' }), 'c1');
}
console.log('host core rules hold');
