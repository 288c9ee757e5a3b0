// The opener member of the page API: `window.__ZDZ__.opener`, read-only. Like the dialog
// member, its framework commands are granted to no page.
(function () {
  'use strict';
  const api = window.__ZDZ__;
  if (!api || api.opener) return;
  const opener = Object.freeze({
    openUrl: function (url, openWith) {
      return api.invoke('plugin:opener|open_url', { url: String(url), with: openWith === undefined ? null : openWith });
    },
    openPath: function (path, openWith) {
      return api.invoke('plugin:opener|open_path', { path: String(path), with: openWith === undefined ? null : openWith });
    },
    revealItemInDir: function (path) {
      return api.invoke('plugin:opener|reveal_item_in_dir', { path: String(path) });
    },
  });
  Object.defineProperty(api, 'opener', { value: opener, writable: false, enumerable: true, configurable: false });
})();
