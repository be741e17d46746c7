// Helpers shared by the page tests: waiting for the page, reading its notification, filling fields.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, ms = 20000, step = 100) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(step);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message || last}` : ''}`);
}

// Start-up has run its course, with every control of the layout bound: a binding that found no element
// or no method fails the test that waits here.
export async function pageReady(app, ms = 30000) {
  await waitFor('the page start-up', () => app.script('return document.documentElement.dataset.ready === "true"'), ms);
  const dead = await app.script('return document.documentElement.dataset.deadControls || ""');
  if (dead) throw new Error(`controls bound to nothing: ${dead}`);
}

// Sets the window's size and waits until the page has it.
export async function windowSize(app, width, height) {
  await app.driver.manage().window().setRect({ width, height });
  await waitFor(`a ${width} x ${height} window`, async () => {
    const [w, h] = await app.script('return [window.innerWidth, window.innerHeight]');
    return w === width && h === height;
  });
}

// Reloads the page and waits for its start-up.
export async function reloadPage(app) {
  await app.script('document.documentElement.dataset.ready = ""');
  await app.driver.navigate().refresh();
  await waitFor('the reloaded page', () => app.script('return document.readyState === "complete" && typeof window.velmora === "object"'));
  await pageReady(app);
}

// The visible notification: {kind, title, message}, or null.
export function notification(app) {
  return app.script(`
    const n = document.querySelector('.notification');
    if (!n) return null;
    const kind = ['success', 'error', 'info', 'warning'].find((k) => n.classList.contains(k)) || '';
    return { kind, title: n.querySelector('.notification-title').textContent,
             message: n.querySelector('.notification-message').textContent };`);
}

// Waits for a notification whose title (or message) matches.
export function waitForNotification(app, match, ms = 30000) {
  return waitFor(`a notification matching ${match}`, async () => {
    const n = await notification(app);
    return n && (match.test(n.title) || match.test(n.message)) ? n : null;
  }, ms);
}

// Sets a field's value as typing would (input and change events).
export function setField(app, id, value) {
  return app.script(`
    const el = document.getElementById(arguments[0]);
    el.value = arguments[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);
}

// Clicks the element; a list drawn again meanwhile gives a fresh element to click.
export async function click(app, selector) {
  for (let attempt = 0; ; attempt++) {
    try {
      await (await app.driver.findElement({ css: selector })).click();
      return;
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || attempt >= 10) throw e;
      await sleep(100);
    }
  }
}

// Opens a settings panel and waits until it holds what the back end stores (the page marks the
// loading with aria-busy); a field set before that would be overwritten by the load.
export async function openPanel(app, button, busy) {
  await click(app, button);
  await waitFor(`${button} to finish loading`, () => app.script(
    'const e = document.querySelector(arguments[0]); return Boolean(e) && e.getAttribute("aria-busy") !== "true"', busy));
}
export const openAISettings = (app) => openPanel(app, '#ai-settings-btn', '#ai-settings-area');
export const openAccountsSettings = (app) => openPanel(app, '#accounts-settings-btn', '#databases-list');
export const openComposeArea = (app) => openPanel(app, '#compose-btn', '#compose-area');

// Answers the newest native dialog (message, confirm or ask).
export async function answerDialog(app, accept) {
  return waitFor('a native dialog', async () => {
    const r = await app.invoke('plugin:test|respond_dialog', { accept });
    return r.value ? r : null;
  }, 10000);
}

// The page's own texts in view below `root` (text, titles, placeholders, accessible names, button labels)
// that hold a word of `words`, or with `polishLetters` a Polish letter. Data (marked for the English
// rewriting to leave alone), mail content and what the user types are left out.
export function ownTextsWith(app, root, words, { polishLetters = false } = {}) {
  return app.script(`
    const [rootSelector, words, polishLetters] = arguments;
    const vocabulary = new Set(words);
    const LETTER = /[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]/;
    const holds = (t) => (polishLetters && LETTER.test(t)) || (t.toLowerCase().match(/\\p{L}+/gu) || []).some((w) => w.length > 1 && vocabulary.has(w));
    const DATA = '[data-verbatim], .mail-preview-content, .mail-body, #mail-preview-content, script, style, textarea';
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const root = document.querySelector(rootSelector);
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || p.closest(DATA) || !n.nodeValue.trim() || !visible(p)) continue;
      if (holds(n.nodeValue)) out.push(n.nodeValue.trim());
    }
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (e.closest(DATA) || !visible(e)) continue;
      for (const a of ['title', 'placeholder', 'aria-label']) {
        const v = e.getAttribute(a);
        if (v && holds(v)) out.push(a + '=' + v);
      }
      const label = e.tagName === 'BUTTON' || (e.tagName === 'INPUT' && /^(button|submit)$/.test(e.type));
      if (label && e.value && holds(e.value)) out.push('value=' + e.value);
    }
    return [...new Set(out)];`, root, words, polishLetters);
}

export const texts = (app, selector) =>
  app.script('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', selector);

// Records every notification the page shows from now on, in order, and every progress box of the mail
// actions as it appears and as it finishes. The page keeps one notification at a time, so a notice that
// another replaces at once is never seen by reading the one shown; a box may come and go between looks.
export function recordNotices(app) {
  return app.script(`
    window.__notices = [];
    window.__progressBoxes = [];
    if (!window.__noticeObserver) {
      const seen = new WeakSet();
      window.__noticeObserver = new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) {
          if (!(n instanceof Element)) continue;
          if (n.classList.contains('notification')) {
            const kind = ['success', 'error', 'info', 'warning'].find((k) => n.classList.contains(k)) || '';
            window.__notices.push({ kind, title: n.querySelector('.notification-title').textContent,
                                    message: n.querySelector('.notification-message').textContent });
          }
          // A box arrives with its queue, or into the queue: each is taken once.
          const boxes = n.matches('.mail-action-progress-box') ? [n] : n.querySelectorAll('.mail-action-progress-box');
          for (const b of boxes) {
            if (seen.has(b)) continue;
            seen.add(b);
            window.__progressBoxes.push(b.querySelector('.mail-action-progress-text').textContent);
          }
          // A box that finishes gets its status ahead of its text.
          if (n.matches('.mail-action-progress-status')) {
            window.__progressBoxes.push(n.textContent + ' ' + n.nextElementSibling?.textContent);
          }
        }
      });
      window.__noticeObserver.observe(document.body, { childList: true, subtree: true });
    }`);
}

// The progress boxes shown since recordNotices: the text of each as it appeared, then "OK text" or
// "ERROR text" as it finished.
export const recordedProgressBoxes = (app) => app.script('return window.__progressBoxes || []');

// The notifications shown since recordNotices.
export const recordedNotices = (app) => app.script('return window.__notices || []');

// Waits until a notification whose title (or message) matches has been shown since recordNotices.
export function waitForRecordedNotice(app, match, ms = 60000) {
  return waitFor(`a notification matching ${match}`, async () => {
    const shown = await recordedNotices(app);
    return shown.find((n) => match.test(n.title) || match.test(n.message)) || null;
  }, ms).catch(async (e) => {
    e.message += `; shown: ${JSON.stringify(await recordedNotices(app))}`;
    throw e;
  });
}
