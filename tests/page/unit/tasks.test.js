// The task board's and calendar's pure rules: the stored list, time stamps and filters, date keys and
// the month grid in local time (also across summer-time changes), and the reading of an AI answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  buildTaskPrompt, calendarGridDays, dateFromKey, dateKey, extractTaskFromAIResult, filterTasks, makeCalendarTask,
  normalizeTab, normalizeTimeFilter, parseTaskList, sortTasksByCreated, taskTimestamp, taskboardStorageKey, tasksByDay,
} from '../../../frontend/js/tasks/task_logic.js';

// Runs `fn` with the process in another time zone (Node reads TZ again when it is assigned).
function inZone(zone, fn) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return fn();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

test('one storage key per user database, "default" without one', () => {
  for (const [id, key] of [[null, 'velmora_taskboard_default'], [undefined, 'velmora_taskboard_default'], ['', 'velmora_taskboard_default'],
    ['anna_example_test', 'velmora_taskboard_anna_example_test']]) assert.equal(taskboardStorageKey(id), key, String(id));
});

test('the stored list: anything but a JSON array reads as empty', () => {
  for (const text of [null, undefined, '', 'not json', '{"a":1}', '"text"', '42', 'null']) assert.deepEqual(parseTaskList(text), [], String(text));
  assert.deepEqual(parseTaskList('[{"id":"task-1"},null,3,{"id":"task-2"}]').map((t) => t.id), ['task-1', 'task-2']);
});

test('a task counts by its creation time, else its last change, else not at all', () => {
  const cases = [
    [{ createdAt: '2024-03-05T10:00:00.000Z', updatedAt: '2024-04-01T00:00:00.000Z' }, Date.UTC(2024, 2, 5, 10)],
    [{ createdAt: 'nonsense', updatedAt: '2024-04-01T00:00:00.000Z' }, Date.UTC(2024, 3, 1)],
    [{ createdAt: '1970-01-01T00:00:00.000Z', updatedAt: '1969-12-31T00:00:00.000Z' }, 0],
    [{ createdAt: 12345 }, 0],
    [{}, 0],
  ];
  for (const [task, want] of cases) assert.equal(taskTimestamp(task), want, JSON.stringify(task));
});

test('newest creation first, tasks without one last', () => {
  const tasks = [{ id: 'none' }, { id: 'old', createdAt: '2024-01-01T00:00:00.000Z' }, { id: 'new', createdAt: '2024-06-01T00:00:00.000Z' },
    { id: 'changed-only', updatedAt: '2025-01-01T00:00:00.000Z' }];
  assert.deepEqual(sortTasksByCreated(tasks).map((t) => t.id), ['new', 'old', 'none', 'changed-only']);
});

test('tabs, time filters and search', () => {
  const now = Date.UTC(2024, 5, 15, 12);
  const hoursAgo = (h) => new Date(now - h * 3600 * 1000).toISOString();
  const tasks = [
    { id: 'open-recent', title: 'Zapłać fakturę', note: '', done: false, closed: false, mailSubject: 'Faktura 06/2024', createdAt: hoursAgo(2) },
    { id: 'open-25h', title: 'Call back', note: 'About the CONTRACT', done: false, closed: false, mailSubject: '', createdAt: hoursAgo(25) },
    { id: 'done-old', title: 'Report', note: '', done: true, closed: false, mailSubject: 'Quarterly', createdAt: hoursAgo(24 * 40) },
    { id: 'closed', title: 'Gone', done: true, closed: true, createdAt: hoursAgo(1) },
    { id: 'timeless', title: 'No time', done: false, closed: false },
  ];
  const ids = (opts) => filterTasks(tasks, { now, ...opts }).map((t) => t.id);
  assert.deepEqual(ids({ tab: 'all' }), ['open-recent', 'open-25h', 'done-old', 'closed', 'timeless']);
  assert.deepEqual(ids({ tab: 'open' }), ['open-recent', 'open-25h', 'timeless']);
  assert.deepEqual(ids({ tab: 'done' }), ['done-old']);
  assert.deepEqual(ids({ time: 'd' }), ['open-recent', 'closed']);
  assert.deepEqual(ids({ time: 'w' }), ['open-recent', 'open-25h', 'closed']);
  assert.deepEqual(ids({ time: '3m' }), ['open-recent', 'open-25h', 'done-old', 'closed']);
  // Exactly at the cut-off passes.
  assert.deepEqual(filterTasks([{ id: 'edge', createdAt: hoursAgo(24) }], { time: 'd', now }).map((t) => t.id), ['edge']);
  assert.deepEqual(ids({ query: '  contract ' }), ['open-25h']);
  assert.deepEqual(ids({ query: 'FAKTURA 06' }), ['open-recent']);
  assert.deepEqual(ids({ query: 'quarterly', tab: 'done', time: '6m' }), ['done-old']);
  assert.deepEqual(ids({ query: 'nothing like it' }), []);
  for (const [v, want] of [['open', 'open'], ['done', 'done'], ['closed', 'all'], ['', 'all'], [undefined, 'all']]) assert.equal(normalizeTab(v), want);
  for (const [v, want] of [['2w', '2w'], ['y', 'y'], ['5y', 'all'], [null, 'all']]) assert.equal(normalizeTimeFilter(v), want);
});

