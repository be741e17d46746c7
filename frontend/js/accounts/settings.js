// The accounts panel: its list of user databases, the account form with its connection tests, saving a
// new account with its six mailboxes, and deleting a database.
import { byId, clear, el, show } from '../core/dom.js';
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';
import { reported, verbatim } from '../core/messages.js';
import { databaseLabels } from './databases.js';
import { accountRecordFromForm, defaultMailboxRecords, deleteDatabaseQuestion, imapTestArgs, smtpTestArgs } from './account_rules.js';

export const actions = ['selectDatabaseInSettings', 'deleteDatabase'];

function readForm() {
  const v = (id) => byId(id)?.value ?? '';
  return {
    id: v('account-id'),
    email: v('account-email'),
    auth_method: v('account-auth-method') || 'password',
    password: v('account-password'),
    server: v('account-server'),
    port: v('account-port'),
    ssl: v('account-ssl'),
    smtp_server: v('account-smtp-server'),
    smtp_port: v('account-smtp-port'),
  };
}

// "password" shows the password and requires it; "oauth" hides it, drops the requirement and empties it.
export function applyAuthMethod(method) {
  const group = byId('account-password-group');
  const input = byId('account-password');
  if (!group || !input) return;
  const oauth = method === 'oauth';
  group.classList.toggle('hidden', oauth);
  input.required = !oauth;
  if (oauth) input.value = '';
}

