// The current user database's accounts and mailboxes, in the page's own shape.
import { invoke, waitForHostAPI } from '../core/bridge.js';
import { pageConfigFrom } from './mail_records.js';

export class ConfigManager {
  constructor() {
    this.config = null;
  }

  waitForHostAPI(tries = 60, interval = 50) {
    return waitForHostAPI(tries, interval);
  }

  async loadConfig() {
    if (await this.waitForHostAPI()) {
      try {
        // Both asked at once: start-up waits for the pair twice before the mailbox tree.
        const [accounts, mailboxes] = await Promise.all([invoke('get_accounts_from_db'), invoke('get_mailboxes_from_db')]);
        this.config = pageConfigFrom(accounts, mailboxes);
        return this.config;
      } catch (e) {
        console.warn('Nie udało się wczytać konfiguracji z bazy:', e);
      }
    }
    this.config = await this.loadConfigResource();
    return this.config;
  }

  // A deployment may ship a configuration resource; the embedded assets hold none, so this ends empty.
  async loadConfigResource() {
    try {
      const res = await fetch('/config/mailboxes.json');
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const type = res.headers.get('content-type') || '';
      if (!type.includes('json')) throw new Error('not JSON');
      const body = await res.json();
      return { accounts: Array.isArray(body?.accounts) ? body.accounts : [], mailboxes: Array.isArray(body?.mailboxes) ? body.mailboxes : [] };
    } catch {
      return { accounts: [], mailboxes: [] };
    }
  }

  getConfig() {
    return this.config;
  }

  getAccounts() {
    return this.config ? this.config.accounts : [];
  }

  getMailboxes() {
    return this.config ? this.config.mailboxes : [];
  }

  getAccount(accountId) {
    return this.config ? this.config.accounts.find((a) => a.id === accountId) : undefined;
  }
}
