// The calendar panel: a six-week month grid in local time with each day's open and done tasks, and the
// column of the chosen day with its tasks and a form that adds one.
import { byId, clear, el } from '../core/dom.js';
import { bindControl } from '../core/controls.js';
import { hideOtherSidePanels, isPanelVisible } from './side_panels.js';
import { taskEntry } from './taskboard.js';
import {
  calendarGridDays, calendarLocale, dateFromKey, dateKey, makeCalendarTask, sortByTimestampDesc, tasksByDay,
} from './task_logic.js';

function validDate(value) {
  return value instanceof Date && !Number.isNaN(value.getTime()) ? value : null;
}

export const methods = {
  setupCalendarEventListeners() {
    if (this.calendarEventListenersReady) return;
    this.calendarEventListenersReady = true;
    const on = bindControl;
    on('calendar-btn', 'click', () => this.showCalendarPanel());
    on('close-calendar', 'click', () => this.hideCalendarPanel());
    on('calendar-prev-month', 'click', () => this.shiftCalendarMonth(-1));
    on('calendar-next-month', 'click', () => this.shiftCalendarMonth(1));
    on('calendar-grid', 'click', (e) => {
      const day = e.target instanceof Element ? e.target.closest('[data-calendar-date]') : null;
      if (day) this.setCalendarSelectedDate(day.dataset.calendarDate || '');
    });
    on('calendar-task-column-close', 'click', () => this.setCalendarTaskColumnCollapsed(true));
    on('calendar-task-column-open', 'click', () => this.setCalendarTaskColumnCollapsed(false));
    on('calendar-add-task-form', 'submit', (e) => {
      e.preventDefault();
      const title = byId('calendar-task-title');
      const note = byId('calendar-task-note');
      this.addCalendarTask(title?.value ?? '', note?.value ?? '');
      if (title) title.value = '';
      if (note) note.value = '';
    });
  },

  showCalendarPanel() {
    hideOtherSidePanels(this, 'calendar');
    byId('calendar-panel')?.classList.remove('hidden');
    byId('calendar-btn')?.classList.add('active');
    this.applyCalendarTaskColumnState();
    this.renderCalendar();
  },

  hideCalendarPanel() {
    byId('calendar-panel')?.classList.add('hidden');
    byId('calendar-btn')?.classList.remove('active');
  },

  applyCalendarTaskColumnState() {
    const collapsed = this.calendarTaskColumnCollapsed === true;
    byId('calendar-task-column')?.classList.toggle('hidden', collapsed);
    byId('calendar-task-column-open')?.classList.toggle('hidden', !collapsed);
  },

  setCalendarTaskColumnCollapsed(flag) {
    this.calendarTaskColumnCollapsed = Boolean(flag);
    this.applyCalendarTaskColumnState();
  },

  shiftCalendarMonth(delta) {
    const shown = validDate(this.calendarVisibleMonth) || new Date();
    this.calendarVisibleMonth = new Date(shown.getFullYear(), shown.getMonth() + (Number(delta) < 0 ? -1 : 1), 1);
    this.renderCalendar();
  },

  setCalendarSelectedDate(key) {
    const text = key === undefined || key === null ? '' : String(key);
    if (text) this.calendarSelectedDateKey = text;
    this.renderCalendar();
  },

  addCalendarTask(title, note) {
    const text = String(title ?? '').trim();
    if (!text) return;
    const day = dateFromKey(this.calendarSelectedDateKey) || new Date();
    const items = this.getTaskboardItems();
    items.unshift(makeCalendarTask(text, note, day));
    this.setTaskboardItems(items);
    this.renderTaskboard();
    this.renderCalendar();
  },

  renderCalendar() {
    if (!isPanelVisible('calendar-panel')) return;
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    this.applyCalendarTaskColumnState();
    const locale = calendarLocale(this.translationManager.getCurrentLanguage());
    const now = new Date();
    if (!validDate(this.calendarVisibleMonth)) this.calendarVisibleMonth = now;
    if (!this.calendarSelectedDateKey) this.calendarSelectedDateKey = dateKey(now);
    const shown = this.calendarVisibleMonth;
    const month = shown.getMonth();

    const label = byId('calendar-month-label');
    if (label) label.textContent = new Date(shown.getFullYear(), month, 1).toLocaleDateString(locale, { month: 'long', year: 'numeric' });

    const byDay = tasksByDay(this.getTaskboardItems());
    const todayKey = dateKey(now);
    const grid = byId('calendar-grid');
    if (grid) {
      // 1 January 2023 was a Sunday: the week's names from there, in the calendar's language.
      const weekdays = Array.from({ length: 7 }, (_, i) => el('div', {
        class: 'calendar-weekday',
        text: new Date(2023, 0, 1 + i).toLocaleDateString(locale, { weekday: 'short' }),
      }));
      const days = calendarGridDays(shown).map((date) => {
        const key = dateKey(date);
        const tasks = byDay.get(key) || { open: 0, done: 0 };
        const classes = ['calendar-day'];
        if (date.getMonth() !== month) classes.push('is-outside');
        if (key === todayKey) classes.push('is-today');
        if (key === this.calendarSelectedDateKey) classes.push('is-selected');
        if (tasks.open + tasks.done > 0) classes.push('has-tasks');
        if (tasks.open > 0) classes.push('has-open-tasks');
        if (tasks.done > 0) classes.push('has-done-tasks');
        const open = t('taskboardTabOpen', 'Open');
        const done = t('taskboardTabDone', 'Done');
        const badges = tasks.open + tasks.done > 0
          ? el('span', { class: 'calendar-day-badges', attrs: { 'aria-hidden': 'true' } }, [
            tasks.open > 0 ? el('span', { class: 'calendar-day-badge is-open', title: open, text: String(tasks.open) }) : null,
            tasks.done > 0 ? el('span', { class: 'calendar-day-badge is-done', title: done, text: String(tasks.done) }) : null,
          ])
          : null;
        // The day is named by its text, in the page's language: its date (which holds the number shown)
        // and its tasks, which the badges show.
        const name = `${date.toLocaleDateString(locale, { day: 'numeric', month: 'long', year: 'numeric' })}, ${open}: ${tasks.open}, ${done}: ${tasks.done}`;
        return el('button', {
          class: classes.join(' '),
          dataset: { calendarDate: key },
          attrs: { type: 'button' },
        }, [
          el('span', { class: 'calendar-day-number', attrs: { 'aria-hidden': 'true' }, text: String(date.getDate()) }),
          el('span', { class: 'calendar-day-name visually-hidden', text: name }),
          badges,
        ]);
      });
      clear(grid).append(...weekdays, ...days);
    }

    const selected = dateFromKey(this.calendarSelectedDateKey) || now;
    const dayLabel = byId('calendar-selected-date-label');
    if (dayLabel) {
      dayLabel.textContent = selected.toLocaleDateString(locale, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
    }
    const list = byId('calendar-task-list');
    if (!list) return;
    const dayTasks = sortByTimestampDesc(byDay.get(dateKey(selected))?.tasks || []);
    if (!dayTasks.length) {
      clear(list).append(el('div', { class: 'taskboard-empty-inline', text: t('calendarEmptyDay', 'No tasks for this day.') }));
      return;
    }
    clear(list).append(...dayTasks.map((task) => taskEntry(this, task, { calendar: true })));
  },
};
