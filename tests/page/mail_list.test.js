// The list of a big mailbox in the real window, on the real store: the page holds only the rows near
// its view, read from the store around it, and scrolled from top to bottom it shows the store's whole
// list in its order; a row far down the list opens its own mail and keeps its marks when scrolled away
// and back, the search box and the sender filter narrow the whole list (not only the rows held), and
// the counters follow a mail marked read far down the list. Every mail is reached whatever the counters
// say and when mail comes or goes after the list was counted, and the list works by keyboard alone as
// one Tab stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, setField, settled as atRest, waitFor } from './page_support.js';
import { ok, seedAccount, storedMail } from './mail_support.js';

const USER = 'lista@example.test';
// More than the list reads in one part, so that it arrives in several.
const COUNT = 1250;
// The most rows the page holds at once: the rows in view and those kept on either side of them.
const HELD = 1100;
const INVOICES = 13;  // mails 0, 100, ..., 1200
let app;

// Mail n is n minutes older than mail 0; every 100th is an invoice, the 1200th alone came from a
// quokka (its sender), every 7th from a machine, every 10th is unread. (A list row's preview is made
// from its subject by the store.)
function mailOf(n) {
  return storedMail(USER, n, {
    subject: n % 100 === 0 ? `Faktura ${n}` : `Mail ${n}`,
    date: new Date(Date.UTC(2024, 2, 5, 12, 0) - n * 60000).toUTCString(),
    from_email: n === 1200 ? 'Quokka.Zoo@example.test' : 'boss@example.test',
    sender_type: n % 7 === 0 ? 'automated' : 'human',
    unread: n % 10 === 0,
  });
}

const rowIds = () => app.script('return [...document.querySelectorAll("#mail-list .mail-item")].map((e) => e.dataset.mailId)');
const scrollListTo = (top) => app.script('const l = document.getElementById("mail-list"); l.scrollTop = arguments[0]; return l.scrollTop;', top);
// Where the list is scrolled to show the row at that position some way below its top.
const rowTop = (at) => app.script(`const l = document.getElementById('mail-list');
  const rows = l.querySelector('.mail-list-rows').getBoundingClientRect().top - l.getBoundingClientRect().top + l.scrollTop;
  return rows + arguments[0] * window.app.mailRowPitch - 200;`, at);
// The list as the page holds it: the count it is sized by, the rows held by position, the rows in
// view, the drawn rows (position, mail), and whether a read is under way or a drawn row still coming.
const listState = () => app.script(`const a = window.app; const w = a.mailListWindow; const v = a.mailRowsInView();
  return { count: w.count, ended: w.ended, start: w.start, ids: w.run.mails.map((m) => m.id), first: v.first, end: v.end,
    reading: a.mailListReading, pending: document.querySelectorAll('#mail-list .mail-item-pending').length,
    drawn: [...document.querySelectorAll('#mail-list .mail-item')].map((e) => [Number(e.getAttribute('aria-posinset')) - 1, e.dataset.mailId]) };`);
// Each drawn row as it shows and as its mail is: the mail at its position, its subject, unread mark,
// sender badge and whether it is the open mail (tint and selected state). Rows are drawn again as the
// list scrolls: a row must never show marks of a mail drawn in its place before.
const rowMarks = () => app.script(`const a = window.app; const w = a.mailListWindow;
  return [...document.querySelectorAll('#mail-list .mail-item:not(.mail-item-pending)')].map((e) => {
    const m = w.run.mails[Number(e.getAttribute('aria-posinset')) - 1 - w.start];
    const badge = (e) => e.querySelector('.sender-badge')?.className.match(/sender-badge-(\\w+)/)[1] ?? null;
    const kind = (t) => (t === 'human' || t === 'automated' ? t : null);
    const open = Boolean(m) && a.currentMail?.id === m.id;
    return [
      { id: e.dataset.mailId, subject: e.querySelector('.mail-subject-text').textContent, unread: e.classList.contains('unread'),
        badge: badge(e), tint: e.classList.contains('selected'), selected: e.getAttribute('aria-selected') },
      { id: m?.id, subject: m?.subject, unread: a.isMailUnread(m), badge: kind(m?.sender_type), tint: open, selected: String(open) },
    ];
  });`);
