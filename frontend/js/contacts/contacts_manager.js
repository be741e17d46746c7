// The contacts manager: the current user's contacts, the contacts area (list, details, edit form),
// extraction from the loaded mail, import from JSON or CSV, and export through the native save dialog.
import { byId, clear, el } from '../core/dom.js';
import { errorText, hostApi, invoke, waitForHostAPI } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import { bindControl } from '../core/controls.js';
import { formatStoreTime } from '../data/store_time.js';
import {
  CONTACTS_SEEDED_KEY, contactRecord, contactsCsv, contactsJson, contactsToImport, exportBaseName,
  extractNewAddresses, extractedContact, parseContactsFile, sampleContacts, searchContacts, withExtension,
} from './contact_rules.js';

const alertText = (text) => window.alert(text);
const NOTICE_MS = 5000;

function agentLabel(agent) {
  const full = agent.role ? `${agent.name} (${agent.role})` : String(agent.name ?? '');
  return { full, shown: full.length > 60 ? `${full.slice(0, 57)}...` : full };
}

export class ContactsManager {
  constructor() {
    this.contacts = [];
    this.currentContact = null;
    this.isEditing = false;
    this.agentsManager = null;
    this.mainApp = null;
    // A contact being created: shown in the edit form, stored only once it has an address.
    this.draftContact = null;
    this.loadGeneration = 0;
    this.loadContacts().catch(() => {}).finally(() => {
      this.bindArea();
      this.renderContactsList();
    });
  }

  setAgentsManager(manager) { this.agentsManager = manager; }
  setMainApp(app) { this.mainApp = app; }
  getAllContacts() { return this.contacts; }
  getContact(id) { return this.contacts.find((c) => c.id === id); }
  searchContacts(query) { return searchContacts(this.contacts, query); }

  notify(kind, title, message) {
    if (this.mainApp) this.mainApp.showNotification(kind, title, message, NOTICE_MS);
  }

  forgetUser() {
    this.loadGeneration += 1;
    this.contacts = [];
    this.currentContact = null;
    this.draftContact = null;
    this.isEditing = false;
  }

