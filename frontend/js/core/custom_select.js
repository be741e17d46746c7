// Custom selects for the compose sidebar: the native select stays in the form (invisible) and a button
// with a menu stands in for it. Options that other areas fill in later appear without a further call.
import { el } from './dom.js';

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
  const trigger = el('button', { class: 'vm-custom-select-trigger', attrs: { type: 'button', 'aria-haspopup': 'listbox', 'aria-expanded': 'false' } });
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
    trigger.textContent = chosen ? chosen.textContent.trim() : '';
    trigger.disabled = select.disabled;
    wrapper.classList.toggle('is-disabled', select.disabled);
    menu.replaceChildren(...options.map((o) => {
      const b = el('button', {
        class: `vm-custom-select-option${o.selected ? ' active' : ''}`,
        attrs: { type: 'button', role: 'option', 'aria-selected': o.selected ? 'true' : 'false', disabled: o.disabled },
        dataset: { value: o.value },
        text: o.textContent.trim(),
      });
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
