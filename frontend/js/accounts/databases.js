// The current user at start-up, the sidebar list of user databases, and switching between them.
import { byId, clear, el } from '../core/dom.js';
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';
import { reported, verbatim } from '../core/messages.js';

export const actions = ['switchToDatabase'];

// The shown name of each user id: its first account's address, else the id itself.
export async function databaseLabels(ids) {
  return Promise.all(ids.map(async (id) => {
    try {
      const email = await invoke('get_account_email_for_user', { userId: id });
      return email || id;
    } catch {
      return id;
    }
  }));
}

export const methods = {
  async initializeCurrentUser() {
    try {
      let id = await invoke('get_current_user_id');
      if (!id) {
        const users = (await invoke('get_available_users')) || [];
        if (!users.length) {
          this.currentUserId = null;
          return;
        }
        id = users[0];
        await invoke('set_current_user_id', { userId: id });
      }
      this.currentUserId = id;
    } catch (e) {
      console.warn('Nie udało się ustalić bieżącego użytkownika:', e);
      this.currentUserId = null;
    }
  },

  async loadAccounts() {
    try {
      await waitForHostAPI();
      if (this.currentUserId === null) {
        // No database yet: there is nothing to read, which is no failure.
        this.accounts = [];
        this.showNotification('warning', 'Brak bazy danych', 'Wybierz bazę danych, aby zobaczyć konta');
        this.renderSidebarDatabases();
        return;
      }
      this.accounts = (await invoke('get_accounts_from_db')) || [];
      this.renderSidebarDatabases();
    } catch (e) {
      console.error('Failed to load accounts:', e);
      this.showNotification('error', 'Błąd', 'Nie udało się załadować kont');
    }
  },

  async renderSidebarDatabases() {
    if (this.isRenderingDatabases) return;
    this.isRenderingDatabases = true;
    const list = byId('sidebar-accounts-list');
    const t = (key) => this.translationManager.get(key);
    try {
      if (!list) return;
      let ids;
      try {
        ids = (await invoke('get_available_users')) || [];
      } catch {
        clear(list).append(el('div', { class: 'sidebar-muted', text: t('databaseLoadingError') }));
        return;
      }
      if (!ids.length) {
        clear(list).append(el('div', { class: 'sidebar-muted', text: t('noDatabases') }));
        return;
      }
      const labels = await databaseLabels(ids);
      const items = ids.map((id, i) => {
        const name = String(labels[i]);
        return el('div', {
          class: `account-item-compact${id === this.currentUserId ? ' active' : ''}`,
          dataset: { userId: id, action: 'switchToDatabase', arg: id },
          attrs: { role: 'button', tabindex: '0' },
        }, [
          el('div', { class: 'account-icon', verbatim: true, text: name.charAt(0).toUpperCase() }),
          el('div', { class: 'account-info' }, [
            el('div', { class: 'account-email-compact', verbatim: true, text: name, title: name }),
            el('div', { class: 'account-status' }, [el('span', { class: 'status-dot online' }), el('span', { text: t('database') })]),
          ]),
        ]);
      });
      clear(list).append(...items);
    } finally {
      this.isRenderingDatabases = false;
    }
  },

  // Sends the new current user to the back end first, so that both sides agree on it.
  async setCurrentUser(userId) {
    await invoke('set_current_user_id', { userId });
    this.currentUserId = userId;
  },

  async switchToDatabase(userId) {
    const t = (key) => this.translationManager.get(key);
    try {
      this.forgetUserState();
      await this.setCurrentUser(userId);
      this.showNotification('info', t('switchingDatabase'), [`${t('switchingToDatabase')}: `, verbatim(userId), '...']);
      await this.reloadUserState({ refreshFolders: true });
      await this.renderSidebarDatabases();
      this.showNotification('success', t('databaseSwitched'), [`${t('switchedToDatabase')}: `, verbatim(userId)]);
    } catch (e) {
      this.showNotification('error', t('switchError'), [`${t('switchDatabaseFailed')}: `, reported(errorText(e))]);
    }
  },
};
