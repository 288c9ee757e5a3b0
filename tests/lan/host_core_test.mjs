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
