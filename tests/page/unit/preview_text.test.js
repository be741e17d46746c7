// The preview's text helpers: escaping, sizes, inline images by content id, the thread's order, the
// fields without text, and the agents' prompt rules and store times.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { readFileSync } from 'node:fs';

import {
  embedMailImages, escapeHtml, escapeHtmlAttr, formatFileSize, isMailMessage, isTrashMailbox, readableText, shownField, sortThreadItems,
  textToHtml,
} from '../../../frontend/js/mail/mail_text.js';
import { hasPromptTitle, promptLabel } from '../../../frontend/js/ai/compose_prompt.js';
import { collectPrompts } from '../../../frontend/js/agents/agent_rules.js';
import { parseStoreTime } from '../../../frontend/js/data/store_time.js';

const NESTED_PL = '<p>Dalszej części wiadomości nie pokazano: jest zagnieżdżona zbyt głęboko.</p>';
const NESTED_EN = '<p>The rest of the message is not shown: it is nested too deeply.</p>';

test('a mail field the back end has no text for reads in the page\'s language; every other value as it is', () => {
  const rows = [
    // [value, kind, English, Polish]
    ['Brak', 'header', 'None', 'Brak'],
    ['Brak', 'preview', 'None', 'Brak'],
    ['Brak podglądu', 'preview', 'No preview', 'Brak podglądu'],
    ['Brak treści', 'content', 'No content', 'Brak treści'],
    // A placeholder of another field is the mail's own text here.
    ['Brak podglądu', 'header', 'Brak podglądu', 'Brak podglądu'],
    ['Brak', 'content', 'Brak', 'Brak'],
    // What the store wrote into the record is its text.
    ['Brak tematu', 'header', 'Brak tematu', 'Brak tematu'],
    ['Nieznany nadawca', 'header', 'Nieznany nadawca', 'Nieznany nadawca'],
    [' Brak', 'header', ' Brak', ' Brak'],
    ['Brak treści maila', 'content', 'Brak treści maila', 'Brak treści maila'],
    // The note under what a message nested too deeply shows, where the back end puts it: the last line.
    [`<p>A</p>${NESTED_PL}`, 'content', `<p>A</p>${NESTED_EN}`, `<p>A</p>${NESTED_PL}`],
    [NESTED_PL, 'content', NESTED_EN, NESTED_PL],
    [`${NESTED_PL}<p>A</p>`, 'content', `${NESTED_PL}<p>A</p>`, `${NESTED_PL}<p>A</p>`],
    [`<p>A</p>${NESTED_PL}`, 'header', `<p>A</p>${NESTED_PL}`, `<p>A</p>${NESTED_PL}`],
    [undefined, 'header', '', ''],
  ];
  for (const [value, kind, english, polish] of rows) {
    assert.equal(shownField(value, true, kind), english, `${value} ${kind}`);
    assert.equal(shownField(value, false, kind), polish, `${value} ${kind}`);
  }
});

test('the readable content of a message without text is no text of the mail; any other content is', () => {
  const rows = [
    // [readable content, the mail's text]
    ['Brak treści', ''],
    ['No content', 'No content'],
    ['Brak treści maila', 'Brak treści maila'],
    [' Brak treści', ' Brak treści'],
    ['<p>Brak treści</p>', '<p>Brak treści</p>'],
    ['Dzień dobry<br>', 'Dzień dobry<br>'],
    // The note under a message nested too deeply is the viewer's, not the mail's.
    [`Dzień dobry<br>${NESTED_PL}`, 'Dzień dobry<br>'],
    [`${NESTED_PL}<p>A</p>`, `${NESTED_PL}<p>A</p>`],
    ['', ''],
    [undefined, ''],
  ];
  for (const [readable, text] of rows) assert.equal(readableText(readable), text, String(readable));
});

test('a prompt\'s label is its own title, or the page\'s "Bez tytułu"', () => {
  const rows = [
    [{ title: 'Reply politely' }, 'Reply politely', true],
    ['x'.repeat(51), `${'x'.repeat(50)}...`, true],
    [{ title: '' }, 'Bez tytułu', false],
    [{}, 'Bez tytułu', false],
    [undefined, 'Bez tytułu', false],
  ];
  for (const [prompt, label, own] of rows) {
    assert.equal(promptLabel(prompt), label);
    assert.equal(hasPromptTitle(prompt), own);
  }
});

test('escaping and sizes', () => {
  assert.equal(escapeHtml('a & <b> "c" \'d\'\u00a0e'), 'a &amp; &lt;b&gt; "c" \'d\'&nbsp;e');
  assert.equal(escapeHtmlAttr('a&"\'<>'), 'a&amp;&quot;&#39;&lt;&gt;');
  assert.equal(escapeHtmlAttr(''), '');
  assert.equal(escapeHtmlAttr(0), '');
  assert.deepEqual([1023, 1024, 1048575, 1048576, undefined].map(formatFileSize), ['1023 B', '1.0 KB', '1024.0 KB', '1.0 MB', '0 B']);
});