test('date keys: the local date, read back as local midnight; anything else reads as no date', () => {
  assert.equal(dateKey(new Date(2024, 2, 5, 23, 59)), '2024-03-05');
  assert.equal(dateKey(new Date(987, 11, 31)), '0987-12-31');
  const d = dateFromKey('2024-03-05');
  assert.deepEqual([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes()], [2024, 2, 5, 0, 0]);
  for (const key of ['', '2024-03', '2024-03-05-01', 'a-b-c', '2024-03-xx', null, 20240305]) assert.equal(dateFromKey(key), null, String(key));
});

test('the month grid: 42 days from the Sunday on or before the 1st', () => {
  const cases = [
    // September 2024 starts on a Sunday: the grid starts with that 1st.
    [new Date(2024, 8, 17), '2024-09-01', '2024-10-12'],
    // March 2024 starts on a Friday.
    [new Date(2024, 2, 1), '2024-02-25', '2024-04-06'],
    // February 2015 starts on a Sunday and fills exactly four weeks; six are drawn all the same.
    [new Date(2015, 1, 28), '2015-02-01', '2015-03-14'],
  ];
  for (const [month, first, last] of cases) {
    const days = calendarGridDays(month);
    assert.equal(days.length, 42);
    assert.equal(days[0].getDay(), 0);
    assert.equal(dateKey(days[0]), first);
    assert.equal(dateKey(days[41]), last);
  }
});

test('the month grid has 42 different days in a row also across a summer-time change', () => {
  for (const zone of ['Europe/Warsaw', 'America/New_York', 'Australia/Sydney', 'UTC']) {
    inZone(zone, () => {
      for (const month of [new Date(2024, 2, 1), new Date(2024, 9, 1), new Date(2024, 3, 1), new Date(2023, 9, 1)]) {
        const keys = calendarGridDays(month).map(dateKey);
        assert.equal(new Set(keys).size, 42, `${zone} ${keys.join(' ')}`);
        for (let i = 1; i < keys.length; i++) {
          const a = dateFromKey(keys[i - 1]);
          const b = dateFromKey(keys[i]);
          assert.equal(Math.round((b - a) / 86400000), 1, `${zone}: ${keys[i - 1]} -> ${keys[i]}`);
        }
      }
    });
  }
});

test('a calendar task carries its day at noon local time and stays on that day in any zone', () => {
  for (const zone of ['Pacific/Honolulu', 'America/New_York', 'UTC', 'Europe/Warsaw', 'Asia/Tokyo', 'Pacific/Kiritimati']) {
    inZone(zone, () => {
      const day = dateFromKey('2024-03-31');
      const task = makeCalendarTask('Zadzwoń do banku', '  notatka  ', day, 1711800000000);
      assert.deepEqual(Object.keys(task), ['id', 'title', 'note', 'done', 'closed', 'mailId', 'mailSubject', 'source', 'createdAt']);
      assert.equal(task.id, 'task-1711800000000');
      assert.equal(task.note, 'notatka');
      assert.equal(task.source, 'calendar');
      assert.match(task.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$/);
      const at = new Date(task.createdAt);
      assert.equal(at.getHours(), 12, zone);
      assert.deepEqual([...tasksByDay([task]).keys()], ['2024-03-31'], zone);
    });
  }
});

