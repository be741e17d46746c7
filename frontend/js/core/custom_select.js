// Custom selects: the native select stays in the form, invisible and out of reach (inert: no Tab stop,
// no click, nothing for assistive technology), and a button with a menu stands in for it. Options that
// other areas fill in later appear without a further call, and whatever value the select holds, however
// it got it, is what the trigger shows. By keyboard: Enter, Space, Alt+ArrowDown or the arrows open the
// menu; the arrows, Home and End move in it; Enter or Space chooses; Escape closes it before anything
// around it; leaving it closes it. The compose sidebar keeps its two in app.composeCustomSelects; the
// preview draws its own with each mail.
import { el } from './dom.js';
import { keepInView } from './popup.js';

// Each wrapper's entry: { select, wrapper, trigger, menu, close, open, sync, observer }.
const entries = new WeakMap();

// Setting `value` or `selectedIndex` from code fires no event and changes no attribute, so neither the
// change handler nor the observer would see it: the select's own properties tell the custom select.
function watchSelection(select, sync) {
  for (const name of ['value', 'selectedIndex']) {
    const property = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, name);
    Object.defineProperty(select, name, {
      configurable: true,
      get() { return property.get.call(this); },
      set(v) {
        property.set.call(this, v);
        sync();
      },
    });
  }
}

// A label that may be cut carries its full text as title; an option that is data (an agent's name, a
// prompt's title) keeps its mark, so the English rewriting leaves text and title alone.
export function setLabel(node, option, title = node) {
  const text = option ? option.textContent.trim() : '';
  node.textContent = text;
  title.title = text;
  for (const n of new Set([node, title])) {
    if (option && option.closest('[data-verbatim]')) n.dataset.verbatim = '';
    else delete n.dataset.verbatim;
  }
}

export function customSelectOf(select) {
  const wrapper = select?.closest?.('.vm-custom-select');
  return wrapper ? entries.get(wrapper) || null : null;
}

function closeOthers(except) {
  for (const w of document.querySelectorAll('.vm-custom-select.open')) if (w !== except) entries.get(w)?.close();
}

// One document click handler closes every open menu that the click is not in.
let outsideCloser = null;
function installOutsideCloser() {
  if (!outsideCloser) {
    outsideCloser = (e) => {
      for (const w of document.querySelectorAll('.vm-custom-select.open')) if (!w.contains(e.target)) entries.get(w)?.close();
    };
    document.addEventListener('click', outsideCloser);
  }
  return outsideCloser;
}

const enabledOptions = (menu) => [...menu.querySelectorAll('.vm-custom-select-option:not(:disabled)')];

