// Contact suggestions under the To field: the contacts that match the entry being typed, chosen by
// click or by the arrow keys and Enter. Choosing one puts its address in place of that entry only.
import { byId, el } from '../core/dom.js';
import { insertRecipient, matchContacts, recipientEntryAt } from './compose_rules.js';

export const actions = ['selectContact'];

// The contacts manager's own search when it has one, else its list matched the same way.
function searchContacts(manager, query) {
  if (!manager) return [];
  if (typeof manager.searchContacts === 'function') {
    const found = manager.searchContacts(query);
    return Array.isArray(found) ? found : [];
  }
  return matchContacts(Array.isArray(manager.contacts) ? manager.contacts : [], query);
}

export const methods = {
  handleToInputChange(value) {
    if (!value) {
      this.hideContactSuggestions();
      return;
    }
    if (!this.contactsManager) return;
    const field = byId('to');
    const caret = field && field.value === value ? field.selectionStart : String(value).length;
    const { typed } = recipientEntryAt(value, caret);
    if (!typed) {
      this.hideContactSuggestions();
      return;
    }
    const matches = searchContacts(this.contactsManager, typed);
    if (matches.length) this.showContactSuggestions(matches);
    else this.hideContactSuggestions();
  },

  handleToInputKeydown(event) {
    const list = byId('contact-suggestions');
    if (!list || !event) return;
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      this.selectNextSuggestion();
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      this.selectPreviousSuggestion();
    } else if (event.key === 'Enter') {
      // Never submits the form while the list is shown.
      event.preventDefault();
      const active = list.querySelector('.suggestion-item.active');
      if (active) this.selectContact(active.dataset.contactId);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      this.hideContactSuggestions();
    }
  },

  showContactSuggestions(contacts) {
    this.hideContactSuggestions();
    const field = byId('to');
    if (!field || !field.parentElement) return;
    this.contactSuggestions = contacts.slice();
    const list = el('div', { class: 'contact-suggestions', attrs: { id: 'contact-suggestions', role: 'listbox' }, verbatim: true },
      contacts.map((c) => el('div', {
        class: 'suggestion-item',
        attrs: { role: 'option' },
        dataset: { contactId: c.id, action: 'selectContact', arg: c.id },
      }, [
        el('span', { class: 'suggestion-name', text: c.name ?? '' }),
        el('span', { class: 'suggestion-email', text: c.email ?? '' }),
      ])));
    // A press on the list must not take the focus from the field before the click counts.
    list.addEventListener('mousedown', (e) => e.preventDefault());
    field.parentElement.append(list);
  },

  hideContactSuggestions() {
    byId('contact-suggestions')?.remove();
  },

  selectNextSuggestion() {
    const items = [...document.querySelectorAll('#contact-suggestions .suggestion-item')];
    if (!items.length) return;
    const i = items.findIndex((x) => x.classList.contains('active'));
    items.forEach((x) => x.classList.remove('active'));
    items[i < 0 ? 0 : (i + 1) % items.length].classList.add('active');
  },

  selectPreviousSuggestion() {
    const items = [...document.querySelectorAll('#contact-suggestions .suggestion-item')];
    if (!items.length) return;
    const i = items.findIndex((x) => x.classList.contains('active'));
    items.forEach((x) => x.classList.remove('active'));
    items[i < 0 ? items.length - 1 : (i - 1 + items.length) % items.length].classList.add('active');
  },

  // `contact` is a contact or the id of one in the list shown.
  selectContact(contact) {
    const chosen = typeof contact === 'object' && contact
      ? contact
      : (this.contactSuggestions || []).find((c) => String(c.id) === String(contact));
    const field = byId('to');
    if (!chosen || !field) return;
    const { value, caret } = insertRecipient(field.value, field.selectionStart, String(chosen.email ?? ''));
    field.value = value;
    this.hideContactSuggestions();
    field.focus();
    field.setSelectionRange(caret, caret);
  },
};
