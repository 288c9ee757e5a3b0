// The dialog member of the page API: `window.__ZDZ__.dialog`, read-only. Its calls go to
// the dialog service's framework commands, which the window capability grants to no
// page, so they fail with the capability's refusal; the program's own commands open the
// dialogs it needs on the native side.
(function () {
  'use strict';
  const api = window.__ZDZ__;
  if (!api || api.dialog) return;
  const dialog = Object.freeze({
    open: function (options) {
      return api.invoke('plugin:dialog|open', { options: options || {} });
    },
    save: function (options) {
      return api.invoke('plugin:dialog|save', { options: options || {} });
    },
    message: function (message, options) {
      return api.invoke('plugin:dialog|message', { message: String(message), options: options || {} });
    },
  });
  Object.defineProperty(api, 'dialog', { value: dialog, writable: false, enumerable: true, configurable: false });
})();