const assertRowsShowTheirMails = async (where) => {
  for (const [shown, mail] of await rowMarks()) assert.deepEqual(shown, mail, `row of ${mail.id} ${where}`);
};
// The list once the rows in view are drawn and nothing more is being read.
const settled = () => waitFor('the rows in view', async () => {
  const s = await listState();
  return !s.reading && !s.pending && s;
});
// Every mail the list reaches scrolled from its top to its end a few screens at a time, by position;
// on the way the page holds only rows near its view and draws each at its position.
async function scrollThrough() {
  const seen = [];
  await scrollListTo(0);
  for (let step = 0; ; step++) {
    const s = await settled();
    assert.ok(s.ids.length <= HELD, `${s.ids.length} rows held`);
    assert.ok(s.first >= s.start && s.end <= s.start + s.ids.length, `rows ${s.first}-${s.end} in view, ${s.start}+${s.ids.length} held`);
    for (const [at, id] of s.drawn) assert.equal(id, s.ids[at - s.start], `row ${at} drawn`);
    await assertRowsShowTheirMails(`at step ${step}`);
    s.ids.forEach((id, i) => { seen[s.start + i] = id; });
    if (s.end >= s.count) return { ids: seen, count: s.count, held: s.ids.length };
    assert.ok(step < 200, 'the end comes');
    await app.script('const l = document.getElementById("mail-list"); l.scrollTop += l.clientHeight * 4');
  }
}
const storedList = async () => (await ok(app, 'get_mails_from_db', { mailboxType: 'inbox', accountEmail: USER, limit: 100000 })).map((m) => m.id);
const inboxCounter = () => app.text('#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"] .mailbox-count');

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'lista_example_test', email: USER });
  // In batches: a script has a time limit.
  for (let from = 0; from < COUNT; from += 50) {
    const batch = Array.from({ length: Math.min(50, COUNT - from) }, (_, i) => mailOf(from + i));
    const failed = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => { for (const mail of arguments[0]) await window.velmora.invoke('save_mail_to_db', { mail }); })()
        .then(() => done(null), (e) => done(String(e)));`, batch);
    assert.equal(failed, null);
  }
  await reloadPage(app);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the list counted', async () => (await app.script('return window.app.mailListWindow?.count')) === COUNT, 60000);
});

after(async () => {
  if (app) await app.stop();
});

test('scrolled from top to bottom the list shows the store\'s whole list, newest first, holding only rows near the view', async () => {
  const whole = await storedList();
  const opened = await settled();
  assert.ok(opened.ids.length < 400, `rows held at the top: ${opened.ids.length}`);
  const drawn = await rowIds();
  assert.ok(drawn.length > 5 && drawn.length < 60, `rows in the page: ${drawn.length}`);
  assert.deepEqual(drawn, whole.slice(0, drawn.length));
  assert.deepEqual(drawn.slice(0, 2), [`${USER}-inbox-0`, `${USER}-inbox-1`]);
  const { ids, count, held } = await scrollThrough();
  assert.deepEqual(ids, whole);
  assert.equal(count, COUNT);
  assert.ok(held < COUNT, 'the rows far above are dropped');
  assert.equal(await inboxCounter(), `${COUNT / 10}/${COUNT}`);
});

test('scrolled to its end the list shows its oldest mail; a row far down opens its own mail and stays selected', async () => {
  await scrollListTo(10 ** 7);
  await waitFor('the end of the list', async () => (await rowIds()).at(-1) === `${USER}-inbox-${COUNT - 1}`);
  // A row in the middle of the list, clicked as a person would.
  const target = `${USER}-inbox-777`;
  const top = await rowTop(777);
  await scrollListTo(top);
  await waitFor('the row drawn', async () => (await rowIds()).includes(target));
  const rows = await rowIds();
  for (let i = 1; i < rows.length; i++) {
    assert.equal(Number(rows[i].split('-').at(-1)), Number(rows[i - 1].split('-').at(-1)) + 1, 'rows in the list\'s order');
  }
  await (await app.driver.findElement({ css: `.mail-item[data-mail-id="${target}"]` })).click();
  await waitFor('its preview', async () => (await app.text('#mail-preview .mail-preview-subject')) === 'Mail 777');
  assert.equal(await app.script('return window.app.currentMail.id'), target);
  // Scrolled on a screen at a time, its row goes out of view as rows of mails held come in: they show
  // their own marks, not the open mail's.
  for (let screen = 1; screen <= 3; screen++) {
    await app.script('const l = document.getElementById("mail-list"); l.scrollTop += l.clientHeight');
    await settled();
    await assertRowsShowTheirMails(`${screen} screens below the open mail`);
  }
  assert.ok(!(await rowIds()).includes(target), 'the open mail scrolled away');
  // Away and back: the row is drawn anew, still marked as the open mail.
  // (The open mail's row has already gone from view: the top is waited for by its own first row.)
  await scrollListTo(0);
  await waitFor('the top again', async () => (await rowIds())[0] === `${USER}-inbox-0`);
  await settled();
  await scrollListTo(top);
  await waitFor('the row again', async () => (await rowIds()).includes(target));
  assert.equal(await app.script('return document.querySelector(`.mail-item[data-mail-id="${arguments[0]}"]`).classList.contains("selected")', target), true);
  await app.screenshot('mail-list-far-row-open.png');
});

test('the scroll bar let go holds where it was let go while the rows of the place it passed are still coming', async () => {
  // The box is scrolled from where the list settled to the far end and, the next frame, straight back:
  // the rows asked for at the far end come after the second move. Each way, a few times.
  const oldest = `${USER}-inbox-${COUNT - 1}`;
  const newest = `${USER}-inbox-0`;
  for (const [settledAt, passed, letGo, shown] of [[10 ** 7, 0, 10 ** 7, oldest], [0, 10 ** 7, 0, newest]]) {
    for (let time = 0; time < 3; time++) {
      await scrollListTo(settledAt);
      await waitFor('the list settled', async () => (await settled()) && (await rowIds()).includes(shown));
      await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        const l = document.getElementById('mail-list');
        l.scrollTop = arguments[0];
        requestAnimationFrame(() => { l.scrollTop = arguments[1]; done(); });`, passed, letGo);
      await waitFor(`${shown} drawn where the bar was let go (${time + 1}. time)`, async () => {
        const now = await listState();
        return !now.reading && !now.pending && now.drawn.some(([, id]) => id === shown);
      });
      const stays = await app.script(`const l = document.getElementById('mail-list');
        return arguments[0] ? l.scrollTop + l.clientHeight >= l.scrollHeight - 2 : l.scrollTop === 0;`, letGo > 0);
      assert.ok(stays, 'the box stays where it was let go');
    }
  }
});

