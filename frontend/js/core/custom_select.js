// Custom selects for the compose sidebar: the native select stays in the form (invisible) and a button
// with a menu stands in for it. Options that other areas fill in later appear without a further call,
// and whatever value the select holds, however it got it, is what the trigger shows.
import { el } from './dom.js';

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

export function setupComposeCustomSelect(app, id) {
  const select = document.getElementById(id);
  if (!select || !select.parentNode) return;
  const existing = app.composeCustomSelects.get(id);
  if (existing) {
    existing.sync();
    return;
  }
  const wrapper = el('div', { class: 'vm-custom-select' });
  select.before(wrapper);
  wrapper.append(select);
  select.classList.add('vm-native-select');
  const label = el('span', { class: 'vm-custom-select-label' });
  const trigger = el('button', { class: 'vm-custom-select-trigger', attrs: { type: 'button', 'aria-haspopup': 'listbox', 'aria-expanded': 'false' } }, [label]);
  const menu = el('div', { class: 'vm-custom-select-menu hidden', attrs: { role: 'listbox' } });
  wrapper.append(trigger, menu);

  const close = () => {
    wrapper.classList.remove('open');
    trigger.setAttribute('aria-expanded', 'false');
    menu.classList.add('hidden');
  };
  const open = () => {
    if (select.disabled) return;
    for (const [other, entry] of app.composeCustomSelects) if (other !== id) entry.close();
    wrapper.classList.add('open');
    trigger.setAttribute('aria-expanded', 'true');
    menu.classList.remove('hidden');
  };
  const sync = () => {
    const options = [...select.options];
    const chosen = select.selectedOptions[0] || options[0];
    setLabel(label, chosen, trigger);
    trigger.disabled = select.disabled;
    wrapper.classList.toggle('is-disabled', select.disabled);
    menu.replaceChildren(...options.map((o) => {
      const b = el('button', {
        class: `vm-custom-select-option${o.selected ? ' active' : ''}`,
        attrs: { type: 'button', role: 'option', 'aria-selected': o.selected ? 'true' : 'false', disabled: o.disabled },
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
  };
  trigger.addEventListener('click', () => (wrapper.classList.contains('open') ? close() : open()));
  trigger.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      open();
    } else if (e.key === 'Escape') {
      close();
    }
  });
  select.addEventListener('change', sync);
  watchSelection(select, sync);
  const observer = new MutationObserver(sync);
  observer.observe(select, { attributes: true, childList: true, subtree: true, characterData: true });
  app.composeCustomSelects.set(id, { select, wrapper, trigger, menu, close, open, sync, observer });
  sync();
}

export function setupComposeCustomSelects(app) {
  setupComposeCustomSelect(app, 'agent-select');
  setupComposeCustomSelect(app, 'prompt-select');
  if (!app.boundCloseComposeCustomSelects) {
    app.boundCloseComposeCustomSelects = (e) => {
      for (const entry of app.composeCustomSelects.values()) if (!entry.wrapper.contains(e.target)) entry.close();
    };
    document.addEventListener('click', app.boundCloseComposeCustomSelects);
  }
}
