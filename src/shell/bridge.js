// The page's bridge to the application, injected by the shell into the top frame of the app's own
// pages before any page script runs. The page talks only to `window.velmora`.
(() => {
  'use strict';
  // Replaced by the shell with a per-run secret: the shell only answers messages that carry it, so a
  // frame that was not given this script cannot call the application.
  const TOKEN = '@VELMORA_BRIDGE_TOKEN@';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel || window.velmora) return;
  const post = channel.postMessage.bind(channel);

  // Resolves with the JSON result of a command or shell call, or rejects with its error text.
  function invoke(name, args) {
    if (typeof name !== 'string') return Promise.reject('invoke: the command name must be a text');
    let plain;
    try {
      plain = args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args));
    } catch (e) {
      return Promise.reject('invoke: the arguments are not JSON: ' + String(e && e.message || e));
    }
    // The shell answers {ok, json} or {ok, error}: the result's JSON text arrives as it is, parsed here once.
    return post({ token: TOKEN, name, args: plain }).then(
      (r) => {
        if (!r.ok) throw r.error;
        try {
          return JSON.parse(r.json);
        } catch (e) {
          throw `The reply of ${name} is not JSON`;
        }
      },
      (e) => { throw String(e && e.message || e); });
  }

  // Application-wide events: the shell calls the delivery function below; handlers get {event, id, payload}.
  const listeners = new Map();
  let nextId = 1;
  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen: an event name and a handler are needed');
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    });
  }
  function deliver(event, payloadJson) {
    const m = listeners.get(event);
    if (!m) return;
    let payload;
    try { payload = JSON.parse(payloadJson); } catch (e) { return; }
    for (const [id, handler] of [...m]) {
      try { handler({ event, id, payload }); } catch (e) { console.error('[velmora] event handler failed:', e); }
    }
  }
  Object.defineProperty(window, '__velmoraDeliverEvent', { value: deliver });

  const options = (o) => (typeof o === 'string' ? { title: o } : (o && typeof o === 'object' ? o : {}));
  const dialog = Object.freeze({
    message: (message, o) => invoke('plugin:dialog|message', { ...options(o), message: String(message ?? '') }),
    ask: (message, o) => invoke('plugin:dialog|ask', { ...options(o), message: String(message ?? '') }),
    confirm: (message, o) => invoke('plugin:dialog|confirm', { ...options(o), message: String(message ?? '') }),
    open: (o) => invoke('plugin:dialog|open', options(o)),
    save: (o) => invoke('plugin:dialog|save', options(o)),
  });
  const openUrl = (url) => invoke('plugin:opener|open_url', { url: String(url) });

  Object.defineProperty(window, 'velmora', {
    value: Object.freeze({ invoke, listen, dialog, openUrl }),
    enumerable: true,
  });

  // alert shows the native message box and returns at once; confirm answers through a Promise.
  window.alert = function alert(message) {
    dialog.message(message === undefined ? '' : String(message)).catch(() => {});
  };
  // The page may name the buttons (okLabel, cancelLabel) in its own language.
  window.confirm = function confirm(message, o) {
    return dialog.confirm(message === undefined ? '' : String(message), o);
  };

  // Links that ask for a new window (target _blank, or Ctrl/Shift held) to another origin open in the
  // desktop's default application; the shell refuses every other navigation away from the app.
  const outside = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof HTMLAnchorElement && el.hasAttribute('href'));
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, window.location.href); } catch (err) { return; }
    if (url.origin === window.location.origin || !outside.has(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch((err) => console.error('[velmora] opening a link failed:', err));
  });
})();