test('an unread mail far down the list, opened, is read in its row and in the counters', async () => {
  const target = `${USER}-inbox-1110`;
  const top = await rowTop(1110);
  await scrollListTo(top);
  await waitFor('the row drawn', async () => (await rowIds()).includes(target));
  const row = `.mail-item[data-mail-id="${target}"]`;
  assert.equal(await app.script('return document.querySelector(arguments[0]).classList.contains("unread")', row), true);
  await (await app.driver.findElement({ css: row })).click();
  await waitFor('the counter', async () => (await inboxCounter()) === `${COUNT / 10 - 1}/${COUNT}`, 30000);
  assert.equal(await app.script('return document.querySelector(arguments[0]).classList.contains("unread")', row), false);
  assert.equal((await ok(app, 'get_mail_counters_from_db')).folders.find((f) => f.mailbox_id === 'account-1-inbox').unread, COUNT / 10 - 1);
});

test('the search box and the sender filter narrow the whole list, not only the rows held', async () => {
  await scrollListTo(0);
  await setField(app, 'mail-filter-input', 'QUOKKA');
  await waitFor('the one match', async () => (await rowIds()).length === 1);
  assert.deepEqual(await rowIds(), [`${USER}-inbox-1200`]);
  await setField(app, 'mail-filter-input', '  faktura ');
  await waitFor('the invoices', async () => (await app.script('return window.app.mailListWindow.count')) === INVOICES);
  await settled();
  const invoices = await app.script('return window.app.mails.map((m) => m.subject)');
  assert.deepEqual(invoices, Array.from({ length: INVOICES }, (_, i) => `Faktura ${i * 100}`));
  assert.deepEqual((await rowIds()).slice(0, 3), [`${USER}-inbox-0`, `${USER}-inbox-100`, `${USER}-inbox-200`]);
  // With the sender filter on top: the invoices from a machine (every 700th mail).
  await click(app, '#filter-automated-btn');
  await waitFor('automated invoices', async () => (await rowIds()).length === 2);
  assert.deepEqual(await rowIds(), [`${USER}-inbox-0`, `${USER}-inbox-700`]);
  await click(app, '#filter-all-btn');
  await setField(app, 'mail-filter-input', 'nic takiego');
  await waitFor('no match', async () => (await app.text('#mail-list .mail-list-empty')) === 'No messages match the filter');
  await setField(app, 'mail-filter-input', '');
  await waitFor('every mail again', async () => (await app.script('return window.app.mailListWindow.count')) === COUNT);
  await settled();
  assert.deepEqual((await rowIds()).slice(0, 2), [`${USER}-inbox-0`, `${USER}-inbox-1`]);
});

