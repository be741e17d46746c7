// The window checked by a public accessibility engine (axe-core, WCAG 2.1 A and AA) in every area in
// English (Polish: accessibility_polish.test.js), from the empty home before any account, in both
// languages, to an open mail with its thread, its attachments and its raw source: no serious or
// critical violation that applies to a desktop window. The contrast that axe leaves undecided (text
// over a gradient, inside a faded entry) is judged here rather than dropped, also on hovered rows and
// on a closed task. And the names that assistive technology reads for the controls that show only a
// sign, for the regions and for the mail's frame are the page language's own, also after switching the
// language while running; every control in view that shows only a sign, the page's own or made while
// it runs, is among them. The walk itself: accessibility_support.js.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { reloadPage, setField, waitFor } from './page_support.js';
import {
  NAMED, app, check, judgedAnywhere, openMail, seen, seededHome, shownNames, startWindow, stopWindow, walk, wrongNames,
} from './accessibility_support.js';
import { translations } from '../../frontend/js/i18n/dictionaries.js';

before(startWindow);
after(stopWindow);

test('the empty home before any account exists, in English and in Polish', async () => {
  assert.deepEqual((await app.invoke('get_available_users')).value, []);
  for (const language of ['en', 'pl']) {
    await setField(app, 'language-select', language);
    await waitFor(`the page in ${language}`, () => app.script('return document.documentElement.lang === arguments[0]', language));
    await check('empty-home', language);
  }
  await setField(app, 'language-select', 'en');
});

test('every area in English has no serious or critical accessibility violation', async () => {
  await seededHome();
  await reloadPage(app);
  await walk('en', 1);
  assert.deepEqual(NAMED.map(([selector]) => selector).filter((sel) => !seen.en.has(sel)), [], 'named controls never in view');
  // The open mail's row, a gradient, is among what axe left undecided: it was judged here.
  assert.ok(judgedAnywhere.some((j) => /mail-preview-text/.test(j.target) && j.ratio >= 4.5), JSON.stringify(judgedAnywhere.map((j) => j.target)));
});

test('the names follow a change of language made while the window runs, both ways', async () => {
  await seededHome();
  await reloadPage(app);
  await openMail();
  for (const language of ['pl', 'en', 'pl']) {
    await setField(app, 'language-select', language);
    await waitFor('the preview drawn anew', async () => (await shownNames()).some(([s, n]) => s.endsWith('iframe') && n === translations[language].mailBodyFrame));
    assert.deepEqual(await wrongNames(language), [], language);
  }
  await setField(app, 'language-select', 'en');
});
