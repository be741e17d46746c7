// Delegated handlers in place of inline ones. Markup names an action, never code:
//
//   <button data-action="switchToDatabase" data-arg="anna_example_com">        click
//   <select data-change-action="onMailAIAgentSelect">                           change (gets the value)
//   <input data-input-action="setMailFilter">                                   input  (gets the value)
//
// The method runs as app[name](arg, element, event); `arg` is data-arg, or the control's value for
// change and input. Only names that a method group declared in its `actions` list can run, so markup
// can never reach any other method. A name that runs nothing is a dead control (core/controls.js):
// the static layout's names are checked when the dispatch is installed, generated ones when used.
import { reportDeadControl } from './controls.js';

const EVENTS = [
  ['click', 'action', (el) => el.dataset.arg],
  ['change', 'changeAction', (el) => ('arg' in el.dataset ? el.dataset.arg : el.value)],
  ['input', 'inputAction', (el) => ('arg' in el.dataset ? el.dataset.arg : el.value)],
];

const ATTRIBUTE = { action: 'data-action', changeAction: 'data-change-action', inputAction: 'data-input-action' };

const runs = (app, allowed, name) => allowed.has(name) && typeof app[name] === 'function';

export function installActionDispatch(root, app, allowed) {
  for (const [type, key] of EVENTS) {
    for (const target of root.querySelectorAll(`[${ATTRIBUTE[key]}]`)) {
      const name = target.dataset[key];
      if (!runs(app, allowed, name)) reportDeadControl(`[${ATTRIBUTE[key]}="${name}"] (${type}): no such action`);
    }
  }
  for (const [type, key, argOf] of EVENTS) {
    root.addEventListener(type, (event) => {
      const target = event.target instanceof Element ? event.target.closest(`[${ATTRIBUTE[key]}]`) : null;
      if (!target || !root.contains(target)) return;
      const name = target.dataset[key];
      if (!runs(app, allowed, name)) {
        reportDeadControl(`[${ATTRIBUTE[key]}="${name}"] (${type}): no such action`);
        return;
      }
      if (target.disabled || target.getAttribute('aria-disabled') === 'true') return;
      if (type === 'click' && target.tagName === 'A') event.preventDefault();
      Promise.resolve()
        .then(() => app[name](argOf(target), target, event))
        .catch((e) => console.error(`Akcja ${name} nie powiodła się:`, e));
    });
  }
}