export function createCustomSelect(select, { wrapperClass = '' } = {}) {
  installOutsideCloser();
  const wrapper = el('div', { class: `vm-custom-select ${wrapperClass}`.trim() });
  select.before(wrapper);
  wrapper.append(select);
  select.classList.add('vm-native-select');
  select.inert = true;
  const base = select.id || `vm-select-${Math.random().toString(36).slice(2)}`;
  const label = el('span', { class: 'vm-custom-select-label', attrs: { id: `${base}-choice` } });
  const trigger = el('button', {
    class: 'vm-custom-select-trigger',
    attrs: { type: 'button', id: `${base}-trigger`, 'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-controls': `${base}-menu` },
  }, [label]);
  // The menu takes the focus of a click on its own scroll bar, so that the click does not close it.
  const menu = el('div', { class: 'vm-custom-select-menu hidden', attrs: { role: 'listbox', id: `${base}-menu`, tabindex: '-1' } });
  wrapper.append(trigger, menu);
  // The select's label names the trigger (with the choice it shows) and, clicked, opens it.
  const caption = select.id ? document.querySelector(`label[for="${CSS.escape(select.id)}"]`) : null;
  if (caption) {
    if (!caption.id) caption.id = `${base}-label`;
    caption.htmlFor = trigger.id;
    trigger.setAttribute('aria-labelledby', `${caption.id} ${label.id}`);
    menu.setAttribute('aria-labelledby', caption.id);
  }

  const isOpen = () => wrapper.classList.contains('open');
  const close = () => {
    wrapper.classList.remove('open');
    trigger.setAttribute('aria-expanded', 'false');
    menu.classList.add('hidden');
  };
  const open = () => {
    if (select.disabled) return;
    closeOthers(wrapper);
    wrapper.classList.add('open');
    trigger.setAttribute('aria-expanded', 'true');
    menu.classList.remove('hidden');
    keepInView(menu);
  };
  // The chosen option takes the focus, else the first one that can be chosen.
  const focusChosen = () => {
    const options = enabledOptions(menu);
    (options.find((o) => o.classList.contains('active')) || options[0] || menu).focus();
  };
  const sync = () => {
    const focused = menu.contains(document.activeElement) ? document.activeElement.dataset.value : undefined;
    const options = [...select.options];
    const chosen = select.selectedOptions[0] || options[0];
    setLabel(label, chosen, trigger);
    trigger.disabled = select.disabled;
    wrapper.classList.toggle('is-disabled', select.disabled);
    if (select.disabled && isOpen()) close();
    menu.replaceChildren(...options.map((o) => {
      const b = el('button', {
        class: `vm-custom-select-option${o.selected ? ' active' : ''}`,
        attrs: { type: 'button', role: 'option', tabindex: '-1', 'aria-selected': o.selected ? 'true' : 'false', disabled: o.disabled },
        dataset: { value: o.value },
      });
      setLabel(b, o);
      b.addEventListener('click', () => {
        if (o.disabled) return;
        select.value = o.value;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        sync();
        close();
        trigger.focus();
      });
      return b;
    }));
    if (focused !== undefined) ([...menu.children].find((b) => b.dataset.value === focused) || menu).focus();
    if (isOpen()) keepInView(menu);
  };

  trigger.addEventListener('click', () => (isOpen() ? close() : open()));
  trigger.addEventListener('keydown', (e) => {
    const opening = ['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key) && !(e.altKey && e.key === 'ArrowUp');
    if (e.key === 'Escape' || (e.altKey && e.key === 'ArrowUp')) {
      if (!isOpen()) return;
      e.preventDefault();
      close();
    } else if (opening) {
      e.preventDefault();
      if (isOpen() && (e.key === 'Enter' || e.key === ' ')) {
        close();
        return;
      }
      open();
      if (isOpen()) focusChosen();
    }
  });
  menu.addEventListener('keydown', (e) => {
    const options = enabledOptions(menu);
    const at = options.indexOf(document.activeElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 }[e.key];
    if (e.key === 'Escape' || (e.altKey && e.key === 'ArrowUp')) {
      e.preventDefault();
      close();
      trigger.focus();
    } else if (move !== undefined) {
      e.preventDefault();
      options[Math.max(0, Math.min(options.length - 1, at < 0 && e.key === 'ArrowUp' ? 0 : move))]?.focus();
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (at >= 0) options[at].click();
    }
  });
  wrapper.addEventListener('focusout', (e) => {
    if (isOpen() && e.relatedTarget && !wrapper.contains(e.relatedTarget)) close();
  });

  select.addEventListener('change', sync);
  watchSelection(select, sync);
  const observer = new MutationObserver(sync);
  observer.observe(select, { attributes: true, childList: true, subtree: true, characterData: true });
  const entry = { select, wrapper, trigger, menu, close, open, sync, observer };
  entries.set(wrapper, entry);
  sync();
  return entry;
}

export function setupComposeCustomSelect(app, id) {
  const select = document.getElementById(id);
  if (!select || !select.parentNode) return;
  const existing = app.composeCustomSelects.get(id);
  if (existing) {
    existing.sync();
    return;
  }
  app.composeCustomSelects.set(id, createCustomSelect(select));
}

export function setupComposeCustomSelects(app) {
  setupComposeCustomSelect(app, 'agent-select');
  setupComposeCustomSelect(app, 'prompt-select');
  app.boundCloseComposeCustomSelects = installOutsideCloser();
}