export const methods = {
  showAccountsSettings() {
    show(byId('accounts-settings-area'));
    this.loadDatabasesForSettings();
  },

  hideAccountsSettings() {
    show(byId('accounts-settings-area'), false);
    this.hideAccountForm();
  },

  // Rows that are already shown stay as they are: a list drawn again under the pointer would swallow
  // a click begun on it. aria-busy marks the load.
  async loadDatabasesForSettings() {
    const list = byId('databases-list');
    if (!list) return;
    list.setAttribute('aria-busy', 'true');
    try {
      const ids = (await invoke('get_available_users')) || [];
      if (!ids.length) {
        delete list.dataset.shown;
        clear(list).append(el('div', { class: 'empty-state', text: 'Brak baz danych. Dodaj pierwsze konto, aby utworzyć bazę.' }));
        return;
      }
      const labels = await databaseLabels(ids);
      // Drawn again in another language: rows rewritten into English stay English until drawn anew.
      const shown = JSON.stringify([ids, labels, this.translationManager.getCurrentLanguage()]);
      if (list.dataset.shown === shown) return;
      list.dataset.shown = shown;
      clear(list).append(...ids.map((id, i) => el('div', { class: 'account-item', dataset: { userId: id } }, [
        el('div', { class: 'account-icon', verbatim: true, text: String(labels[i]).charAt(0).toUpperCase() }),
        el('div', { class: 'account-item-info' }, [
          el('div', { class: 'account-item-label', verbatim: true, text: labels[i], title: labels[i] }),
          el('div', { class: 'account-item-sub', text: 'Baza użytkownika' }),
        ]),
        el('div', { class: 'account-item-actions' }, [
          el('button', { class: 'btn btn-small', attrs: { type: 'button' }, dataset: { action: 'selectDatabaseInSettings', arg: id }, text: 'Zarządzaj kontami' }),
          el('button', { class: 'btn btn-small btn-danger', attrs: { type: 'button' }, dataset: { action: 'deleteDatabase', arg: id }, text: 'Usuń bazę danych' }),
        ]),
      ])));
    } catch (e) {
      console.error('Database loading error:', e);
      delete list.dataset.shown;
      clear(list).append(el('div', { class: 'empty-state', dataset: { i18n: 'databaseLoadingError' }, text: this.translationManager.get('databaseLoadingError') }));
    } finally {
      list.removeAttribute('aria-busy');
    }
  },

  // Managing a database makes it the current user, and so reloads everything the page holds.
  async selectDatabaseInSettings(userId) {
    try {
      await this.setCurrentUser(userId);
      await this.reloadUserState({ refreshFolders: false });
      if (!this.accounts.length) this.showAccountForm();
      else this.editAccount(this.accounts[0].id);
      this.showNotification('info', 'Wybrano bazę danych', ['Zarządzanie kontami w bazie danych: ', verbatim(userId)]);
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się wybrać bazy danych: ', reported(errorText(e))]);
    }
  },

  async deleteDatabase(userId) {
    const consent = await this.confirmDialog(deleteDatabaseQuestion(userId));
    if (!consent) return;
    try {
      await invoke('delete_user_database', { userId });
      // What the page keeps for that user outside the database goes with it.
      this.forgetTaskboardForUser?.(userId);
      if (userId === this.currentUserId) {
        // The page goes on with the next database that remains, or with none.
        const rest = ((await invoke('get_available_users')) || []).filter((id) => id !== userId);
        await this.setCurrentUser(rest.length ? rest[0] : null);
        await this.reloadUserState({ refreshFolders: false });
      }
      await this.loadDatabasesForSettings();
      await this.renderSidebarDatabases();
      this.showNotification('success', 'Baza danych usunięta', ['Baza danych "', verbatim(userId), '" została usunięta']);
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się usunąć bazy danych: ', reported(errorText(e))]);
    }
  },

  showAccountForm() {
    const form = byId('account-form');
    form?.reset();
    byId('account-id').value = '';
    byId('account-auth-method').value = 'password';
    applyAuthMethod('password');
    show(byId('account-database-group'), false);
    byId('account-database-name').disabled = true;
    show(byId('account-form-container'));
    // The blank form is filled from its first field.
    byId('account-email')?.focus();
  },

  hideAccountForm() {
    const container = byId('account-form-container');
    const focusInside = Boolean(container?.contains(document.activeElement));
    show(container, false);
    // The focus was on the form's buttons: it goes back to where a form is asked for.
    if (focusInside) byId('add-account-btn')?.focus();
  },

  editAccount(accountId) {
    const account = this.accounts.find((a) => a.id === accountId);
    if (!account) return;
    byId('account-id').value = account.id;
    byId('account-email').value = account.email ?? '';
    const method = account.auth_method || 'password';
    byId('account-auth-method').value = method;
    applyAuthMethod(method);
    // The stored password fills the masked field; it is never shown in clear.
    if (method !== 'oauth') byId('account-password').value = account.password ?? '';
    byId('account-server').value = account.server ?? '';
    byId('account-port').value = account.port ?? '';
    byId('account-ssl').value = account.ssl === true ? 'true' : 'false';
    byId('account-smtp-server').value = account.smtp_server ?? '';
    byId('account-smtp-port').value = account.smtp_port ?? '';
    const hasUser = Boolean(this.currentUserId);
    show(byId('account-database-group'), hasUser);
    if (hasUser) byId('account-database-name').value = this.currentUserId;
    show(byId('account-form-container'));
  },

  async saveAccount() {
    const form = readForm();
    const editing = Boolean(String(form.id).trim());
    let userId;
    // Whether the new account's database is known to be absent, so that the page made it and may remove it.
    let madeHere = false;
    if (editing) {
      if (!this.currentUserId) {
        this.showNotification('error', 'Błąd', 'Brak aktywnej bazy danych');
        return;
      }
      userId = this.currentUserId;
    } else {
      // The new account's database is named by the store's own rule, which the store answers.
      try {
        userId = await invoke('get_user_id_for_email', { email: form.email });
      } catch (e) {
        this.showNotification('error', 'Błąd', ['Nie udało się zapisać konta: ', reported(errorText(e))]);
        return;
      }
      try {
        const users = (await invoke('get_available_users')) || [];
        if (users.includes(userId)) {
          this.showNotification('error', 'Błąd',
            ['Konto z adresem ', verbatim(form.email), ' już istnieje. Każde konto ma własną bazę danych.']);
          return;
        }
        madeHere = true;
      } catch (e) {
        console.warn('Nie udało się sprawdzić listy baz:', e);
      }
      this.showNotification('info', 'Tworzenie bazy danych', ['Tworzenie nowej bazy danych: ', verbatim(userId)]);
    }
    const record = accountRecordFromForm(form);
    const previousUser = this.currentUserId;
    try {
      if (userId !== this.currentUserId) this.forgetUserState();
      await this.setCurrentUser(userId);
      if (editing) {
        await invoke('save_account_to_db', { account: record });
      } else {
        await this.saveNewAccount(record, userId, previousUser, madeHere);
      }
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się zapisać konta: ', reported(errorText(e))]);
      if (this.currentUserId !== previousUser || !editing) await this.reloadUserState({ refreshFolders: false }).catch(() => {});
      return;
    }
    // Told before the reload: the reload's own notice (a server that refuses the login) must replace it,
    // never be replaced by it.
    try {
      this.showNotification('success', 'Konto zapisane', 'Konto zostało zapisane pomyślnie!');
      this.hideAccountForm();
      await this.reloadUserState({ refreshFolders: true });
      await this.loadDatabasesForSettings();
      await this.renderSidebarDatabases();
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się zapisać konta: ', reported(errorText(e))]);
    }
  },

  // A new account lives in a database of its own, made for it: the account and its six mailboxes are
  // kept only together. When any of them cannot be stored, that new database is removed again and the
  // page goes back to the database it was on, so no half-made account is left behind. Only a database
  // the page made is removed: one that was there already (the store refuses a second address whose
  // database name another address owns) holds somebody's mail.
  async saveNewAccount(record, userId, previousUser, madeHere) {
    try {
      await invoke('save_account_to_db', { account: record });
      await this.createDefaultMailboxes(record.id);
    } catch (e) {
      if (madeHere) {
        try {
          await invoke('delete_user_database', { userId });
        } catch (cleanup) {
          console.error('Nie udało się usunąć niepełnej bazy:', cleanup);
        }
      }
      await this.setCurrentUser(previousUser).catch(() => {});
      throw e;
    }
  },

  // The six default mailboxes in order; the first that cannot be stored ends it with its error.
  async createDefaultMailboxes(accountId) {
    for (const mailbox of defaultMailboxRecords(accountId)) await invoke('save_mailbox_to_db', { mailbox });
  },

  async testImapConnection() {
    const args = imapTestArgs(readForm());
    if (!args) {
      this.showNotification('error', 'Błąd', 'Wypełnij wszystkie wymagane pola (IMAP)');
      return;
    }
    try {
      await waitForHostAPI();
      const reply = await invoke('test_imap_connection', args);
      this.showNotification('success', 'Test IMAP', reported(reply));
    } catch (e) {
      this.showNotification('error', 'Błąd testu IMAP', ['Nie udało się połączyć z serwerem IMAP: ', reported(errorText(e))]);
    }
  },

  async testSmtpConnection() {
    const test = smtpTestArgs(readForm());
    if (test.missing === 'credentials') {
      this.showNotification('error', 'Błąd', 'Podaj email i hasło');
      return;
    }
    if (test.missing) {
      this.showNotification('error', 'Błąd', 'Skonfiguruj serwer i port SMTP');
      return;
    }
    try {
      await waitForHostAPI();
      const reply = await invoke('test_smtp_connection', test.args);
      this.showNotification('success', 'Test SMTP', reported(reply));
    } catch (e) {
      this.showNotification('error', 'Błąd testu SMTP', ['Nie udało się połączyć z serwerem SMTP: ', reported(errorText(e))]);
    }
  },
};
