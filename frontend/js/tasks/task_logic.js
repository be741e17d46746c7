// The task board's and the calendar's pure rules: the stored list, time stamps, filters, date keys in
// local time, the 42-day month grid, and the reading of an AI answer. No DOM, no bridge here.

export const TASKBOARD_KEY_PREFIX = 'velmora_taskboard_';
export const TASKBOARD_TABS = ['all', 'open', 'done'];
export const TASKBOARD_TIME_FILTERS = ['all', 'd', 'w', '2w', '1m', '3m', '6m', 'y'];
export const CALENDAR_DAYS = 42;

const DAY_MS = 24 * 60 * 60 * 1000;
const TIME_FILTER_DAYS = { d: 1, w: 7, '2w': 14, '1m': 30, '3m': 90, '6m': 180, y: 365 };

// One list per user database; tasks made while no database is current go to "default".
export function taskboardStorageKey(userId) {
  const id = userId === null || userId === undefined || userId === '' ? 'default' : String(userId);
  return `${TASKBOARD_KEY_PREFIX}${id}`;
}

// The stored text as a task list: nothing, text that does not parse, or anything but an array is empty.
export function parseTaskList(text) {
  if (typeof text !== 'string' || text === '') return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value.filter((t) => t && typeof t === 'object') : [];
  } catch {
    return [];
  }
}

