// Native functions of the desktop window, as the page expects them: window.corvantisWindow(...),
// window.tavimorAutoStart(...) and the others are global functions that return promises, present
// before the page's own scripts run. A result resolves the promise with its JSON value; an error
// rejects it with the error text as a plain string.
//
// The window injects this file itself, wrapped together with Qt's qwebchannel.js and the list of
// bound names (__tavimorBindingNames); loaded anywhere else (a browser) it defines nothing, so the
// page can test for a binding with `typeof window.corvantisWindow === 'function'`.
(function () {
  'use strict';
  if (typeof __tavimorBindingNames === 'undefined' || typeof QWebChannel !== 'function') return;
  const names = __tavimorBindingNames;
  let bridge = null;
  const waiting = [];

  // The transport object may appear only after this script has run: then try again once the
  // document has been parsed.
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.tavimorNative;
      for (const send of waiting.splice(0)) send();
    });
    return true;
  }
  if (!connect()) {
    const retry = () => { if (!bridge) connect(); };
    document.addEventListener('DOMContentLoaded', retry, { once: true });
    window.addEventListener('load', retry, { once: true });
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const send = () => bridge.call(name, args, (answer) => {
        if (answer && typeof answer.error === 'string') {
          reject(answer.error);
        } else {
          resolve(answer ? answer.value : undefined);
        }
      });
      if (bridge) send(); else waiting.push(send);
    });
  }

  for (const name of names) {
    // JSON has no undefined: a missing argument travels as null.
    const fn = (...args) => invoke(name, args.map((a) => (a === undefined ? null : a)));
    Object.defineProperty(window, name, { value: fn, writable: false, configurable: false, enumerable: false });
  }
})();
