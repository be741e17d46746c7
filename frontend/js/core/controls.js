// Binding the static layout's controls, with a record of every binding that found nothing to bind: a
// control whose element or method is missing is an error of the page itself. Each such binding is
// logged as an error and listed on the root element (`data-dead-controls`), where the page tests see
// it; it never passes as a silent no-op. The list is for developers, never shown to the user, so it
// names what is missing in the code's own words.
//
// Every element a binding reached carries the events bound to it in `data-bound` ("click submit ..."),
// and a field that a bound action reads carries "read": a control without either is bound to nothing.

const dead = [];

function publish() {
  const root = globalThis.document?.documentElement;
  if (root) root.dataset.deadControls = dead.join('; ');
}

export function reportDeadControl(text) {
  if (dead.includes(text)) return;
  dead.push(text);
  console.error(`Martwa kontrolka: ${text}`);
  publish();
}

export function deadControls() {
  return [...dead];
}

function mark(element, what) {
  const now = (element.dataset.bound || '').split(' ').filter(Boolean);
  if (!now.includes(what)) now.push(what);
  element.dataset.bound = now.join(' ');
}

// Binds `handler(event, element)` to the element of that id; a missing element is reported. The
// handler runs within the event (so that it can prevent its default); a rejected or throwing one is
// logged with the control's name.
export function bindControl(id, event, handler) {
  const element = globalThis.document.getElementById(id);
  if (!element) {
    reportDeadControl(`#${id} (${event}): no such element`);
    return null;
  }
  const failed = (err) => console.error(`#${id} (${event}):`, err);
  element.addEventListener(event, (e) => {
    try {
      const result = handler(e, element);
      if (result && typeof result.then === 'function') result.then(undefined, failed);
    } catch (err) {
      failed(err);
    }
  });
  mark(element, event);
  return element;
}

// A field that no event of its own is bound to, read by a bound action when it runs.
export function markReadField(id) {
  const element = globalThis.document.getElementById(id);
  if (!element) {
    reportDeadControl(`#${id} (read): no such element`);
    return;
  }
  mark(element, 'read');
}

// The method `name` ("method" or "manager.method") of the application object, bound to its owner, or
// null when there is none.
export function resolveMethod(app, name) {
  const [owner, method] = name.includes('.') ? name.split('.') : [null, name];
  const target = owner ? app[owner] : app;
  return target && typeof target[method] === 'function' ? target[method].bind(target) : null;
}
