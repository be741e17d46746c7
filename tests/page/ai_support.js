// Shared by the page tests of the AI areas: a user with one account, the AI settings document, the
// app's environment for the fake AI servers, and a look at everything those servers were sent.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { makeTestPki } from './peers/pki.js';
import { Dovecot } from './peers/dovecot.js';
import { reloadPage, waitFor } from './page_support.js';

export const KEY = 'sk-test-Qz8uV3kLm7Tn2Pw9';

// The app trusts the test CA in the back end (SSL_CERT_FILE) and the page (the automation-mode
// certificate allowance for the loopback names).
export function aiEnv(pki) {
  return { SSL_CERT_FILE: pki.ca, no_proxy: '127.0.0.1,localhost', VELMORA_TEST_TRUSTED_CERTIFICATE: pki.cert };
}

export async function ok(app, name, args) {
  const r = await app.invoke(name, args);
  assert.equal(r.ok, true, `${name}: ${r.error}`);
  return r.value;
}

// A user database with one account and its inbox and archive; the back end's current user becomes it.
export async function seedUser(app, { email, server = '', port = 993, password = 'x' }) {
  const userId = email.replace(/[^a-zA-Z0-9]/g, '_');
  await ok(app, 'set_current_user_id', { userId });
  await ok(app, 'save_account_to_db', { account: {
    id: 'account-1', email, password, auth_method: 'password', server, port, ssl: true,
    smtp_server: null, smtp_port: null, smtp_ssl: true, enabled: true, created_at: '', updated_at: '' } });
  for (const [type, name] of [['inbox', 'INBOX'], ['archive', 'Archive']]) {
    await ok(app, 'save_mailbox_to_db', { mailbox: { id: `account-1-${type}`, name, mailbox_type: type, account_id: 'account-1', enabled: true, created_at: '', updated_at: '' } });
  }
  return userId;
}

export function mailRecord(account, id, fields) {
  return {
    id, subject: '', from_email: 'x@example.test', to_email: account, date: 'Tue, 05 Mar 2024 14:07:00 +0000', content: '',
    preview: '', unread: false, mailbox_type: 'inbox', account_email: account, original_mailbox: null, sender_type: null,
    ai_sensitive: false, created_at: '', updated_at: '', ...fields,
  };
}

export async function readConfig(app) {
  const row = await ok(app, 'get_config_from_db', { key: 'ai_models_config' });
  return row ? row.value : null;
}

export async function storeConfigText(app, value) {
  const now = new Date().toISOString();
  await ok(app, 'save_config_to_db', { config: { id: 'ai_models_config', key: 'ai_models_config', value, created_at: now, updated_at: now } });
}

// Points every OpenAI entry of the stored document at `url`, as an installation with its own endpoint.
export async function pointOpenAIAt(app, url) {
  await waitFor('the AI settings document', async () => (await readConfig(app)) !== null);
  const doc = JSON.parse(await readConfig(app));
  for (const entry of Object.values(doc.models)) if (entry.provider === 'openai') entry.endpoint = url;
  await storeConfigText(app, JSON.stringify(doc));
  return doc;
}

// Every byte that the fake servers received, preflights included.
export function everythingSent(...servers) {
  return servers.flatMap((s) => s.recorded.map((r) => `${r.method} ${r.path}\n${JSON.stringify(r.headers)}\n${r.body}`)).join('\n');
}

// The page's DOM as text, attributes and field values included.
export function pageText(app) {
  return app.script(`
    const values = [...document.querySelectorAll('input, textarea, select')].map((e) => e.value).join('\\n');
    return document.documentElement.outerHTML + '\\n' + values;`);
}

// A Dovecot of one user in a fresh directory (`prefix` names it) with the test CA beside it.
export async function startDovecotOf(prefix, user, password) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  const home = join(dir, 'imap');
  mkdirSync(home);
  chmodSync(home, 0o755);
  const imap = await Dovecot.start(home, pki, { user, password });
  return { dir, pki, imap };
}

// The window's OpenAI key set and its endpoint pointed at the fake server `openai`, each taken up by a reload.
export async function connectOpenAI(app, openai) {
  await ok(app, 'set_openai_api_key', { apiKey: KEY });
  await reloadPage(app);
  await pointOpenAIAt(app, openai.url('/v1/chat/completions'));
  await reloadPage(app);
}