  bindArea() {
    if (this.bound) return;
    this.bound = true;
    bindControl('extract-contacts-btn', 'click', () => this.extractContactsFromMails());
    bindControl('import-contacts-btn', 'click', () => this.importContacts());
    bindControl('export-contacts-btn', 'click', () => this.showExportMenu());
    bindControl('add-contact-btn', 'click', () => this.createNewContact());
    this.importInput();
    bindControl('contacts-list', 'click', (e) => {
      const item = e.target.closest('.contact-item');
      return item ? this.selectContact(item.dataset.contactId) : undefined;
    });
    bindControl('contact-details', 'click', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t?.closest('#edit-contact-btn')) {
        this.isEditing = true;
        this.renderContactDetails();
      } else if (t?.closest('#delete-contact-btn')) {
        this.deleteContact();
      } else if (t?.closest('#cancel-edit-contact')) {
        this.cancelEdit();
      }
    });
    bindControl('contact-details', 'submit', (e) => (e.target.id === 'contact-form' ? this.saveContact(e) : undefined));
  }

  async loadContacts() {
    const generation = ++this.loadGeneration;
    if (!(await waitForHostAPI(60, 50))) {
      this.contacts = [];
      return;
    }
    try {
      let list = (await invoke('get_contacts_from_db')) || [];
      if (generation !== this.loadGeneration) return;
      if (list.length) this.rememberSeeded();
      else list = await this.seedIfNew(generation);
      if (generation !== this.loadGeneration) return;
      this.contacts = list;
    } catch (e) {
      console.warn('Nie udało się wczytać kontaktów:', e);
      if (generation === this.loadGeneration) this.contacts = [];
    }
  }

  // The two sample contacts go only into a store that never had contacts: a setting records that it
  // had. When the setting cannot be read nothing is seeded.
  async seedIfNew(generation) {
    const marker = await invoke('get_config_from_db', { key: CONTACTS_SEEDED_KEY });
    if (marker || generation !== this.loadGeneration) return [];
    const samples = sampleContacts();
    for (const c of samples) await invoke('save_contact_to_db', { contact: contactRecord(c) });
    this.rememberSeeded();
    return samples;
  }

  rememberSeeded() {
    if (this.seededRemembered) return;
    invoke('get_config_from_db', { key: CONTACTS_SEEDED_KEY })
      .then((found) => found || invoke('save_config_to_db', { config: { id: `config-${CONTACTS_SEEDED_KEY}`, key: CONTACTS_SEEDED_KEY, value: '1', created_at: '', updated_at: '' } }))
      .then(() => { this.seededRemembered = true; }, (e) => console.warn('Nie udało się zapisać znacznika kontaktów:', e));
  }

  showContactsArea() {
    byId('contacts-area')?.classList.remove('hidden');
    this.renderContactsList();
  }

  hideContactsArea() {
    byId('contacts-area')?.classList.add('hidden');
    this.currentContact = null;
    this.draftContact = null;
    this.isEditing = false;
  }

  renderContactsList() {
    const list = byId('contacts-list');
    if (!list) return;
    clear(list);
    if (!this.contacts.length) {
      // The list holds data and is left alone by the English rewriting: its own phrase is rewritten here.
      list.append(this.phrase('Brak kontaktów', el('div', { class: 'entity-empty' })));
    } else {
      for (const c of this.contacts) {
        list.append(el('div', {
          class: `contact-item${this.currentContact === c ? ' active' : ''}`,
          dataset: { contactId: c.id }, attrs: { role: 'button', tabindex: '0' },
        }, [
          el('div', { class: 'contact-name', text: c.name ?? '' }),
          el('div', { class: 'contact-email', text: c.email ?? '' }),
          c.phone ? el('div', { class: 'contact-phone', text: c.phone }) : null,
        ]));
      }
    }
    const del = byId('delete-contact-btn');
    if (del) del.disabled = true;
  }

  selectContact(id) {
    const contact = this.getContact(id);
    if (!contact) return;
    for (const item of document.querySelectorAll('.contact-item')) item.classList.toggle('active', item.dataset.contactId === id);
    this.currentContact = contact;
    this.draftContact = null;
    this.isEditing = false;
    this.renderContactDetails();
  }

  // The contact's default agent as {text, data}: the agent's name is data, the others the page's phrases.
  agentName(id) {
    if (!id) return { text: 'Brak', data: false };
    if (!this.agentsManager) return { text: 'Brak agentów', data: false };
    const name = this.agentsManager.getAgent(id)?.name;
    return name === undefined || name === null ? { text: 'Nieznany agent', data: false } : { text: name, data: true };
  }

  // A phrase of the page for a place the English rewriting leaves alone, drawn again in the new language
  // when the language changes.
  phrase(text, element) {
    if (this.mainApp?.showLastingMessage) return this.mainApp.showLastingMessage(element, text);
    element.textContent = text;
    return element;
  }

  renderContactDetails() {
    const pane = byId('contact-details');
    if (!pane) return;
    clear(pane);
    const contact = this.draftContact || this.currentContact;
    if (!contact) {
      pane.append(el('div', { class: 'contact-placeholder', text: 'Wybierz kontakt z listy po lewej stronie lub utwórz nowy' }));
      return;
    }
    if (this.isEditing) {
      this.renderContactForm(pane, contact);
      return;
    }
    const line = (label, value, data = true) => el('p', {}, [el('strong', { text: label }), ' ', el('span', { verbatim: data, text: value })]);
    const agent = this.agentName(contact.default_agent_id);
    pane.append(el('div', { class: 'contact-info' }, [
      el('h3', { verbatim: true, text: contact.name ?? '' }),
      line('Email:', contact.email ?? ''),
      contact.phone ? line('Telefon:', contact.phone) : null,
      line('Domyślny agent:', agent.text, agent.data),
      line('Utworzony:', formatStoreTime(contact.created_at)),
      line('Ostatnia modyfikacja:', formatStoreTime(contact.updated_at)),
      contact.notes ? el('div', { class: 'contact-notes' }, [el('strong', { text: 'Notatki:' }), el('div', { class: 'contact-notes-text', verbatim: true, text: contact.notes })]) : null,
    ]), el('div', { class: 'form-actions' }, [
      el('button', { class: 'btn', attrs: { id: 'edit-contact-btn', type: 'button' }, text: 'Edytuj' }),
      el('button', { class: 'btn btn-danger', attrs: { id: 'delete-contact-btn', type: 'button' }, text: 'Usuń' }),
    ]));
  }

  renderContactForm(pane, contact) {
    const agents = this.agentsManager ? this.agentsManager.getAllAgents() : [];
    // The agents' names are data; the first choice is the page's own.
    const options = [el('option', { attrs: { value: '' }, text: 'Brak (nie przypisuj)' })];
    for (const a of agents) {
      const { full, shown } = agentLabel(a);
      options.push(el('option', { attrs: { value: a.id, selected: a.id === contact.default_agent_id }, title: full, text: shown, verbatim: true }));
    }
    const group = (label, field) => el('div', { class: 'form-group' }, [el('label', { attrs: { for: field.id }, text: label }), field]);
    pane.append(el('form', { attrs: { id: 'contact-form' } }, [
      group('Nazwa:', el('input', { attrs: { id: 'contact-name', name: 'name', type: 'text', required: true, value: contact.name ?? '' } })),
      group('Email:', el('input', { attrs: { id: 'contact-email', name: 'email', type: 'email', required: true, value: contact.email ?? '' } })),
      group('Telefon:', el('input', { attrs: { id: 'contact-phone', name: 'phone', type: 'tel', value: contact.phone ?? '' } })),
      group('Notatki:', el('textarea', { attrs: { id: 'contact-notes', name: 'notes', rows: '3' }, text: contact.notes ?? '' })),
      group('Domyślny agent:', el('select', { attrs: { id: 'contact-default-agent', name: 'default_agent_id' } }, options)),
      el('div', { class: 'form-actions' }, [
        el('button', { class: 'btn btn-primary', attrs: { type: 'submit' }, text: 'Zapisz' }),
        el('button', { class: 'btn', attrs: { id: 'cancel-edit-contact', type: 'button' }, text: 'Anuluj' }),
      ]),
    ]));
  }

  cancelEdit() {
    this.isEditing = false;
    // A contact never saved is dropped: it had no address yet.
    this.draftContact = null;
    this.renderContactDetails();
  }

  async saveContact(event) {
    event?.preventDefault();
    const form = byId('contact-form');
    const contact = this.draftContact || this.currentContact;
    if (!form || !contact) return;
    const values = {
      name: form.elements.name.value,
      email: form.elements.email.value,
      phone: form.elements.phone.value,
      notes: form.elements.notes.value,
      default_agent_id: form.elements.default_agent_id.value || null,
    };
    if (!values.name.trim()) return alertText('Nazwa kontaktu jest wymagana');
    if (!values.email.trim()) return alertText('Email jest wymagany');
    if (this.contacts.some((c) => c.id !== contact.id && c.email === values.email)) return alertText('Kontakt z tym emailem już istnieje');
    const creating = contact === this.draftContact;
    Object.assign(contact, values, { updated_at: new Date().toISOString() });
    try {
      await invoke('save_contact_to_db', { contact: contactRecord(contact) });
    } catch (e) {
      console.error('Błąd zapisywania kontaktu:', e);
      return alertText(creating ? 'Błąd podczas tworzenia kontaktu' : 'Błąd podczas zapisywania kontaktu');
    }
    if (creating) {
      this.contacts.push(contact);
      this.draftContact = null;
      this.currentContact = contact;
    }
    this.isEditing = false;
    this.renderContactsList();
    this.renderContactDetails();
    return undefined;
  }

  // "New Contact" opens the edit form of a record that is stored when it is first saved with an
  // address: the store keeps addresses unique, so an address-less record must never reach it.
  createNewContact() {
    const stamp = new Date();
    this.draftContact = { id: `contact-${stamp.getTime()}`, name: 'Nowy Kontakt', email: '', phone: '', notes: '', default_agent_id: null, created_at: stamp.toISOString(), updated_at: stamp.toISOString() };
    this.currentContact = null;
    this.isEditing = true;
    this.renderContactsList();
    this.renderContactDetails();
  }

  async deleteContact() {
    const contact = this.currentContact;
    if (!contact) return;
    const ok = this.mainApp ? await this.mainApp.confirmDialog(`Czy na pewno chcesz usunąć kontakt "${contact.name}"?`) : false;
    if (!ok) return;
    try {
      await invoke('delete_contact_from_db', { contactId: contact.id });
    } catch (e) {
      console.error('Błąd usuwania kontaktu:', e);
      alertText('Błąd podczas usuwania kontaktu');
      return;
    }
    const at = this.contacts.indexOf(contact);
    if (at >= 0) this.contacts.splice(at, 1);
    this.currentContact = null;
    this.isEditing = false;
    this.renderContactsList();
    this.renderContactDetails();
  }

  async extractContactsFromMails() {
    const mails = this.mainApp?.mails;
    if (!Array.isArray(mails)) {
      alertText('Brak wiadomości do analizy. Najpierw załaduj maile.');
      return;
    }
    const added = extractNewAddresses(mails, this.contacts).map((a) => extractedContact(a));
    if (!added.length) {
      alertText('Nie znaleziono nowych adresów email w wiadomościach.');
      return;
    }
    this.contacts.push(...added);
    try {
      for (const c of added) await invoke('save_contact_to_db', { contact: contactRecord(c) });
    } catch (e) {
      console.error('Błąd zapisywania wyodrębnionych kontaktów:', e);
      this.renderContactsList();
      return;
    }
    this.renderContactsList();
    this.renderContactDetails();
    alertText(`Dodano ${added.length} nowych kontaktów z wiadomości.`);
  }

  // ---- import ----

  // The file chooser of the import: a file input of the contacts area, made once.
  importInput() {
    let input = byId('contacts-import-file');
    if (!input) {
      input = el('input', { class: 'hidden', attrs: { id: 'contacts-import-file', type: 'file', accept: '.json,.csv' } });
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        input.value = '';
        if (file) this.importFile(file);
      });
      byId('contacts-area')?.append(input);
    }
    return input;
  }

  importContacts() {
    this.importInput().click();
  }

  async importFile(file) {
    try {
      const items = parseContactsFile(file.name, await file.text());
      const { valid, kept } = contactsToImport(items, this.contacts);
      if (!valid) {
        this.notify('info', 'Import kontaktów', 'Nie znaleziono poprawnych kontaktów do importu.');
        return;
      }
      if (!kept.length) {
        this.notify('info', 'Import kontaktów', 'Brak nowych kontaktów (wszystkie już istnieją).');
        return;
      }
      this.contacts.push(...kept);
      try {
        for (const c of kept) await invoke('save_contact_to_db', { contact: contactRecord(c) });
      } finally {
        this.renderContactsList();
        this.renderContactDetails();
      }
      this.notify('success', 'Import kontaktów', `Dodano ${kept.length} nowych kontaktów.`);
    } catch (e) {
      console.error('Błąd importu kontaktów:', e);
      const text = e ? errorText(e) : '';
      this.notify('error', 'Błąd importu', text ? [reported(text)] : 'Wystąpił błąd podczas importu kontaktów.');
    }
  }

  // ---- export ----

  showExportMenu() {
    byId('import-menu')?.remove();
    const close = () => byId('import-menu')?.remove();
    const run = (format) => async () => {
      try {
        await this.exportContacts(format);
      } finally {
        close();
      }
    };
    const button = (id, text, onClick) => el('button', { class: 'import-menu-button', attrs: { id, type: 'button' }, text, on: { click: onClick } });
    document.body.append(el('div', { class: 'import-menu', attrs: { id: 'import-menu', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'import-menu-title' } }, [
      el('div', { class: 'import-menu-content' }, [
        el('h3', { attrs: { id: 'import-menu-title' }, text: 'Eksport kontaktów' }),
        button('export-contacts-json', 'JSON', run('json')),
        button('export-contacts-csv', 'CSV', run('csv')),
        button('cancel-export-contacts', '❌ Anuluj', close),
      ]),
    ]));
  }

  async exportContacts(format) {
    const csv = format === 'csv';
    const content = csv ? contactsCsv(this.contacts) : contactsJson(this.contacts);
    const ext = csv ? 'csv' : 'json';
    const name = `${exportBaseName()}.${ext}`;
    const type = csv ? 'text/csv;charset=utf-8' : 'application/json;charset=utf-8';
    const done = () => this.notify('success', 'Eksport', `Wyeksportowano ${this.contacts.length} kontaktów do ${csv ? 'CSV' : 'JSON'}.`);
    const api = hostApi();
    if (!api) {
      this.downloadInView(name, type, content);
      done();
      return;
    }
    // The dialog speaks the page's language: the shell's own texts are Polish.
    const t = (key) => this.mainApp?.translationManager?.get(key) ?? key;
    const options = { title: t('exportContactsTitle'), okLabel: t('save'), cancelLabel: t('cancel'), defaultPath: name,
      filters: [{ name: ext.toUpperCase(), extensions: [ext] }] };
    let path;
    try {
      path = api.dialog && typeof api.dialog.save === 'function'
        ? await api.dialog.save(options)
        : await invoke('plugin:dialog|save', { options });
    } catch (e) {
      this.notify('error', 'Eksport', ['Błąd zapisu pliku: ', reported(errorText(e))]);
      return;
    }
    if (!path) {
      this.notify('info', 'Eksport', 'Anulowano zapis pliku.');
      return;
    }
    try {
      await invoke('write_text_file_to_path', { path: withExtension(path, ext), content });
    } catch (e) {
      this.notify('error', 'Eksport', ['Błąd zapisu pliku: ', reported(errorText(e))]);
      return;
    }
    done();
  }

  downloadInView(name, type, content) {
    const url = URL.createObjectURL(new Blob([content], { type }));
    const a = el('a', { attrs: { href: url, download: name } });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
}
