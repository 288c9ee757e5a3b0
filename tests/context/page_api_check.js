// Runs the page global scripts in a bare page-like global with a fake bridge and checks
// the page API's wire form. Usage: node page_api_check.js <core.js> <dialog.js> <opener.js>
'use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const posted = [];
let nextReply = null;
const window = {
  webkit: {
    messageHandlers: {
      zdz: {
        postMessage(text) {
          assert.strictEqual(typeof text, 'string', 'the bridge carries JSON as a string');
          const message = JSON.parse(text);
          posted.push(message);
          const reply = nextReply ? nextReply(message) : { ok: true, value: null };
          return Promise.resolve(JSON.stringify(reply));
        },
      },
    },
  },
  setTimeout,
  btoa,
};
window.window = window;
const context = vm.createContext(window);
for (const file of process.argv.slice(2)) vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });

// Values made inside the page's realm have its prototypes; compare them as JSON.
const same = (actual, expected) => assert.deepStrictEqual(JSON.parse(JSON.stringify(actual)), expected);

async function main() {
  const api = window.__ZDZ__;
  assert.ok(api, 'the page API defines window.__ZDZ__');

  // invoke: named arguments, the value on success, the error text on failure.
  nextReply = (m) => ({ ok: true, value: { echo: m.args } });
  same(await api.invoke('native_startup_status'), { echo: {} });
  assert.deepStrictEqual(posted.pop(), { cmd: 'native_startup_status', args: {} });
  nextReply = () => ({ ok: false, error: 'Startup check is unavailable' });
  await assert.rejects(api.invoke('native_startup_begin', { retry: true }), (e) => e === 'Startup check is unavailable');
  assert.deepStrictEqual(posted.pop(), { cmd: 'native_startup_begin', args: { retry: true } });
  nextReply = () => ({ ok: true });
  assert.strictEqual(await api.invoke('x'), null);

  // A raw body travels as base64 with its headers.
  nextReply = null;
  await api.invoke('native_media_write_bytes', {}, { body: new Uint8Array([0, 1, 2, 250, 255]), headers: { 'x-corva-upload': '{}' } });
  assert.deepStrictEqual(posted.pop(), { cmd: 'native_media_write_bytes', bodyBase64: 'AAEC+v8=', headers: { 'x-corva-upload': '{}' } });

  // Events: listen registers through the event plugin, delivery reaches every handler
  // of that name, and the unlisten function stops it.
  const seen = [];
  const unlisten = await api.listen('cvt-local-store-health', (e) => seen.push(['a', e.payload, e.id]));
  const listenCall = posted.pop();
  assert.strictEqual(listenCall.cmd, 'plugin:event|listen');
  assert.strictEqual(listenCall.args.event, 'cvt-local-store-health');
  await api.listen('cvt-local-store-health', (e) => seen.push(['b', e.payload]));
  posted.pop();
  window.__ZDZ_INTERNAL__.deliver(JSON.stringify({ event: 'cvt-local-store-health', payload: { revision: 3 }, id: 9 }));
  window.__ZDZ_INTERNAL__.deliver(JSON.stringify({ event: 'other', payload: 1, id: 10 }));
  window.__ZDZ_INTERNAL__.deliver('not json');
  same(seen, [['a', { revision: 3 }, 9], ['b', { revision: 3 }]]);
  await unlisten();
  assert.deepStrictEqual(posted.pop(), { cmd: 'plugin:event|unlisten', args: { event: 'cvt-local-store-health', eventId: listenCall.args.handler } });
  window.__ZDZ_INTERNAL__.deliver(JSON.stringify({ event: 'cvt-local-store-health', payload: 4, id: 11 }));
  same(seen.slice(2), [['b', 4]]);

  await api.emit('corva-x', { a: 1 });
  assert.deepStrictEqual(posted.pop(), { cmd: 'plugin:event|emit', args: { event: 'corva-x', payload: { a: 1 } } });
  await api.emitTo('viewer-main', 'corva-y');
  assert.deepStrictEqual(posted.pop(), { cmd: 'plugin:event|emit_to', args: { target: 'viewer-main', event: 'corva-y', payload: null } });

  // Addresses of media files: every character outside the unreserved set encoded.
  assert.strictEqual(api.convertFileSrc("/home/u/Documents/Zideruduzu/a b(1)!'*~.mp3"),
                     "http://asset.localhost/%2Fhome%2Fu%2FDocuments%2FZideruduzu%2Fa%20b%281%29%21%27%2A~.mp3");
  window.__ZDZ_INTERNAL__.assetOrigin = 'http://127.0.0.1:4321';
  assert.strictEqual(api.convertFileSrc('/x'), 'http://127.0.0.1:4321/%2Fx');

  // The window's label comes from the layer, whenever it sets it.
  assert.strictEqual(api.window.label, null);
  window.__ZDZ_INTERNAL__.windowLabel = 'viewer-main';
  assert.strictEqual(api.window.label, 'viewer-main');

  // Dialog and opener: read-only members whose calls go to their framework commands.
  assert.ok(api.dialog && api.opener);
  const dialog = api.dialog;
  assert.throws(() => { api.dialog = null; }, TypeError);
  assert.throws(() => Object.defineProperty(api, 'opener', { value: 1 }), TypeError);
  assert.strictEqual(api.dialog, dialog);
  nextReply = (m) => ({ ok: false, error: 'Command ' + m.cmd + ' not allowed by ACL' });
  await assert.rejects(api.dialog.open({ multiple: true }), (e) => e === 'Command plugin:dialog|open not allowed by ACL');
  assert.deepStrictEqual(posted.pop(), { cmd: 'plugin:dialog|open', args: { options: { multiple: true } } });
  await assert.rejects(api.opener.openUrl('https://example.invalid/'), (e) => e === 'Command plugin:opener|open_url not allowed by ACL');
  assert.strictEqual(posted.pop().cmd, 'plugin:opener|open_url');

  // Running the scripts again (a second document start) changes nothing.
  for (const file of process.argv.slice(2)) vm.runInContext(fs.readFileSync(file, 'utf8'), context);
  assert.strictEqual(window.__ZDZ__, api);
  assert.strictEqual(api.dialog, dialog);

  // Without a bridge every call fails with a sentence instead of hanging.
  delete window.webkit;
  await assert.rejects(api.invoke('x'), (e) => e === 'The desktop bridge is not available.');
  console.log('page API ok');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