// A time after 1970 in milliseconds, or 0.
function validTime(value) {
  if (typeof value !== 'string' || !value) return 0;
  const ms = Date.parse(value);
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

// The time a task counts by: its creation, else its last change, else none (0).
export function taskTimestamp(task) {
  if (!task) return 0;
  return validTime(task.createdAt) || validTime(task.updatedAt);
}

// Newest creation first; a task without a creation time sorts as the oldest. Equal times keep their order.
export function sortTasksByCreated(tasks) {
  return tasks
    .map((task, i) => ({ task, i, t: validTime(task.createdAt) }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .map((e) => e.task);
}

export function normalizeTab(tab) {
  return TASKBOARD_TABS.includes(tab) ? tab : 'all';
}

export function normalizeTimeFilter(filter) {
  return TASKBOARD_TIME_FILTERS.includes(filter) ? filter : 'all';
}

const asText = (v) => (v === undefined || v === null ? '' : String(v));

// The board's filters in turn: tab, time (days of 24 hours back from `now`), then the search text.
export function filterTasks(tasks, { tab = 'all', time = 'all', query = '', now = Date.now() } = {}) {
  let out = tasks;
  if (tab === 'done') out = out.filter((t) => t.done === true && t.closed !== true);
  else if (tab === 'open') out = out.filter((t) => t.done !== true && t.closed !== true);
  const days = TIME_FILTER_DAYS[time];
  if (days) {
    const cutoff = now - days * DAY_MS;
    out = out.filter((t) => {
      const ts = taskTimestamp(t);
      return ts > 0 && ts >= cutoff;
    });
  }
  const q = asText(query).trim().toLowerCase();
  if (q) out = out.filter((t) => [asText(t.title), asText(t.note), asText(t.mailSubject)].join(' ').toLowerCase().includes(q));
  return out;
}

const pad = (n, width) => String(n).padStart(width, '0');

// The local calendar date as "YYYY-MM-DD".
export function dateKey(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

// Local midnight of a key's date, or null when the key does not read.
export function dateFromKey(key) {
  if (typeof key !== 'string') return null;
  const parts = key.split('-');
  if (parts.length !== 3) return null;
  const [y, m, d] = parts.map(Number);
  if (![y, m, d].every(Number.isFinite)) return null;
  const date = new Date(y, m - 1, d);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The six weeks shown for a month: from the Sunday on or before its 1st, 42 days in a row. Days are
// counted on the calendar, not in 24-hour steps, so a change of summer time never repeats or skips one.
export function calendarGridDays(monthDate) {
  const first = new Date(monthDate.getFullYear(), monthDate.getMonth(), 1);
  const start = 1 - first.getDay();
  const days = [];
  for (let i = 0; i < CALENDAR_DAYS; i++) days.push(new Date(first.getFullYear(), first.getMonth(), start + i));
  return days;
}

// Open (not done) and done tasks by the local date of their time stamp; closed and timeless ones are left out.
export function tasksByDay(tasks) {
  const byDay = new Map();
  for (const task of tasks) {
    if (task.closed === true) continue;
    const ts = taskTimestamp(task);
    if (!ts) continue;
    const key = dateKey(new Date(ts));
    let day = byDay.get(key);
    if (!day) {
      day = { open: 0, done: 0, tasks: [] };
      byDay.set(key, day);
    }
    if (task.done === true) day.done += 1;
    else day.open += 1;
    day.tasks.push(task);
  }
  return byDay;
}

// A day's tasks, newest time stamp first.
export function sortByTimestampDesc(tasks) {
  return tasks
    .map((task, i) => ({ task, i, t: taskTimestamp(task) }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .map((e) => e.task);
}

export function calendarLocale(language) {
  return language === 'pl' ? 'pl-PL' : 'en-US';
}

export function newTaskId(now = Date.now()) {
  return `task-${now}`;
}

// A task added in the calendar: the chosen day at noon local time, so it stays on that day in any zone.
export function makeCalendarTask(title, note, day, now = Date.now()) {
  const noon = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 12, 0, 0, 0);
  return {
    id: newTaskId(now),
    title,
    note: asText(note).trim(),
    done: false,
    closed: false,
    mailId: '',
    mailSubject: '',
    source: 'calendar',
    createdAt: noon.toISOString(),
  };
}

export function makeMailTask({ title, note }, mail, now = Date.now()) {
  return {
    id: newTaskId(now),
    title,
    note,
    done: false,
    closed: false,
    mailId: asText(mail.id),
    mailSubject: asText(mail.subject),
    createdAt: new Date(now).toISOString(),
  };
}

export const TASK_PROMPT_CONTENT_LIMIT = 5000;

export function buildTaskPrompt(mail, body) {
  return [
    'Create one actionable task from this email.',
    'Return JSON only in this format:',
    '{"title":"...","note":"..."}',
    'Rules:',
    '- title max 80 characters',
    '- note max 300 characters',
    '- include concrete next step and deadline if present',
    '',
    `From: ${asText(mail.from_email)}`,
    `Subject: ${asText(mail.subject)}`,
    `Date: ${asText(mail.date)}`,
    `Content: ${asText(body).slice(0, TASK_PROMPT_CONTENT_LIMIT)}`,
  ].join('\n');
}

const trimmedText = (v) => (typeof v === 'string' ? v.trim() : v === undefined || v === null ? '' : String(v).trim());

// A title and a note from the model's answer: a JSON object anywhere in it (title or task, note or
// description), else its lines (the first is the title, the rest the note), else the fallbacks.
export function extractTaskFromAIResult(text, mail) {
  const subject = asText(mail?.subject);
  const fallbackTitle = subject ? `Follow up: ${subject}` : 'New task from email';
  const fallbackNote = asText(mail?.preview);
  if (typeof text !== 'string') return { title: fallbackTitle, note: fallbackNote };
  const answer = text.trim();
  const open = answer.indexOf('{');
  const close = answer.lastIndexOf('}');
  if (open >= 0 && close > open) {
    try {
      const value = JSON.parse(answer.slice(open, close + 1));
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        const pick = (...keys) => {
          const found = keys.map((k) => value[k]).find(Boolean);
          return found === undefined ? '' : trimmedText(found);
        };
        return { title: pick('title', 'task') || fallbackTitle, note: pick('note', 'description') || fallbackNote };
      }
    } catch {
      // Not JSON after all: read the lines.
    }
  }
  const lines = answer.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  return {
    title: lines[0] || fallbackTitle,
    note: lines.length > 1 ? lines.slice(1).join(' ') : fallbackNote,
  };
}
