// The only module that touches the shell's bridge `window.velmora` (injected before any page script).
// invoke(name, args) resolves with the command's JSON result or rejects with its error text.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const NO_BRIDGE = 'Brak połączenia z aplikacją (most niedostępny)';

export function hostApi() {
  const api = globalThis.velmora;
  return api && typeof api.invoke === 'function' ? api : null;
}

// True as soon as the bridge is there; false after `tries` failed checks `interval` ms apart.
export async function waitForHostAPI(tries = 60, interval = 50) {
  for (let failed = 0; ; ) {
    if (hostApi()) return true;
    failed += 1;
    if (failed >= tries) return false;
    await sleep(interval);
  }
}

export function invoke(name, args = {}) {
  const api = hostApi();
  if (!api) return Promise.reject(NO_BRIDGE);
  return api.invoke(name, args);
}

// The event-listen function, or null without a bridge that offers one.
export function getHostEventListen() {
  const api = globalThis.velmora;
  if (api && typeof api.listen === 'function') return api.listen.bind(api);
  console.warn('Brak funkcji nasłuchiwania zdarzeń aplikacji');
  return null;
}

// The error text of a rejection: commands reject with a plain text, page code with an Error.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
