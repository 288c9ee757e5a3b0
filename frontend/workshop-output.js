// The staged player output fills the window; the id comes from the window's own
// top-level global, never from the address, so a page cannot be pointed at another id.
(function () {
  'use strict';
  const id = window.__workshopChannel;
  if (typeof id !== 'string' || !id) {
    document.getElementById('missing').hidden = false;
    return;
  }
  const frame = document.createElement('iframe');
  frame.title = 'Workshop player output';
  frame.src = 'cvworkshop://localhost/' + encodeURIComponent(id);
  document.body.appendChild(frame);
})();
