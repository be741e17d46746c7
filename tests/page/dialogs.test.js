// The native dialogs the page asks the shell for, in the real window, in English and in Polish: the
// contacts' export (a save dialog), a confirmation and a message. Each carries its title, buttons and
// filters in the page's language; none shows a text of the shell's own Polish defaults in English.
// (The choosers of the page's file inputs cannot be reached here: under WebDriver, WebKit answers a file
// input itself and opens no chooser.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { answerDialog, click, dialogLabels, pageReady, reloadPage, setField, waitFor } from './page_support.js';
import { seedAccount } from './mail_support.js';
import { translations } from '../../frontend/js/i18n/dictionaries.js';

let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'kasia_example_test', email: 'kasia@example.test' });
});

after(async () => {
  if (app) await app.stop();
});

const shown = (id) => app.script('return !document.getElementById(arguments[0]).classList.contains("hidden")', id);
const openContacts = async () => {
  if (!(await shown('contacts-area'))) await click(app, '#contacts-btn');
  // Opening the area draws its list again: a row of the list drawn at start-up is gone by then.
  await waitFor('the contacts', () => shown('contacts-area'));
  await waitFor('the sample contacts', () => app.script('return Boolean(document.querySelector("#contacts-list .contact-item"))'));
};

// Each dialog: how it is opened, and what it shows in the language (`t` the page's dictionary).
const DIALOGS = [
  ['the contacts\' export to JSON', async () => {
    await openContacts();
    await click(app, '#export-contacts-btn');
    await click(app, '#export-contacts-json');
  }, (t) => ({ kind: 'chooser', title: t.exportContactsTitle, buttons: [t.cancel, t.save], filters: ['JSON'] })],
  ['the contacts\' export to CSV', async () => {
    await openContacts();
    await click(app, '#export-contacts-btn');
    await click(app, '#export-contacts-csv');
  }, (t) => ({ kind: 'chooser', title: t.exportContactsTitle, buttons: [t.cancel, t.save], filters: ['CSV'] })],
  ['a contact\'s deletion', async () => {
    await openContacts();
    await click(app, '#contacts-list .contact-item');
    await click(app, '#delete-contact-btn');
  }, (t) => ({ kind: 'message', title: 'Velmora', buttons: [t.cancel, 'OK'], filters: [] })],
  ['the contacts\' extraction without mails (a message)', async () => {
    await openContacts();
    await click(app, '#extract-contacts-btn');
  }, () => ({ kind: 'message', title: 'Velmora', buttons: ['OK'], filters: [] })],
];

for (const language of ['en', 'pl']) {
  test(`every native dialog the page opens in ${language === 'en' ? 'English' : 'Polish'} is titled and labelled in it`, async () => {
    await setField(app, 'language-select', language);
    await reloadPage(app);
    const t = translations[language];
    for (const [name, open, expected] of DIALOGS) {
      await reloadPage(app);
      await open();
      const labels = await dialogLabels(app, name);
      assert.deepEqual(labels, expected(t), name);
      // Refused: nothing is chosen, written or deleted.
      await answerDialog(app, false);
      await waitFor(`${name} closed`, async () => (await app.invoke('plugin:test|dialog_labels')).value === null, 10000);
    }
  });
}