test('plain text as HTML: escaped, each line break a break', () => {
  assert.equal(textToHtml('Jan <jan@example.test> wrote:\r\n> if a<b && c\n'), 'Jan &lt;jan@example.test&gt; wrote:<br>&gt; if a&lt;b &amp;&amp; c<br>');
});

test('a message or plain text: a header block naming a message field, or "Content-Type:" anywhere', () => {
  const cases = [
    // [content, a message]
    [readFileSync(new URL('../../fixtures/mime/msg_35.txt', import.meta.url), 'latin1'), true],
    ['From: a@example.test\r\nSubject: Oferta\r\nDate: Tue, 05 Mar 2024 14:07:00 +0000\r\n\r\nTreść', true],
    ['Subject: Oferta\n\nTreść', true],
    ['X-Mailer: x\nsubject : folded\n  onto two lines\n\nTreść', true],
    ['From jan@example.test Tue Mar  5 14:07:00 2024\nFrom: jan@example.test\nTo: ewa@example.test\nTreść', true],
    ['Dzień dobry,\nw treści pada słowo Content-Type: i tyle.', true],
    ['Note: x\n\nTreść notatki', false],
    ['Note: x', false],
    ['To: Jan\nCześć, tu treść.', false],
    ['From: a@example.test\nSubject: same headers, no body', false],
    ['\nFrom: a@example.test\nSubject: s\n\nTreść', false],
    ['https://example.test/x\n\nlink', false],
    ['Jan <jan@example.test> napisał:\n> if a<b then', false],
    ['Dzień dobry,\nFrom: x@example.test\nTo: y@example.test\n\n', false],
    ['', false],
    [null, false],
  ];
  assert.deepEqual(cases.map(([content]) => [content, isMailMessage(content)]), cases);
});

test('cid images: each content id replaces its own references in any case; others are appended with a caption', () => {
  const html = '<img src="cid:logo.v1+[a]"><img src="CID:LOGO.V1+[A]"><img src="cid:logoXv1+[a]"><img src="cid:other">';
  const out = embedMailImages(html, [
    { content_id: 'logo.v1+[a]', base64_data_uri: 'data:image/png;base64,AAA$&' },
    { filename: 'fo"to<.png', content_type: 'image/png', base64_data_uri: 'data:image/png;base64,BBB' },
    { content_type: 'image/gif', base64_data_uri: 'data:image/gif;base64,CCC' },
  ]);
  assert.ok(out.startsWith('<img src="data:image/png;base64,AAA$&"><img src="data:image/png;base64,AAA$&"><img src="cid:logoXv1+[a]"><img src="cid:other">'));
  assert.match(out, /fo"to&lt;\.png<\/div><img src="data:image\/png;base64,BBB" alt="fo&quot;to&lt;\.png"/);
  assert.match(out, />Obrazek image\/gif<\/div><img src="data:image\/gif;base64,CCC"/);
});

test('thread order: oldest first, undated ones last in their own order', () => {
  const items = [{ id: 'c', date: 'Wed, 06 Mar 2024 12:00:00 +0000' }, { id: 'x', date: 'nie data' }, { id: 'a', date: '2024-03-01T10:00:00Z' },
    { id: 'y', date: '' }, { id: 'b', date: 'Tue, 05 Mar 2024 14:07:00 +0000' }];
  assert.deepEqual(sortThreadItems(items).map((i) => i.id), ['a', 'b', 'c', 'x', 'y']);
});

test('the trash view: type, name or id saying trash or kosz', () => {
  assert.equal(isTrashMailbox({ type: 'trash', name: 'Deleted' }, 'a-1'), true);
  assert.equal(isTrashMailbox({ type: 'inbox', name: 'Kosz' }, 'a-1'), true);
  assert.equal(isTrashMailbox({ type: 'inbox', name: 'INBOX' }, 'acc-trash'), true);
  assert.equal(isTrashMailbox({ type: 'inbox', name: 'INBOX' }, 'a-inbox'), false);
});

test('prompts from the form: both texts needed; positions count skipped fields', () => {
  const now = new Date(1700000000000);
  const kept = collectPrompts([{ title: ' A ', content: ' x ' }, { title: 'B', content: '  ' }, { title: 'C', content: 'y' }], 'agent-7', now);
  assert.deepEqual(kept.map((p) => [p.id, p.title, p.content, p.order_index, p.agent_id]),
    [['prompt-1700000000000-0', 'A', 'x', 0, 'agent-7'], ['prompt-1700000000000-2', 'C', 'y', 2, 'agent-7']]);
});

test('store times are UTC without a zone mark', () => {
  assert.equal(parseStoreTime('2024-03-05 14:07:00').toISOString(), '2024-03-05T14:07:00.000Z');
  assert.equal(parseStoreTime('2024-03-05T14:07:00+01:00').toISOString(), '2024-03-05T13:07:00.000Z');
  assert.ok(Number.isNaN(parseStoreTime('').getTime()));
});