const keys = (...sequence) => app.driver.actions().sendKeys(...sequence).perform();
// The list's active row (the one aria-activedescendant names): its mail, and whether it is in view.
const activeRow = () => app.script(`const rows = document.querySelector('#mail-list .mail-list-rows');
  const row = rows && document.getElementById(rows.getAttribute('aria-activedescendant') || '');
  if (!row) return null;
  const l = document.getElementById('mail-list').getBoundingClientRect();
  const r = row.getBoundingClientRect();
  const bar = document.querySelector('#mail-list .mail-filter').getBoundingClientRect().bottom;
  return { id: row.dataset.mailId, inView: r.top >= bar - 1 && r.bottom <= l.bottom + 1, role: row.getAttribute('role'),
    posinset: Number(row.getAttribute('aria-posinset')), setsize: Number(row.getAttribute('aria-setsize')) };`);
const listHasFocus = () => app.script('return document.activeElement === document.querySelector("#mail-list .mail-list-rows")');
// The rows that show an outline, each with its style, width, colour, the contrast of that colour
// with the background under the row (the first opaque one of the row and its ancestors), and whether
// the ring lies whole inside what the list shows of its width (the ring is drawn inside the row).
const outlinedRows = () => app.script(`
  const opaque = (c) => { const m = /rgba?\\(([^)]*)\\)/.exec(c); const v = m ? m[1].split(/[\\s,\\/]+/).map(Number) : []; return v.length === 3 || v[3] === 1 ? v : null; };
  const lum = (v) => v.map((x) => { const s = x / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, x, i) => sum + x * [0.2126, 0.7152, 0.0722][i], 0);
  return [...document.querySelectorAll('#mail-list .mail-item')].filter((r) => getComputedStyle(r).outlineStyle !== 'none').map((r) => {
    const cs = getComputedStyle(r);
    let under = null;
    for (let n = r; n && !under; n = n.parentElement) under = opaque(getComputedStyle(n).backgroundColor);
    const [hi, lo] = [lum(opaque(cs.outlineColor)), lum(under)].sort((a, b) => b - a);
    const list = document.getElementById('mail-list');
    const left = list.getBoundingClientRect().left + list.clientLeft;
    const box = r.getBoundingClientRect();
    return { id: r.dataset.mailId, style: cs.outlineStyle, width: parseFloat(cs.outlineWidth), contrast: Math.round((hi + 0.05) / (lo + 0.05) * 100) / 100,
      inside: box.left >= left - 0.5 && box.right <= left + list.clientWidth + 0.5 };
  });`);