test('tasks by day: open and done counted, closed and timeless ones left out', () => {
  const at = (h) => new Date(2024, 5, 3, h).toISOString();
  const byDay = tasksByDay([
    { id: 'a', done: false, createdAt: at(9) },
    { id: 'b', done: true, createdAt: at(18) },
    { id: 'c', done: false, closed: true, createdAt: at(10) },
    { id: 'd', done: false },
    { id: 'e', done: false, createdAt: 'bad', updatedAt: new Date(2024, 5, 4, 8).toISOString() },
  ]);
  assert.deepEqual([...byDay.keys()].sort(), ['2024-06-03', '2024-06-04']);
  const day = byDay.get('2024-06-03');
  assert.deepEqual([day.open, day.done, day.tasks.map((t) => t.id)], [1, 1, ['a', 'b']]);
});

test('the AI answer: each form the reader accepts', () => {
  const mail = { id: 'm1', subject: 'Umowa najmu', preview: 'Proszę o podpis do piątku' };
  const cases = [
    ['a JSON object', '{"title":"Sign the lease","note":"Send it back by Friday"}', ['Sign the lease', 'Send it back by Friday']],
    ['task and description', '{"task":"  Sign the lease ","description":" by Friday "}', ['Sign the lease', 'by Friday']],
    ['an object inside prose', 'Sure! Here it is:\n```json\n{"title": "Podpisz umowę", "note": "Do piątku"}\n```\nAnything else?', ['Podpisz umowę', 'Do piątku']],
    ['braces that are no JSON', 'Sign {the} lease\nBy Friday {maybe}', ['Sign {the} lease', 'By Friday {maybe}']],
    ['two plain lines', '  Sign the lease  \n\n  Send it back by Friday \n', ['Sign the lease', 'Send it back by Friday']],
    ['more lines join with blanks', 'Title\nfirst\r\nsecond', ['Title', 'first second']],
    ['one line: the note falls back', 'Just the title', ['Just the title', 'Proszę o podpis do piątku']],
    ['empty fields fall back', '{"title":"  ","note":""}', ['Follow up: Umowa najmu', 'Proszę o podpis do piątku']],
    ['an empty title gives way to the task', '{"title":"","task":"From task"}', ['From task', 'Proszę o podpis do piątku']],
    ['a number is taken as text', '{"title":2024,"note":"x"}', ['2024', 'x']],
    ['an empty answer', '   ', ['Follow up: Umowa najmu', 'Proszę o podpis do piątku']],
    ['no text at all', null, ['Follow up: Umowa najmu', 'Proszę o podpis do piątku']],
    ['an object, not text', { title: 'x' }, ['Follow up: Umowa najmu', 'Proszę o podpis do piątku']],
  ];
  for (const [what, answer, [title, note]] of cases) assert.deepEqual(extractTaskFromAIResult(answer, mail), { title, note }, what);
  assert.deepEqual(extractTaskFromAIResult('', { id: 'm2' }), { title: 'New task from email', note: '' });
  const long = 'x'.repeat(500);
  assert.equal(extractTaskFromAIResult(`{"title":"${long}"}`, mail).title, long, 'lengths are not cut');
});

test('the prompt: fixed lines, then the mail with the first 5,000 characters of its body', () => {
  const mail = { from_email: 'jan@example.test', subject: 'Umowa', date: 'Tue, 05 Mar 2024 14:07:00 +0000' };
  const body = `${'a'.repeat(4999)}bc`;
  assert.equal(buildTaskPrompt(mail, body), [
    'Create one actionable task from this email.',
    'Return JSON only in this format:',
    '{"title":"...","note":"..."}',
    'Rules:',
    '- title max 80 characters',
    '- note max 300 characters',
    '- include concrete next step and deadline if present',
    '',
    'From: jan@example.test',
    'Subject: Umowa',
    'Date: Tue, 05 Mar 2024 14:07:00 +0000',
    `Content: ${'a'.repeat(4999)}b`,
  ].join('\n'));
  assert.match(buildTaskPrompt({}, ''), /\nFrom: \nSubject: \nDate: \nContent: $/);
});
