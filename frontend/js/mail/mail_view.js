// The mailbox tree with its counters, the mail list of the open mailbox, and opening a mail.
// List rows carry no content: the content of a mail is fetched when it is opened.
import { byId, clear, el } from '../core/dom.js';
import { errorText, hostApi, invoke, waitForHostAPI } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import { buildMailboxTree, findTreeNode, getMailboxPriority, nodePath, pageMailboxes, recountMailboxes, sortMailboxTree, sortMailboxes } from './mailbox_tree.js';
import { folderIndex } from './folders.js';
import { listWindow, mailAt, nextRead, placeAfterScroll, placeAt, positionOf, scrollSpace, takeRows, visibleRows, windowEnd } from './mail_list.js';
import { formatMailDate, mailShownTime, normalizeFlag } from '../data/mail_records.js';
import { shownField } from './mail_text.js';

export const actions = ['selectMailbox', 'toggleMailboxTreeNode', 'selectMail'];

// Rows drawn while the list's size is not known yet (a hidden list), rows drawn beyond the visible part
// on either side, and the height of a row until the first drawn one tells it.
const FIRST_ROWS = 30;
const SPARE_ROWS = 8;
const DEFAULT_ROW_PITCH = 88;
// The rows read ahead of the view on either side, the most one read takes, and how far from the view
// rows are kept (a window of some 850 rows, whatever the mailbox holds).
const MARGIN_ROWS = 60;
const PART_ROWS = 200;
const KEEP_ROWS = 400;

// The name assistive technology gives the list of rows.
const MAIL_LIST_LABEL = 'Lista wiadomości';

const DATE_FORMAT = new Intl.DateTimeFormat('pl-PL', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });

// What the user is told when the list stops short: the rows shown are only the mailbox's newest, and
// why the rest did not come (the store's words, when it gave any).
function partialListMessage(error) {
  const lead = 'Lista pokazuje tylko najnowsze maile tej skrzynki: dalszej części nie udało się wczytać';
  return error ? [`${lead}: `, reported(error)] : `${lead}.`;
}

// The row's date the Polish way whatever the page's language, e.g. 05.03.2024, 14:07.
function formatListDate(mail) {
  return formatMailDate(mail, (d) => DATE_FORMAT.format(d));
}

const PERSON = ['M12 14c-6 0-8 3-8 3v5h16v-5s-2-3-8-3z'];

const BADGE_TITLES = { human: 'Wiadomość od człowieka', automated: 'Wiadomość zautomatyzowana' };

// `title` is the tooltip as shown (BADGE_TITLES in the page's language).
function senderBadge(type, title) {
  const svgNs = 'http://www.w3.org/2000/svg';
  if (type !== 'human' && type !== 'automated') return null;
  const svg = document.createElementNS(svgNs, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'sender-badge-icon');
  if (type === 'human') {
    const c = document.createElementNS(svgNs, 'circle');
    c.setAttribute('cx', '12'); c.setAttribute('cy', '8'); c.setAttribute('r', '4');
    const p = document.createElementNS(svgNs, 'path');
    p.setAttribute('d', PERSON[0]);
    svg.append(c, p);
  } else {
    for (const [x, y] of [[3, 3], [13, 3], [3, 13], [13, 13]]) {
      const r = document.createElementNS(svgNs, 'rect');
      r.setAttribute('x', String(x)); r.setAttribute('y', String(y));
      r.setAttribute('width', '8'); r.setAttribute('height', '8'); r.setAttribute('rx', '1');
      svg.append(r);
    }
  }
  // Its tooltip is given in the page's language already: marked as data, the English rewriting of
  // the page passes over it (it is the costly part of drawing a row).
  return el('span', { class: `sender-badge sender-badge-${type}`, title, verbatim: true }, [svg]);
}

// The sender types whose rows carry a badge; '' for the rest.
const senderKind = (type) => (type === 'human' || type === 'automated' ? type : '');

// A list row without its mail's data, for each kind of sender badge; rows are copies of it.
function mailRowTemplate(badge) {
  return el('div', { class: 'mail-item', dataset: { action: 'selectMail' }, attrs: { role: 'option', 'aria-selected': 'false' } }, [
    el('div', { class: 'mail-item-top' }, [
      el('div', { class: 'mail-subject' }, [badge, el('span', { class: 'mail-subject-text', verbatim: true })]),
      el('span', { class: 'mail-date', verbatim: true }),
    ]),
    el('div', { class: 'mail-from', verbatim: true }),
    el('div', { class: 'mail-preview-text', verbatim: true }),
  ]);
}