// While the list has the focus its active row, and it alone, carries a solid ring of 2 px or more whose
// colour stands out 3:1 from what is under it, all of it in view.
async function assertFocusRing(id) {
  const rows = await outlinedRows();
  assert.deepEqual(rows.map((r) => r.id), [id], JSON.stringify(rows));
  assert.equal(rows[0].style, 'solid');
  assert.ok(rows[0].width >= 2 && rows[0].contrast >= 3 && rows[0].inside, JSON.stringify(rows[0]));
}
const mailN = (n) => `${USER}-inbox-${n}`;

test('the list by keyboard alone: one Tab stop, the arrows, PageUp/PageDown and Home/End move, Enter opens', async () => {
  await scrollListTo(0);
  await app.script('document.getElementById("mail-filter-input").focus()');
  // From the search box past the three sender filters to the list; no row is a stop of its own.
  const stops = [];
  for (let i = 0; i < 6 && !(await listHasFocus()); i++) {
    await keys(Key.TAB);
    stops.push(await app.script('const a = document.activeElement; return a.id || a.className'));
  }
  assert.deepEqual(stops, ['filter-human-btn', 'filter-automated-btn', 'filter-all-btn', 'mail-list-rows']);
  const list = await app.script(`const l = document.querySelector('#mail-list .mail-list-rows');
    return [l.getAttribute('role'), l.getAttribute('aria-label'), document.querySelectorAll('#mail-list .mail-item[tabindex]').length];`);
  assert.deepEqual(list, ['listbox', 'Message list', 0]);
  // The open mail lies far down the list: the active row is the first one in view, and shows the focus.
  assert.deepEqual(await activeRow(), { id: mailN(0), inView: true, role: 'option', posinset: 1, setsize: COUNT });
  await assertFocusRing(mailN(0));

  await keys(Key.ARROW_DOWN, Key.ARROW_DOWN);
  assert.equal((await activeRow()).id, mailN(2));
  await assertFocusRing(mailN(2));
  await keys(Key.ARROW_UP);
  assert.equal((await activeRow()).id, mailN(1));
  await keys(Key.ARROW_UP, Key.ARROW_UP);
  assert.equal((await activeRow()).id, mailN(0), 'the first row stays the first');
  await keys(Key.PAGE_DOWN);
  const page = Number((await activeRow()).id.split('-').at(-1));
  assert.ok(page >= 4 && page < 20, `a screen further: ${page}`);
  await keys(Key.PAGE_DOWN);
  const twoPages = await activeRow();
  assert.equal(twoPages.id, mailN(2 * page));
  assert.equal(twoPages.inView, true);
  await keys(Key.PAGE_UP);
  assert.equal((await activeRow()).id, mailN(page));

  // End: the oldest mail, scrolled into view and drawn, though only rows near the view are in the page.
  await keys(Key.END);
  await waitFor('the last row in view', async () => (await activeRow())?.inView === true);
  assert.deepEqual(await activeRow(), { id: mailN(COUNT - 1), inView: true, role: 'option', posinset: COUNT, setsize: COUNT });
  assert.ok((await rowIds()).length < 60);
  await keys(Key.ARROW_DOWN);
  assert.equal((await activeRow()).id, mailN(COUNT - 1), 'the last row stays the last');
  await keys(Key.ARROW_UP, Key.ARROW_UP);
  assert.equal((await activeRow()).id, mailN(COUNT - 3));
  await app.screenshot('mail-list-keyboard-end.png');
  await keys(Key.HOME);
  await waitFor('the first row in view', async () => (await activeRow())?.inView === true);
  assert.equal((await activeRow()).id, mailN(0));

  // Enter opens the active mail in the preview; the list keeps the focus and marks the row open.
  await keys(Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ENTER);
  await waitFor('its preview', async () => (await app.text('#mail-preview .mail-preview-subject')) === 'Mail 3');
  assert.equal(await listHasFocus(), true);
  assert.equal(await app.script('return document.querySelector(arguments[0]).getAttribute("aria-selected")', `.mail-item[data-mail-id="${mailN(3)}"]`), 'true');
  assert.equal(await app.script('return document.querySelectorAll(\'#mail-list [aria-selected="true"]\').length'), 1);
  // The open mail's row keeps the ring, also under the pointer (a hovered row moves aside); away from
  // the list no row shows it.
  await assertFocusRing(mailN(3));
  await app.driver.actions().move({ origin: await app.driver.findElement({ css: `.mail-item[data-mail-id="${mailN(3)}"]` }) }).perform();
  await atRest(app);
  await assertFocusRing(mailN(3));
  await app.screenshot('mail-list-keyboard-open.png');
  await app.script('document.getElementById("mail-filter-input").focus()');
  assert.deepEqual(await outlinedRows(), [], 'no ring while the list has not the focus');
  await app.script('document.querySelector("#mail-list .mail-list-rows").focus()');
  await assertFocusRing(mailN(3));

  // The list drawn anew while it has the focus (a refresh reads it again, part by part): the focus and
  // the active row stay.
  await keys(Key.PAGE_DOWN);
  const before = await activeRow();
  await app.driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.app.loadMails().then(() => done())');
  assert.equal(await listHasFocus(), true);
  assert.deepEqual(await activeRow(), before);
  await keys(Key.ARROW_DOWN);
  assert.equal((await activeRow()).id, mailN(Number(before.id.split('-').at(-1)) + 1));
});

