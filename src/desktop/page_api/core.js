// The page API of the desktop layer: `window.__ZDZ__`, added to every page before its own
// scripts.
//
// Wire form (WebKitGTK): a call is posted as a JSON string to the message handler `zdz`,
//   {"cmd":NAME,"args":{...}}  or  {"cmd":NAME,"bodyBase64":"...","headers":{...}},
// and the handler replies with a JSON string {"ok":true,"value":V} or
// {"ok":false,"error":TEXT}. Events arrive through
// `window.__ZDZ_INTERNAL__.deliver(text)`, `text` being {"event":NAME,"payload":P,"id":N};
// the layer delivers each event once per webview, and every handler listening to that
// name in the page receives {event, payload, id}.
//
// The layer may set on `window.__ZDZ_INTERNAL__` (before or after this script runs):
//   windowLabel, webviewLabel  the labels of the page's window and webview;
//   assetOrigin                the origin under which media files are served
//                              (default "http://asset.localhost").
//
// Window events are plain events of the layer, listened to through `plugin:event|listen`
// like any other: "zdz://window-moved", "zdz://window-resized",
// "zdz://window-scale-changed", "zdz://window-focus-changed",
// "zdz://window-close-requested", "zdz://window-destroyed" and "zdz://drag-drop".
(function () {
  'use strict';
  if (window.__ZDZ__) return;

  const internal = (window.__ZDZ_INTERNAL__ = window.__ZDZ_INTERNAL__ || {});
  const handlers = new Map(); // id -> {event, handler}
  let nextHandlerId = 1;

  function bridge() {
    const webkit = window.webkit;
    const handler = webkit && webkit.messageHandlers && webkit.messageHandlers.zdz;
    return handler || null;
  }

  function toBase64(bytes) {
    let binary = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  }

  function asBytes(body) {
    if (body instanceof Uint8Array) return body;
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    throw new TypeError('The body must be an ArrayBuffer or a Uint8Array.');
  }

  function readReply(text) {
    let reply;
    try {
      reply = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      throw 'The desktop layer sent an unreadable reply.';
    }
    if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
    throw reply && typeof reply.error === 'string' ? reply.error : 'The desktop layer sent an unreadable reply.';
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      const handler = bridge();
      if (!handler) {
        reject('The desktop bridge is not available.');
        return;
      }
      let message;
      try {
        if (options && options.body !== undefined) {
          message = { cmd: String(cmd), bodyBase64: toBase64(asBytes(options.body)), headers: options.headers || {} };
        } else {
          message = { cmd: String(cmd), args: args === undefined ? {} : args };
        }
        message = JSON.stringify(message);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      Promise.resolve(handler.postMessage(message)).then(function (text) {
        try {
          resolve(readReply(text));
        } catch (error) {
          reject(error);
        }
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('A listener must be a function.');
    const id = nextHandlerId++;
    handlers.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function () {
        return unlisten(event, id);
      };
    }, function (error) {
      handlers.delete(id);
      throw error;
    });
  }

  function unlisten(event, id) {
    if (!handlers.delete(id)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function emitTo(label, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: String(label),
      event: String(event),
      payload: payload === undefined ? null : payload,
    });
  }

  internal.deliver = function (text) {
    let message;
    try {
      message = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      return;
    }
    if (!message || typeof message.event !== 'string') return;
    const event = { event: message.event, payload: message.payload === undefined ? null : message.payload, id: message.id };
    for (const entry of Array.from(handlers.values())) {
      if (entry.event !== message.event) continue;
      try {
        entry.handler(event);
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    }
  };

  // Every character outside the unreserved set is encoded, the path separators included.
  function convertFileSrc(path) {
    const encoded = encodeURIComponent(String(path)).replace(/[!'()*]/g, function (c) {
      return '%' + c.charCodeAt(0).toString(16).toUpperCase();
    });
    return (internal.assetOrigin || 'http://asset.localhost') + '/' + encoded;
  }

  function windowEvent(name) {
    return function (handler) {
      return listen(name, function (event) {
        if (event.payload && event.payload.label !== undefined && event.payload.label !== currentWindow.label) return;
        handler(event);
      });
    };
  }

  const currentWindow = Object.freeze({
    get label() {
      return internal.windowLabel || null;
    },
    get webviewLabel() {
      return internal.webviewLabel || internal.windowLabel || null;
    },
    onMoved: windowEvent('zdz://window-moved'),
    onResized: windowEvent('zdz://window-resized'),
    onScaleChanged: windowEvent('zdz://window-scale-changed'),
    onFocusChanged: windowEvent('zdz://window-focus-changed'),
    onCloseRequested: windowEvent('zdz://window-close-requested'),
    onDestroyed: windowEvent('zdz://window-destroyed'),
    onDragDrop: windowEvent('zdz://drag-drop'),
  });

  Object.defineProperty(window, '__ZDZ__', {
    value: {
      invoke: invoke,
      listen: listen,
      unlisten: unlisten,
      emit: emit,
      emitTo: emitTo,
      convertFileSrc: convertFileSrc,
      window: currentWindow,
    },
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