export const methods = {
  isMailUnread(mail) {
    return normalizeFlag(mail?.unread);
  },

  // A mail's date as `format` writes it (formatMailDate). A record read on its own (the whole mail, a
  // thread item) carries no sort key: a Date header that does not parse takes the store's time from
  // the mail's row in the list.
  formatShownMailDate(mail, format, none = '') {
    if (!Number.isFinite(mailShownTime(mail)) && mail?.id !== undefined && mail.sort_key === undefined) {
      const listed = (this.mails || []).find((m) => m.id === mail.id);
      if (listed?.sort_key !== undefined) return formatMailDate({ ...mail, sort_key: listed.sort_key }, format, none);
    }
    return formatMailDate(mail, format, none);
  },

  getMailboxPriority(name) {
    return getMailboxPriority(name);
  },

  sortMailboxes(list) {
    return sortMailboxes(list);
  },

  buildMailboxTree() {
    return buildMailboxTree(this.mailboxes, this.mailboxExpandedStates);
  },

  sortMailboxTree(level) {
    return sortMailboxTree(level);
  },

  resolveCurrentMailboxType() {
    const box = this.mailboxes.find((m) => m.id === this.currentMailbox);
    if (!box) return null;
    return box.type || box.mailbox_type || box.mailboxType || box.name || null;
  },

  // With `startup` set the folder lists are taken from the store as they are, without any server.
  async loadMailboxes(startup = false) {
    // The first load after start-up takes the counters that start-up is already asking the store for.
    const startupLoad = startup ? this.startupMailCounts : null;
    this.startupMailCounts = null;
    try {
      this.mailboxes = [];
      clear(byId('mailbox-list'));
      const accounts = this.configManager.getAccounts();
      if (!accounts.length) {
        this.renderMailboxes();
        return;
      }
      const refresh = { tried: 0, failed: [] };
      if (!this.listedFolderNames) this.listedFolderNames = new Map();
      if (!startup) {
        await waitForHostAPI();
        for (const account of accounts) {
          // Any enabled account with an IMAP server takes part; its host name need not say "imap".
          if (!account.enabled || !String(account.server || '').trim()) continue;
          refresh.tried += 1;
          try {
            const names = await invoke('sync_mailboxes_from_imap_for_account', { accountId: account.id });
            if (Array.isArray(names)) this.listedFolderNames.set(account.id, names.map(String));
          } catch (e) {
            console.warn('Nie udało się odświeżyć listy folderów konta:', e);
            refresh.failed.push(errorText(e));
          }
        }
      }
      await this.configManager.loadConfig();
      if (startupLoad) await startupLoad;
      else await this.mailAgent.loadMailCounts();
      this.mailboxes = pageMailboxes(this.configManager.getConfig(), this.mailAgent.mailCounts, this.listedFolderNames);
      this.renderMailboxes();
      if (refresh.tried > 0 && refresh.failed.length === refresh.tried) {
        // The stored folders are shown, but no server answered: that is no success.
        this.showNotification('error', 'Błąd połączenia', ['Nie udało się połączyć ze skrzynką pocztową: ', reported(refresh.failed[0])]);
      } else if (this.mailboxes.length) {
        this.showNotification('success', 'Połączenie z pocztą', `Pomyślnie załadowano ${this.mailboxes.length} skrzynek pocztowych`);
      } else {
        this.showNotification('error', 'Błąd połączenia', 'Nie udało się załadować skrzynek pocztowych');
      }
    } catch (e) {
      this.showNotification('error', 'Błąd połączenia', ['Nie udało się połączyć ze skrzynką pocztową: ', reported(errorText(e))]);
    }
  },

  // After a mail was marked read: the store counts again (no mail crosses the bridge for it) and the
  // tree is drawn with the new counters.
  async redrawMailboxCounters() {
    await this.mailAgent.loadMailCounts();
    recountMailboxes(this.mailboxes, this.configManager.getConfig(), this.mailAgent.mailCounts);
    this.renderMailboxes();
    if (this.mailboxes.length) {
      this.showNotification('success', 'Połączenie z pocztą', `Pomyślnie załadowano ${this.mailboxes.length} skrzynek pocztowych`);
    }
  },

  renderMailboxes() {
    const list = byId('mailbox-list');
    if (!list) return;
    clear(list);
    if (!this.mailboxes.length) {
      list.append(el('div', { class: 'mailbox-empty', text: 'Brak skrzynek' }));
      this.renderSidebarDatabases?.();
      return;
    }
    this.mailboxTree = this.buildMailboxTree();
    const fragment = document.createDocumentFragment();
    for (const node of this.mailboxTree.values()) this.renderMailboxTreeNode(node, 0, fragment);
    list.append(fragment);
    // The tree with its counters is on screen (the start-up benchmark reads this mark).
    performance.mark('velmora:mailbox-tree');
    this.renderSidebarDatabases?.();
  },

  renderMailboxTreeNode(node, depth, parent) {
    const hasChildren = node.children.size > 0;
    const path = nodePath(node);
    const toggle = hasChildren
      ? el('span', {
        class: `mailbox-tree-toggle ${node.isExpanded ? 'expanded' : 'collapsed'}`,
        dataset: { action: 'toggleMailboxTreeNode', arg: path },
        text: node.isExpanded ? '▼' : '▶',
      })
      : el('span', { class: 'mailbox-tree-spacer' });
    const indent = { style: `padding-left: ${depth * 20 + 10}px` };
    if (node.mailbox) {
      const m = node.mailbox;
      const unread = Number.isFinite(m.unreadCount) ? m.unreadCount : 0;
      const total = Number.isFinite(m.totalCount) ? m.totalCount : 0;
      parent.append(el('div', {
        // The open mailbox stays marked when the tree is drawn again (after a mail was read, say).
        class: `mailbox-item mailbox-tree-item${m.id === this.currentMailbox ? ' active' : ''}`,
        dataset: { mailboxId: m.id, action: 'selectMailbox', arg: m.id },
        attrs: { ...indent, role: 'button', tabindex: '0' },
      }, [
        toggle,
        el('span', { class: 'mailbox-name', verbatim: true, text: node.name }),
        el('span', { class: `mailbox-count${unread === 0 ? ' zero' : ''}`, text: `${unread}/${total}` }),
      ]));
    } else {
      parent.append(el('div', { class: 'mailbox-tree-folder', attrs: indent }, [
        toggle,
        el('span', { class: 'mailbox-folder-name', verbatim: true, text: node.name }),
      ]));
    }
    if (hasChildren && node.isExpanded) {
      for (const child of node.children.values()) this.renderMailboxTreeNode(child, depth + 1, parent);
    }
  },

  toggleMailboxTreeNode(path) {
    const node = this.mailboxTree ? findTreeNode(this.mailboxTree, path) : null;
    if (!node) return;
    this.mailboxExpandedStates.set(path, !node.isExpanded);
    this.renderMailboxes();
  },

  async selectMailbox(mailboxId) {
    for (const item of document.querySelectorAll('.mailbox-item')) {
      item.classList.toggle('active', item.dataset.mailboxId === mailboxId);
    }
    this.currentMailbox = mailboxId;
    await this.loadMails();
  },

  // The mails of the open mailbox. The page holds only the rows near what the list shows (a window of a
  // few hundred): they are read from the store around the view as it scrolls, each read continuing from
  // the sort key of the row next to it, or a jump past an offset; the store narrows the list to the
  // folder, the search box and the sender type. The list's height comes from the store's count of it,
  // and what the reads find sets that count right (counters that are wrong, or mail stored since, still
  // leave every mail reachable by scrolling). Resolves once the first rows are drawn and the list counted.
  async loadMails() {
    try {
      const box = this.mailboxes.find((m) => m.id === this.currentMailbox);
      const mailbox = this.configManager.getMailboxes().find((m) => m.id === this.currentMailbox);
      const account = mailbox ? this.configManager.getAccount(mailbox.accountId) : null;
      const was = this.mailListQuery;
      const query = {
        mailboxId: this.currentMailbox,
        mailboxType: mailbox?.type,
        accountEmail: account?.email,
        filter: this.mailFilter || '',
        senderType: this.currentSenderTypeFilter || '',
      };
      const narrowed = Boolean(query.filter || query.senderType);
      // The same list read again keeps its place; another one starts at its top.
      const same = was && ['mailboxId', 'mailboxType', 'accountEmail', 'filter', 'senderType'].every((k) => was[k] === query[k]);
      query.keepPlace = Boolean(same && this.mailListPlace);
      if (!same) this.mailListCursorAtEnd = false;
      // Until the store counts it: the counters' number for the whole folder, nothing for a narrowed list.
      query.window = listWindow(!narrowed && box && Number.isFinite(box.totalCount) ? box.totalCount : 0);
      query.drawn = false;
      query.ready = new Promise((resolve) => { query.settle = resolve; });
      this.mailListQuery = query;
      if (!mailbox || !account) {
        query.window = { ...listWindow(0), ended: true };
        this.takeMailListWindow(query);
        return;
      }
      this.countMailList(query);
      this.pumpMailList();
      await query.ready;
    } catch (e) {
      console.error('Błąd ładowania maili:', e);
    }
  },

  // The list's count as the store gives it now, one count at a time: a narrowed list is counted by
  // walking it, and a count asked for a list no longer shown is not waited for by the next; the list
  // shown when a count ends is counted then.
  countMailList(query) {
    query.countWanted = true;
    if (this.mailListCounting) return;
    this.mailListCounting = true;
    query.countWanted = false;
    this.mailAgent.countMailList(query).then((counted) => {
      this.mailListCounting = false;
      if (query === this.mailListQuery) this.takeMailListCount(query, counted);
      if (this.mailListQuery?.countWanted) this.countMailList(this.mailListQuery);
    });
  },

  // A count the reads outgrew stays theirs.
  takeMailListCount(query, counted) {
    query.counted = true;
    if (counted !== null) {
      const win = query.window;
      const known = win.run.mails.length ? windowEnd(win) : 0;
      query.window = { ...win, count: Math.max(counted, known), ended: win.ended && counted <= known };
      if (query.drawn) this.takeMailListWindow(query);
    }
    if (query.drawn) query.settle();
  },

  // Reads what the view misses, one read at a time; the latest list and view decide each next read.
  pumpMailList() {
    const query = this.mailListQuery;
    if (!query || this.mailListReading || query.failed) return;
    const { first, end } = this.mailRowsWanted(query);
    const read = nextRead(query.window, first, end, { margin: MARGIN_ROWS, part: PART_ROWS });
    if (!read) return;
    this.mailListReading = true;
    this.mailAgent.readMailList(query, read).then((rows) => {
      this.mailListReading = false;
      if (query === this.mailListQuery) {
        this.followMailListScroll();
        const had = query.window;
        const wanted = this.mailRowsWanted(query);
        query.window = takeRows(had, read, rows, { ...wanted, keep: KEEP_ROWS });
        // A count the reads had to set right is asked for again once.
        const reset = query.window.count !== had.count && (had.count > 0 || query.counted) && !query.recounted;
        if (reset && query.counted) {
          query.recounted = true;
          this.countMailList(query);
        }
        this.takeMailListWindow(query);
      }
      this.pumpMailList();
    }, (e) => {
      this.mailListReading = false;
      if (query === this.mailListQuery) {
        query.failed = true;
        console.warn('Nie udało się wczytać listy maili:', e);
        // Rows drawn are only part of the list, and the user is told so (the list would otherwise look
        // whole); a list that never showed a row stays empty, as a failed list always did.
        if (query.drawn && windowEnd(query.window) > 0) this.showNotification('error', 'Lista maili niepełna', partialListMessage(errorText(e)));
        else {
          query.window = { ...listWindow(0), ended: true };
          this.takeMailListWindow(query);
        }
        query.settle();
      }
      this.pumpMailList();
    });
  },

  // The list's rows as `query` now holds them, drawn: the first time whole, later into the drawn list.
  takeMailListWindow(query) {
    this.followMailListScroll();
    const win = query.window;
    this.mails = win.run.mails;
    this.mailListRows = this.mails;
    this.mailListWindow = win;
    // The active row follows its mail; a row that was still coming takes the mail now there.
    if (this.mailListCursor != null) {
      const at = positionOf(win, this.mailListCursor);
      if (at >= 0) this.mailListCursorAt = at;
    } else if (Number.isInteger(this.mailListCursorAt)) {
      this.mailListCursor = mailAt(win, this.mailListCursorAt)?.id ?? null;
    }
    // After End the active row stays the last one as the reads find the list longer (or shorter).
    if (this.mailListCursorAtEnd && query.drawn && win.count > 0 && this.mailListCursorIndex() !== win.count - 1) {
      this.moveMailListCursor(win.count - 1);
      return;
    }
    if (!query.drawn) {
      query.drawn = true;
      this.renderMails();
      if (query.counted || win.ended) query.settle();
      return;
    }
    this.layoutMailRows();
  },

  // "human" and "automated" switch on, or back off to all mail; "" is all mail.
  setSenderTypeFilter(type) {
    this.currentSenderTypeFilter = type && this.currentSenderTypeFilter !== type ? type : '';
    const active = { human: 'filter-human-btn', automated: 'filter-automated-btn', '': 'filter-all-btn' }[this.currentSenderTypeFilter];
    for (const id of ['filter-human-btn', 'filter-automated-btn', 'filter-all-btn']) byId(id)?.classList.toggle('active', id === active);
    this.loadMails();
  },

  // The store narrows the list by the box's text; the rows drawn stay until the narrowed ones come.
  setMailFilter(text) {
    this.mailFilter = String(text ?? '').trim().toLowerCase();
    this.loadMails();
  },

  // The list as the window holds it; only the rows in and near the visible part of the list are in the
  // page, and the window holds only the rows near those.
  renderMails() {
    const list = byId('mail-list');
    if (!list) return;
    const input = byId('mail-filter-input');
    const value = input ? input.value : '';
    const focused = input && document.activeElement === input;
    const caret = focused ? input.selectionStart : null;
    // The list keeps the focus when it is drawn anew (a part arrived, the mailbox was refreshed).
    const listFocused = Boolean(this.mailListView) && document.activeElement === this.mailListView.container;
    const bar = list.querySelector('.mail-filter');
    list.replaceChildren(...(bar ? [bar] : []));
    this.mailListView = null;
    // A drawing anew ends the assistant's marks (they are for the list as it was shown).
    this.highlightedMailIds = null;
    this.watchMailListScroll(list);
    const query = this.mailListQuery;
    const win = this.mailListWindow || listWindow(0);
    const keepPlace = Boolean(query?.keepPlace);
    if (!keepPlace) this.mailListPlace = null;

    const restoreInput = () => {
      if (!input) return;
      if (input.value !== value) input.value = value;
      if (focused) {
        input.focus();
        if (caret !== null) input.setSelectionRange(caret, caret);
      }
    };
    if (win.count === 0 && win.ended) {
      if (query?.filter) list.append(el('div', { class: 'mail-list-empty', text: 'Brak wiadomości pasujących do filtru' }));
      else if (!query?.senderType) list.append(el('div', { class: 'mail-list-empty', text: 'Brak maili' }));
      restoreInput();
      return;
    }
    // One Tab stop for the whole list: a listbox whose active row aria-activedescendant names.
    const container = el('div', {
      class: 'mail-list-rows',
      attrs: { role: 'listbox', tabindex: '0', 'aria-label': this.translateUiMessageForEnglish(MAIL_LIST_LABEL) },
    });
    list.append(container);
    this.mailListView = { container, first: 0, end: 0, drawn: new Map(), pitch: 0 };
    this.layoutMailRows();
    restoreInput();
    if (listFocused) {
      // Its active row first back in view, so that the focus finds it there.
      if (this.mailListCursorIndex() >= 0) this.ensureMailRowDrawn(this.mailListCursorIndex());
      container.focus({ preventScroll: true });
    }
    // The list is on screen (the benchmark reads this mark).
    performance.mark('velmora:mail-list');
  },

  // Scrolling and a change of the list's size draw the rows that come into view, and read those missing.
  watchMailListScroll(list) {
    if (this.mailListWatched === list) return;
    this.mailListWatched = list;
    list.addEventListener('scroll', () => this.onMailListScroll(), { passive: true });
    list.addEventListener('keydown', (e) => this.onMailListKey(e));
    list.addEventListener('focusin', (e) => this.onMailListFocus(e));
    // The rows' badges carry their tooltips in the language they were drawn in, and so does the list.
    document.addEventListener('languageChanged', () => {
      this.mailListView?.container.setAttribute('aria-label', this.translateUiMessageForEnglish(MAIL_LIST_LABEL));
      this.layoutMailRows({ redraw: true });
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.layoutMailRows()).observe(list);
  },

  // The place the box was scrolled to, before its scroll event comes: what lands between the two (a
  // read, a key) must not take the list back to where it was. A hidden box tells nothing.
  followMailListScroll() {
    const list = byId('mail-list');
    const place = this.mailListPlace;
    const space = this.mailListSpace;
    if (!list || !place || !space || !this.mailListView || list.clientHeight <= 0) return;
    if (Math.abs(list.scrollTop - place.scrollTop) >= 1) this.mailListPlace = placeAfterScroll(space, place, list.scrollTop);
  },

  onMailListScroll() {
    const list = byId('mail-list');
    const space = this.mailListSpace;
    if (!list || !space || !this.mailListView) return;
    const place = placeAfterScroll(space, this.mailListPlace || placeAt(space, 0), list.scrollTop);
    this.mailListPlace = place;
    // A new page of a list taller than the box: the box is moved to where that page shows the same rows.
    if (Math.abs(place.scrollTop - list.scrollTop) >= 1) list.scrollTop = place.scrollTop;
    this.layoutMailRows();
  },

  // The filter bar's height and where the rows begin in the list's content.
  mailListFrame(list, container) {
    const bar = list.querySelector('.mail-filter')?.offsetHeight || 0;
    const rowsTop = container.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    return { bar, rowsTop: Math.max(0, rowsTop) };
  },

  // The rows [first, end) that the list would show now, by the list's own place (before the rows came).
  mailRowsWanted(query) {
    const list = byId('mail-list');
    const count = query.window.count;
    const place = this.mailListPlace;
    if (!list || !this.mailListView || !place || list.clientHeight <= 0 || query !== this.mailListQuery || !query.drawn) {
      const y = query.keepPlace && place ? place.y : 0;
      const pitch = this.mailRowPitch || DEFAULT_ROW_PITCH;
      const first = Math.floor(y / pitch);
      return { first, end: first + FIRST_ROWS };
    }
    const pitch = this.mailRowPitch || DEFAULT_ROW_PITCH;
    const { rowsTop } = this.mailListFrame(list, this.mailListView.container);
    return visibleRows({ count: Math.max(count, 1), pitch, rowsTop, scrollTop: place.y, height: list.clientHeight, spare: SPARE_ROWS });
  },

  // Places the rows of the window that the list shows now (and empty rows for those still coming), the
  // list kept at its place; `redraw` draws them afresh (the mails at their positions changed).
  layoutMailRows({ redraw = false } = {}) {
    const view = this.mailListView;
    const list = byId('mail-list');
    const win = this.mailListWindow;
    if (!view || !list || !view.container.isConnected || !win) return;
    const pitch = this.mailRowPitch || DEFAULT_ROW_PITCH;
    const { rowsTop } = this.mailListFrame(list, view.container);
    const count = win.count;
    const space = scrollSpace(rowsTop + count * pitch, list.clientHeight);
    const was = this.mailListPlace;
    this.mailListSpace = space;
    view.container.style.height = `${Math.max(0, space.height - rowsTop)}px`;
    // Rows take the height the first drawn row had on its own (until then their own).
    view.container.style.setProperty('--mail-row-height', this.mailRowPitch ? `${pitch}px` : 'auto');
    // The list's own place: kept in its pixels when the space changes (more rows, a new pitch).
    const place = placeAt(space, was ? was.y : 0);
    this.mailListPlace = place;
    if (Math.abs(list.scrollTop - place.scrollTop) >= 1) list.scrollTop = place.scrollTop;
    let range;
    if (list.clientHeight > 0) {
      range = visibleRows({ count, pitch, rowsTop, scrollTop: place.y, height: list.clientHeight, spare: SPARE_ROWS });
      // The filter bar stays over the list's top: what the page brings into view (the list when it
      // takes the focus, say) goes below it. Read while the layout is fresh from the lines above.
      const barHeight = `${list.querySelector('.mail-filter')?.offsetHeight || 0}px`;
      if (list.style.scrollPaddingTop !== barHeight) list.style.scrollPaddingTop = barHeight;
    } else {
      // Not laid out (hidden): the first rows, so that the list is not empty when it shows.
      range = { first: 0, end: Math.min(count, FIRST_ROWS) };
    }
    const slots = [];
    const kept = new Set();
    for (let i = range.first; i < range.end; i++) {
      const mail = mailAt(win, i);
      const key = mail ? mail : `pending-${i}`;
      const known = redraw ? null : view.drawn.get(key);
      const keep = Boolean(known && known.index === i && view.pitch === pitch);
      if (keep) kept.add(known.node);
      slots.push({ i, mail, key, known: keep ? known : null });
    }
    // The rows that leave are drawn again as rows that come in (of the same kind, in their order, so
    // that they need not move in the page): a fast scroll would otherwise drop a screen of rows a frame,
    // and the engine gives their memory back only as the page's garbage is collected, long after.
    const spare = new Map();
    for (const { node, kind } of view.drawn.values()) {
      if (kept.has(node)) continue;
      if (!spare.has(kind)) spare.set(kind, []);
      spare.get(kind).push(node);
    }
    const drawn = new Map();
    const nodes = [];
    for (const { i, mail, key, known } of slots) {
      let node;
      let kind;
      if (known) {
        ({ node, kind } = known);
        if (view.offset !== place.offset) node.style.top = `${i * pitch - place.offset}px`;
      } else {
        kind = mail ? this.mailRowKind(mail.sender_type) : 'pending';
        const reuse = spare.get(kind)?.shift();
        node = mail ? this.mailListItem(mail, i, reuse) : this.pendingMailRow(i, reuse);
        node.style.top = `${i * pitch - place.offset}px`;
      }
      drawn.set(key, { node, index: i, kind });
      nodes.push(node);
    }
    // Rows that stay are left where they are, so that only the rows that came into view are new to
    // the page; the rows keep the list's order in the page.
    const oldNodes = [...view.container.children];
    const keptInOrder = oldNodes.filter((n) => kept.has(n));
    const inPlace = keptInOrder.length > 0 && keptInOrder.every((n, k) => nodes[nodes.indexOf(keptInOrder[0]) + k] === n);
    if (nodes.length === oldNodes.length && nodes.every((n, k) => n === oldNodes[k])) {
      // The same rows in the same order (kept, or used again in their order): nothing moves.
    } else if (!inPlace) {
      view.container.replaceChildren(...nodes);
    } else {
      for (const n of oldNodes) if (!kept.has(n)) n.remove();
      const at = nodes.indexOf(keptInOrder[0]);
      if (at > 0) view.container.prepend(...nodes.slice(0, at));
      if (at + keptInOrder.length < nodes.length) view.container.append(...nodes.slice(at + keptInOrder.length));
    }
    Object.assign(view, { first: range.first, end: range.end, drawn, pitch, offset: place.offset });
    this.markMailListRows();
    // The stylesheet gives every row the same lines, so the first one drawn tells the height of all.
    const measured = nodes.find((n) => n.dataset.mailId !== undefined);
    if (!this.mailRowPitch && measured && measured.offsetHeight > 0) {
      this.mailRowPitch = measured.offsetHeight;
      if (this.mailRowPitch !== pitch && this.mailListPlace) {
        // The same row stays at the top when the pitch is learnt.
        this.mailListPlace = { ...this.mailListPlace, y: this.mailListPlace.y * (this.mailRowPitch / pitch) };
      }
      this.layoutMailRows({ redraw: this.mailRowPitch !== pitch });
      return;
    }
    if (this.mailListQuery?.drawn) this.pumpMailList();
  },

  // A row whose mail is still being read: its place in the list, nothing to click (`reuse`: such a
  // row that left the view, made this one).
  pendingMailRow(index, reuse) {
    if (reuse) {
      reuse.className = 'mail-item mail-item-pending';
      reuse.id = `mail-list-row-${index}`;
      reuse.setAttribute('aria-posinset', String(index + 1));
      return reuse;
    }
    return el('div', {
      class: 'mail-item mail-item-pending',
      attrs: { role: 'option', 'aria-busy': 'true', 'aria-posinset': String(index + 1), id: `mail-list-row-${index}` },
    });
  },

  // What the drawn rows tell assistive technology and the eye: the list's length, and which row is the
  // active one (named by the list's aria-activedescendant while it is drawn).
  markMailListRows() {
    const view = this.mailListView;
    if (!view) return;
    const size = String(this.mailListWindow?.count ?? 0);
    const cursor = this.mailListCursorIndex();
    let active = null;
    for (const { node, index } of view.drawn.values()) {
      if (node.getAttribute('aria-setsize') !== size) node.setAttribute('aria-setsize', size);
      const isCursor = index === cursor && node.dataset.mailId !== undefined;
      node.classList.toggle('mail-cursor', isCursor);
      if (isCursor) active = node;
    }
    if (active) view.container.setAttribute('aria-activedescendant', active.id);
    else view.container.removeAttribute('aria-activedescendant');
  },

  // The active row's position in the list, or -1.
  mailListCursorIndex() {
    const win = this.mailListWindow;
    if (!win) return -1;
    if (this.mailListCursor != null) {
      const at = positionOf(win, this.mailListCursor);
      if (at >= 0) return at;
    }
    const at = this.mailListCursorAt;
    return Number.isInteger(at) && at >= 0 && at < win.count ? at : -1;
  },

  // The rows [first, end) that the list shows whole or in part now.
  mailRowsInView() {
    const list = byId('mail-list');
    const view = this.mailListView;
    const win = this.mailListWindow;
    if (!list || !view || !win || !this.mailListPlace) return { first: 0, end: 0 };
    const pitch = this.mailRowPitch || DEFAULT_ROW_PITCH;
    const { bar, rowsTop } = this.mailListFrame(list, view.container);
    return visibleRows({ count: win.count, pitch, rowsTop, scrollTop: this.mailListPlace.y + bar, height: list.clientHeight - bar, spare: 0 });
  },

  moveMailListCursor(index) {
    const win = this.mailListWindow;
    if (!win || index < 0 || index >= win.count) return;
    this.mailListCursorAt = index;
    this.mailListCursor = mailAt(win, index)?.id ?? null;
    this.ensureMailRowDrawn(index);
  },

  // Coming into the list, the active row is one the user sees: the one that was active, else the open
  // mail, else the first row in view.
  onMailListFocus(event) {
    const view = this.mailListView;
    const win = this.mailListWindow;
    if (!view || !win || event.target !== view.container) return;
    const { first, end } = this.mailRowsInView();
    const inView = (i) => i >= first && i < end;
    const open = this.currentMail ? positionOf(win, this.currentMail.id) : -1;
    const at = [this.mailListCursorIndex(), open].find((i) => i >= 0 && inView(i)) ?? first;
    this.mailListCursorAt = at;
    this.mailListCursor = mailAt(win, at)?.id ?? null;
    this.markMailListRows();
  },

  // The keys of a mail client's list: Up and Down a row, PageUp and PageDown a screen, Home and End
  // the first and the last mail; Enter opens the active mail in the preview.
  onMailListKey(event) {
    const view = this.mailListView;
    const win = this.mailListWindow;
    if (!view || !win || event.target !== view.container || !win.count) return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const at = this.mailListCursorIndex();
    const { first, end } = this.mailRowsInView();
    const page = Math.max(1, end - first - 1);
    const next = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      PageDown: at + page,
      PageUp: at - page,
      Home: 0,
      End: win.count - 1,
    }[event.key];
    if (event.key === 'Enter') {
      event.preventDefault();
      const mail = at >= 0 ? mailAt(win, at) : undefined;
      if (mail) this.selectMail(mail.id);
      return;
    }
    if (next === undefined) return;
    event.preventDefault();
    // End goes to the list's end also when the count was short: it follows the end as reads find more.
    this.mailListCursorAtEnd = event.key === 'End';
    this.moveMailListCursor(Math.max(0, Math.min(win.count - 1, next)));
  },

  // The list's row of mail `m` at position `index`; `reuse`: a row of the same kind (mailRowKind) that
  // left the view, made this one.
  mailListItem(m, index, reuse) {
    const classes = ['mail-item'];
    if (this.isMailUnread(m)) classes.push('unread');
    if (this.listRowBlocked(m)) classes.push('password-sensitive');
    const open = Boolean(this.currentMail && this.currentMail.id === m.id);
    if (open) classes.push('selected');
    if (this.highlightedMailIds?.has(m.id)) classes.push('ai-highlighted');
    const node = reuse || this.mailRowTemplateFor(m.sender_type).cloneNode(true);
    node.className = classes.join(' ');
    node.id = `mail-list-row-${index}`;
    node.setAttribute('aria-posinset', String(index + 1));
    node.setAttribute('aria-selected', String(open));
    node.dataset.mailId = m.id;
    node.dataset.arg = m.id;
    const [top, from, preview] = node.children;
    // A line cut short keeps its whole text as title.
    const subject = top.firstElementChild.lastElementChild;
    const english = this.isEnglishLanguage();
    subject.textContent = shownField(m.subject, english);
    subject.title = subject.textContent;
    top.lastElementChild.textContent = formatListDate(m);
    from.textContent = shownField(m.from_email, english);
    from.title = from.textContent;
    preview.textContent = shownField(m.preview, english, 'preview');
    return node;
  },

  // The row template of a sender type in the page's language (its badge's tooltip is text the page
  // shows in that language).
  mailRowTemplateFor(type) {
    const kind = senderKind(type);
    const language = this.isEnglishLanguage() ? 'en' : 'pl';
    if (!this.mailRowTemplates || this.mailRowTemplates.language !== language) this.mailRowTemplates = { language, rows: new Map() };
    let row = this.mailRowTemplates.rows.get(kind);
    if (!row) {
      row = mailRowTemplate(kind ? senderBadge(kind, this.translateUiMessageForEnglish(BADGE_TITLES[kind])) : null);
      this.mailRowTemplates.rows.set(kind, row);
    }
    return row;
  },

  // Rows of one kind come from one template (mailRowTemplateFor) and differ only in what
  // mailListItem sets.
  mailRowKind(type) {
    return `${this.isEnglishLanguage() ? 'en' : 'pl'}:${senderKind(type)}`;
  },

  // The credential detector's answer for a list row, kept per mail while the texts it reads stay the
  // same: rows are drawn again on every filter key and while scrolling, and the detector is the costly
  // part.
  listRowBlocked(m) {
    if (!this.listRowVerdicts) this.listRowVerdicts = new Map();
    const key = [m.subject, m.from_email, m.to_email, m.preview, m.content, Boolean(m.ai_sensitive)].join('\u0000');
    const known = this.listRowVerdicts.get(m.id);
    if (known && known.key === key) return known.blocked;
    const blocked = this.isPasswordSensitiveMail(m);
    if (this.listRowVerdicts.size > 4000) this.listRowVerdicts.clear();
    this.listRowVerdicts.set(m.id, { key, blocked });
    return blocked;
  },

  // Scrolls the list to that row (a position, or the id of a mail the window holds) and draws it;
  // false when the list has no such row.
  ensureMailRowDrawn(row) {
    const win = this.mailListWindow;
    const at = typeof row === 'number' ? row : win ? positionOf(win, row) : -1;
    const list = byId('mail-list');
    const view = this.mailListView;
    const space = this.mailListSpace;
    if (!win || at < 0 || at >= win.count || !list || !view || !space) return false;
    this.followMailListScroll();
    const pitch = this.mailRowPitch || DEFAULT_ROW_PITCH;
    const { bar, rowsTop } = this.mailListFrame(list, view.container);
    const place = this.mailListPlace || placeAt(space, 0);
    const top = rowsTop + at * pitch;
    let y = place.y;
    if (top - bar < y) y = top - bar;
    else if (top + pitch > y + list.clientHeight) y = top + pitch - list.clientHeight;
    if (y !== place.y) {
      this.mailListPlace = placeAt(space, y);
      list.scrollTop = this.mailListPlace.scrollTop;
    }
    this.layoutMailRows();
    return true;
  },

  async selectMail(mailId) {
    for (const item of document.querySelectorAll('.mail-item.selected')) {
      item.classList.remove('selected');
      item.setAttribute('aria-selected', 'false');
    }
    const row = document.querySelector(`.mail-item[data-mail-id="${CSS.escape(String(mailId))}"]`);
    row?.classList.add('selected');
    row?.setAttribute('aria-selected', 'true');
    // The list's active row follows the mail opened from it (not one opened from its thread).
    const listed = this.mailListWindow ? positionOf(this.mailListWindow, mailId) : -1;
    if (listed >= 0) {
      this.mailListCursor = mailId;
      this.mailListCursorAt = listed;
      this.mailListCursorAtEnd = false;
      this.markMailListRows();
    }
    let mail = this.mails.find((m) => m.id === mailId);
    if (!mail && hostApi()) {
      try {
        const found = await invoke('get_mail_by_id_from_db', { mailId });
        if (found) mail = this.mailAgent.normalizeMail(found);
      } catch (e) {
        console.error('Nie udało się pobrać maila:', e);
      }
    }
    if (!mail) {
      this.showNotification('error', 'Błąd', 'Nie udało się otworzyć wiadomości z historii wątku.');
      return;
    }
    this.currentMail = mail;
    this.currentMailThread = [];
    this.flagMailIfSensitive(mail);
    const fetchBody = this.isMailUnread(mail) || !mail.content;
    // Set before the first drawing, which then leaves the thread to the drawing of the whole mail.
    this.mailContentPendingFor = fetchBody ? mail.id : null;
    // Asked before the first drawing, so that the store works while the page draws.
    if (fetchBody) this.fetchOpenedMailContent(mail.id);
    this.renderMailPreview();

    if (this.isMailUnread(mail)) await this.trackReadMark(mail.id, this.markOpenedMailRead(mail));
  },

  // The whole mail, content included, for the mail that is open; a newer opening makes the answer stale.
  fetchOpenedMailContent(mailId) {
    const token = Date.now() + Math.random();
    this.mailContentRequestToken = token;
    const latest = () => this.mailContentRequestToken === token && this.currentMail && this.currentMail.id === mailId;
    // Without a whole mail to draw, the thread is asked for here instead.
    const noBody = () => {
      if (this.mailContentPendingFor === mailId) this.mailContentPendingFor = null;
      if (latest()) this.scheduleMailThread(mailId);
    };
    invoke('get_mail_by_id_from_db', { mailId }).then((answer) => {
      if (!answer || !latest()) return noBody();
      this.mailContentPendingFor = null;
      const full = this.mailAgent.normalizeMail(answer);
      this.currentMail = { ...full, unread: this.currentMail.unread, ai_sensitive: full.ai_sensitive || this.currentMail.ai_sensitive };
      // The list keeps its rows without content; the row drawn for it is the same record.
      const listed = this.mails.find((m) => m.id === mailId);
      if (listed) listed.ai_sensitive = this.currentMail.ai_sensitive;
      this.prefetchReadableContent(this.currentMail.content);
      // The body is drawn first; the detector reads the whole mail once it is on screen (loadMailContent).
      this.redrawPreviewBody();
    }, (e) => {
      console.error('Nie udało się pobrać treści maila:', e);
      noBody();
    });
  },

  async markOpenedMailRead(mail) {
    const accounts = this.configManager.getAccounts();
    const box = this.mailboxes.find((m) => m.id === this.currentMailbox);
    const account = accounts.find((a) => a.email === (mail.account_email || mail.account)) || box?.account || null;
    const type = this.resolveCurrentMailboxType() || mail.mailbox_type || mail.mailboxType || 'inbox';
    if (!account) {
      this.showNotification('error', 'Brak konta', 'Nie można oznaczyć maila jako przeczytany: nie znaleziono konta dla tej wiadomości.');
      return;
    }
    const setUnread = (value) => {
      if (this.currentMail && this.currentMail.id === mail.id) this.currentMail.unread = value;
      const listed = this.mails.find((m) => m.id === mail.id);
      if (listed) listed.unread = value;
      this.mailAgent.setSavedUnread(mail.id, value);
      document.querySelector(`.mail-item[data-mail-id="${CSS.escape(mail.id)}"]`)?.classList.toggle('unread', value);
    };
    setUnread(false);
    this.renderMailPreview();
    const result = await this.mailAgent.markAsRead(mail.id, account.email, type);
    if (!result.success) {
      setUnread(true);
      this.renderMailPreview();
      this.showNotification('error', 'Błąd', result.error ? reported(result.error) : 'Nie udało się oznaczyć maila jako przeczytany.');
      return;
    }
    await this.redrawMailboxCounters();
    if (result.syncedOnServer === false) {
      this.showNotification('info', 'Synchronizacja częściowa',
        result.warning || 'Mail oznaczono jako przeczytany lokalnie. Synchronizacja z serwerem nie powiodła się.');
    }
  },

  refreshCurrentMailboxInBackground() {
    if (!this.currentMailbox) return;
    this.refreshMailboxInBackground(this.currentMailbox);
  },

  refreshMailboxInBackground(mailboxId) {
    const box = this.mailboxes.find((m) => m.id === mailboxId);
    const account = box ? this.configManager.getAccount(box.accountId) : null;
    if (!box || !account) return;
    (async () => {
      await this.mailAgent.fetchMailsFromServer(box, account, 50);
      if (mailboxId === this.currentMailbox) await this.loadMails();
      await this.updateMailboxCountersInBackground();
    })().catch((e) => console.error('Błąd odświeżania skrzynki w tle:', e));
  },

  // The counters as the store counts them now, written into the tree in place.
  async updateMailboxCountersInBackground() {
    try {
      await this.mailAgent.loadMailCounts();
      recountMailboxes(this.mailboxes, this.configManager.getConfig(), this.mailAgent.mailCounts);
      this.updateMailboxCountersInUI();
    } catch (e) {
      console.error('Błąd aktualizacji liczników:', e);
    }
  },

  updateMailboxCountersInUI() {
    const list = byId('mailbox-list');
    if (!list) return;
    for (const box of this.mailboxes) {
      const item = list.querySelector(`.mailbox-item[data-mailbox-id="${CSS.escape(box.id)}"] .mailbox-count`);
      if (!item) continue;
      item.textContent = `${box.unreadCount}/${box.totalCount}`;
      item.classList.toggle('zero', box.unreadCount === 0);
    }
  },
};