test('in Polish the list is named in Polish and moves as in English', async () => {
  await setField(app, 'language-select', 'pl');
  try {
    await waitFor('the Polish name', () => app.script('return document.querySelector("#mail-list .mail-list-rows").getAttribute("aria-label") === "Lista wiadomości"'));
    await app.script('document.getElementById("mail-filter-input").focus()');
    await keys(Key.TAB, Key.TAB, Key.TAB, Key.TAB);
    assert.equal(await listHasFocus(), true);
    const from = Number((await activeRow()).id.split('-').at(-1));
    await keys(Key.ARROW_DOWN, Key.ENTER);
    await waitFor('its preview', async () => (await app.text('#mail-preview .mail-preview-subject')) === `Mail ${from + 1}`);
    await app.screenshot('mail-list-keyboard-pl.png');
  } finally {
    await setField(app, 'language-select', 'en');
  }
  await waitFor('the English name', () => app.script('return document.querySelector("#mail-list .mail-list-rows").getAttribute("aria-label") === "Message list"'));
});

test('every mail is reached by scrolling whatever the counters say, and when mail comes or goes after the list was counted', async () => {
  const loadList = () => app.driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.app.loadMails().then(() => done())');
  const saveAll = async (mails) => assert.equal(await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => { for (const mail of arguments[0]) await window.velmora.invoke('save_mail_to_db', { mail }); })()
      .then(() => done(null), (e) => done(String(e)));`, mails), null);
  const whole = await storedList();
  // What the page holds when the store's counting failed (0), and counters far off either way.
  for (const counted of [0, 40, COUNT * 3]) {
    await app.script(`for (const box of window.app.mailboxes) Object.assign(box, { totalCount: ${counted}, unreadCount: 0, kindTotal: ${counted} });`);
    await loadList();
    const { ids, count } = await scrollThrough();
    assert.deepEqual(ids, whole, `counted ${counted}`);
    assert.equal(count, COUNT, `counted ${counted}`);
  }
  // Counted, then 150 mails older than every listed one stored and 100 in the middle deleted: the list
  // scrolled to its end shows what the store holds now, and its size follows.
  await loadList();
  await saveAll(Array.from({ length: 150 }, (_, i) => storedMail(USER, COUNT + i, {
    subject: `Older ${i}`, date: new Date(Date.UTC(2024, 0, 1, 12, 0) - i * 60000).toUTCString() })));
  for (let n = 500; n < 600; n++) await ok(app, 'delete_mail_from_db', { mailId: mailN(n) });
  const now = await storedList();
  assert.equal(now.length, COUNT + 50);
  const { ids, count } = await scrollThrough();
  assert.deepEqual(ids, now);
  assert.equal(count, COUNT + 50);
  assert.equal(ids.at(-1), mailN(COUNT + 149));
});
