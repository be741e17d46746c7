// The task board: the tasks of the current user database in the web view's local storage, the board
// panel with its tabs, time filters and search, opening a task's mail, and a task made by the AI from
// the mail in the preview.
import { byId, clear, el, svgIcon } from '../core/dom.js';
import { errorText, hostApi, invoke } from '../core/bridge.js';
import { markTabs } from '../core/keyboard.js';
import { reported } from '../core/messages.js';
import { isMailMessage } from '../mail/mail_text.js';
import { mailOwnHtml } from '../mail/preview.js';
import { hideOtherSidePanels } from './side_panels.js';
import {
  buildTaskPrompt, extractTaskFromAIResult, filterTasks, makeMailTask, normalizeTab, normalizeTimeFilter,
  parseTaskList, sortTasksByCreated, taskboardStorageKey,
} from './task_logic.js';

export const actions = ['createTaskFromCurrentMailWithAI'];

const BIN_ICON = ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6M14 11v6'];

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

// One task as a list entry, for the board or for the calendar's day column (`calendar`: its own
// classes and data attributes, no mail subject, the open button disabled without a mail).
export function taskEntry(app, task, { calendar = false } = {}) {
  const t = (key, fallback) => app.translationManager.get(key, fallback);
  const id = String(task.id ?? '');
  const mailId = String(task.mailId ?? '');
  const done = task.done === true;
  const classes = ['taskboard-item'];
  if (done) classes.push('is-done');
  if (!calendar && task.closed === true) classes.push('is-closed');

  const remove = el('button', {
    class: 'taskboard-delete-btn',
    title: t('delete', 'Delete'),
    attrs: { type: 'button', 'aria-label': t('delete', 'Delete') },
    dataset: calendar ? { calendarDeleteTaskId: id } : { taskId: id },
    on: { click: () => app.deleteTaskboardTask(id) },
  }, [svgIcon(BIN_ICON, { size: 14 })]);

  const check = el('input', {
    class: calendar ? 'calendar-task-done-checkbox' : 'taskboard-done-checkbox',
    attrs: { type: 'checkbox' },
    dataset: calendar ? { calendarTaskId: id } : { taskId: id },
    on: { change: (e) => app.toggleTaskboardTaskDone(id, e.target.checked) },
  });
  check.checked = done;

  // On the board a task without a mail answers a press with the error of a mail not found; in the
  // day's column its button is disabled and says why.
  const open = el('button', {
    class: calendar ? 'calendar-task-open-mail-btn btn btn-small' : 'taskboard-open-mail-btn btn btn-small',
    text: t('taskOpenMail', 'Open mail'),
    title: calendar && !mailId ? t('taskWithoutMail', 'This task has no mail to open') : undefined,
    attrs: { type: 'button', disabled: calendar && !mailId },
    dataset: calendar ? { calendarMailId: mailId } : { mailId },
    on: { click: () => app.openTaskboardMail(mailId) },
  });

  const title = String(task.title ?? '') || 'Untitled task';
  return el('div', { class: classes.join(' '), dataset: { taskId: id } }, [
    remove,
    el('div', { class: 'taskboard-item-title', verbatim: true, text: title }),
    el('div', { class: 'taskboard-item-note', verbatim: true, text: String(task.note ?? '') }),
    el('div', { class: 'taskboard-item-meta' }, [
      el('label', { class: 'taskboard-done-label' }, [check, el('span', { text: t('taskDone', 'Done') })]),
      calendar ? null : el('span', { class: 'taskboard-item-subject', verbatim: true, text: String(task.mailSubject ?? '') }),
      open,
    ]),
  ]);
}

// Shows "Creating..." on the button while a task is made; gives back its content and state.
function markBusy(button, idleText) {
  if (!button) return () => {};
  const children = [...button.childNodes];
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.textContent = 'Creating...';
  return () => {
    if (children.length) button.replaceChildren(...children);
    else button.textContent = idleText;
    button.disabled = wasDisabled;
  };
}

