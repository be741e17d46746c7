// The accessibility walk of accessibility.test.js in Polish (accessibility_support.js): every area,
// hovered rows and a closed task included, with no serious or critical violation, no contrast that axe
// left undecided below what the text needs, and the names of the controls that show only a sign in
// Polish. A file of its own, so that each walk has a window and a test's time of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { reloadPage, setField } from './page_support.js';
import { NAMED, app, seen, seededHome, startWindow, stopWindow, walk } from './accessibility_support.js';

before(startWindow);
after(stopWindow);

test('every area in Polish has no serious or critical accessibility violation', async () => {
  await seededHome();
  await reloadPage(app);
  await walk('pl', 3);
  assert.deepEqual(NAMED.map(([selector]) => selector).filter((sel) => !seen.pl.has(sel)), [], 'named controls never in view');
  await setField(app, 'language-select', 'en');
});