export const methods = {
  getTaskboardStorageKey() {
    return taskboardStorageKey(this.currentUserId);
  },

  getTaskboardItems() {
    try {
      return parseTaskList(storage()?.getItem(this.getTaskboardStorageKey()) ?? null);
    } catch {
      return [];
    }
  },

  setTaskboardItems(items) {
    try {
      storage()?.setItem(this.getTaskboardStorageKey(), JSON.stringify(Array.isArray(items) ? items : []));
    } catch {
      // A full or refused storage keeps the previous list.
    }
  },

  // The list of a user database that is gone goes with it.
  forgetTaskboardForUser(userId) {
    if (userId === null || userId === undefined || userId === '') return;
    try {
      storage()?.removeItem(taskboardStorageKey(userId));
    } catch {
      // Nothing to remove.
    }
  },

  // After a change of the current user the open panels show that user's list.
  renderTaskViewsForUser() {
    this.renderTaskboard();
    this.renderCalendar();
  },

  showTaskboard() {
    hideOtherSidePanels(this, 'taskboard');
    byId('taskboard-panel')?.classList.remove('hidden');
    byId('taskboard-btn')?.classList.add('active');
    this.renderTaskboard();
  },

  hideTaskboard() {
    byId('taskboard-panel')?.classList.add('hidden');
    byId('taskboard-btn')?.classList.remove('active');
  },

  renderTaskboard() {
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const search = byId('taskboard-search');
    if (search && search.value !== this.taskboardSearchQuery) search.value = this.taskboardSearchQuery;

    const tabs = byId('taskboard-tabs');
    if (tabs) {
      const chosen = (tab) => tab.dataset.taskboardTab === this.taskboardActiveTab;
      markTabs(tabs, chosen);
      for (const tab of tabs.querySelectorAll('[data-taskboard-tab]')) tab.classList.toggle('is-active', chosen(tab));
    }
    for (const filter of document.querySelectorAll('#taskboard-time-filters [data-taskboard-time]')) {
      const on = filter.dataset.taskboardTime === this.taskboardTimeFilter;
      filter.classList.toggle('is-active', on);
      filter.setAttribute('aria-pressed', on ? 'true' : 'false');
    }

    const list = byId('taskboard-list');
    if (!list) return;
    const tasks = filterTasks(sortTasksByCreated(this.getTaskboardItems()), {
      tab: this.taskboardActiveTab,
      time: this.taskboardTimeFilter,
      query: this.taskboardSearchQuery,
    });
    if (!tasks.length) {
      const searching = String(this.taskboardSearchQuery ?? '').trim() !== '';
      clear(list).append(el('div', {
        class: 'taskboard-empty-inline',
        text: searching ? t('taskboardNoResults', 'No tasks match your search.') : t('taskboardEmpty', 'Taskboard is empty for now.'),
      }));
      return;
    }
    clear(list).append(...tasks.map((task) => taskEntry(this, task)));
  },

  setTaskboardActiveTab(tab) {
    this.taskboardActiveTab = normalizeTab(tab);
    this.renderTaskboard();
  },

  setTaskboardTimeFilter(filter) {
    const next = normalizeTimeFilter(filter);
    if (next === this.taskboardTimeFilter) return;
    this.taskboardTimeFilter = next;
    this.renderTaskboard();
  },

  setTaskboardSearchQuery(text) {
    const next = text === undefined || text === null ? '' : String(text);
    if (next === this.taskboardSearchQuery) return;
    this.taskboardSearchQuery = next;
    this.renderTaskboard();
  },

  toggleTaskboardTaskDone(id, flag) {
    const items = this.getTaskboardItems();
    const task = items.find((item) => String(item.id) === String(id));
    if (task) {
      task.done = Boolean(flag);
      task.updatedAt = new Date().toISOString();
      this.setTaskboardItems(items);
    }
    this.renderTaskboard();
    this.renderCalendar();
  },

  deleteTaskboardTask(id) {
    const items = this.getTaskboardItems();
    this.setTaskboardItems(items.filter((item) => String(item.id) !== String(id)));
    this.renderTaskboard();
    this.renderCalendar();
  },

  async openTaskboardMail(mailId) {
    const id = mailId === undefined || mailId === null ? '' : String(mailId);
    if (!id) {
      this.showNotification('error', 'Błąd', 'Nie znaleziono maila');
      return;
    }
    if ((this.mails || []).some((m) => m.id === id)) {
      await this.selectMail(id);
      return;
    }
    try {
      const record = await invoke('get_mail_by_id_from_db', { mailId: id });
      if (!record) {
        this.showNotification('error', 'Błąd', 'Nie znaleziono maila');
        return;
      }
      const mail = this.mailAgent.normalizeMail(record);
      this.currentMail = mail;
      this.currentMailThread = [];
      this.flagMailIfSensitive?.(mail);
      this.renderMailPreview();
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Failed to open email: ', reported(errorText(e))]);
    }
  },

  extractTaskFromAIResult(text, mail) {
    return extractTaskFromAIResult(text, mail);
  },

  // The mail with its content: mail lists hold records without it, so it is read once here when the
  // preview has not brought it yet. A failure keeps what the page holds.
  async mailWithContentForTask(mail) {
    if (mail.content || !hostApi()) return mail;
    try {
      const record = await invoke('get_mail_by_id_from_db', { mailId: mail.id });
      if (!record) return mail;
      const full = this.mailAgent.normalizeMail(record);
      return { ...full, ai_sensitive: full.ai_sensitive || mail.ai_sensitive };
    } catch (e) {
      console.warn('Nie udało się pobrać treści maila dla zadania:', e);
      return mail;
    }
  },

  // Credentials never reach the AI: the mail is checked as held, again with its whole content, and
  // again as the readable text that is sent.
  warnIfTaskMailBlocked(mail) {
    if (!this.isAIAccessBlockedForMail(mail)) return false;
    this.flagMailIfSensitive?.(mail);
    this.showNotification('warning', 'AI zablokowane', this.getAIBlockedMailMessage(mail));
    return true;
  },

  async createTaskFromCurrentMailWithAI() {
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const current = this.currentMail;
    if (!current || !current.id) {
      this.showNotification('error', 'Błąd', 'Select an email first');
      return;
    }
    if (this.warnIfTaskMailBlocked(current)) return;

    const restore = markBusy(byId('task-ai-btn'), t('taskAi', 'Task AI'));
    try {
      const mail = await this.mailWithContentForTask(current);
      if (this.warnIfTaskMailBlocked(mail)) return;
      let body = mail.content || mail.preview || '';
      // A message gives its readable part; plain text (a sent mail's local copy) goes as it is.
      if (isMailMessage(body)) {
        try {
          body = await mailOwnHtml(body);
        } catch (e) {
          console.warn('Nie udało się odczytać treści MIME dla zadania:', e);
        }
        if (this.warnIfTaskMailBlocked({ ...mail, content: body })) return;
      }

      const manager = this.aiModelsManager;
      if (!manager || typeof manager.generateContent !== 'function') {
        this.showNotification('error', 'Błąd', 'AIModelsManager nie jest dostępny');
        return;
      }
      let answer;
      try {
        answer = await manager.generateContent(buildTaskPrompt(mail, body), {});
      } catch (e) {
        this.showNotification('error', 'Błąd', reported(errorText(e)));
        return;
      }

      const { title, note } = this.extractTaskFromAIResult(answer, mail);
      const items = this.getTaskboardItems();
      items.unshift(makeMailTask({ title, note }, mail));
      this.setTaskboardItems(items);
      this.renderTaskboard();
      this.renderCalendar();
      this.showNotification('success', t('taskCreated', 'Task created'), t('taskCreatedSuccess', 'Task has been added to the taskboard.'));
    } finally {
      restore();
    }
  },
};
