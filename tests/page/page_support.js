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

// What the newest native dialog shows besides its message, once one is open (the one `answerDialog`
// answers): {kind: "message" or "chooser", title, buttons (the refusing one first), filters}.
export function dialogLabels(app, what = 'a native dialog') {
  return waitFor(what, async () => (await app.invoke('plugin:test|dialog_labels')).value, 10000);
}

// From now on until the page loads again, the page's confirmations are counted as their answers reach
// the page (window.__confirmAnswers): what a refused one leaves is nothing to see, so a test waits for its
// answer to arrive instead.
export function countConfirmations(app) {
  return app.script(`if (!window.__confirmAnswers) {
    window.__confirmAnswers = [];
    const ask = window.confirm;
    window.confirm = (...args) => {
      const answer = ask(...args);
      Promise.resolve(answer).then((v) => window.__confirmAnswers.push(Boolean(v)), () => window.__confirmAnswers.push(null));
      return answer;
    };
  }`);
}

// Answers the page's open confirmation (counted, see countConfirmations) and waits until the page has
// the answer and has run what follows from it, as far as it does not wait for anything else.
export async function answerConfirmation(app, accept) {
  const before = await app.script('return window.__confirmAnswers.length');
  await answerDialog(app, accept);
  await waitFor('the answer at the page', async () => (await app.script('return window.__confirmAnswers.length')) > before);
}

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

// Every text of the page's own in view below `root`, each as "where | text": text nodes, titles,
// placeholders, accessible names, pictures' alternative texts and button labels, in document order.
// "where" is the element's place (its nearest ids and classes). Data, mail content, what the user
// types and the notification are left out.
export function shownTexts(app, root = 'body') {
  return app.script(`
    const DATA = '[data-verbatim], .mail-preview-content, .mail-body, #mail-preview-content, script, style, textarea, .notification';
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const where = (e) => {
      const parts = [];
      for (let x = e; x && x !== document.body && parts.length < 4; x = x.parentElement) {
        parts.unshift(x.id ? '#' + x.id : x.tagName.toLowerCase() + (x.classList[0] ? '.' + x.classList[0] : ''));
      }
      return parts.join('>');
    };
    const root = document.querySelector(arguments[0]);
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || p.closest(DATA) || !n.nodeValue.trim() || !visible(p)) continue;
      out.push(where(p) + ' | ' + n.nodeValue.trim());
    }
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (e.closest(DATA) || !visible(e)) continue;
      for (const a of ['title', 'placeholder', 'aria-label', 'alt']) {
        const v = e.getAttribute(a);
        if (v) out.push(where(e) + ' @' + a + ' | ' + v);
      }
      const label = e.tagName === 'BUTTON' || (e.tagName === 'INPUT' && /^(button|submit)$/.test(e.type));
      if (label && e.value) out.push(where(e) + ' @value | ' + e.value);
    }
    return out;`, root);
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

// Waits until nothing in the window moves any more: no transition or finite animation runs (a layer
// fading in, a hovered row taking its colour, a notification sliding in), and every notification shown
// has come in. Endless ones (an unread mark's pulse) are no change to wait for.
export function settled(app, ms = 20000) {
  return waitFor('the window at rest', () => app.script(`
    const moving = document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
    return !moving.length && [...document.querySelectorAll('.notification')].every((n) => n.classList.contains('show'));`), ms);
}

// The contrast of the text of each element (by its selector) as the window paints it, for what axe-core
// leaves undecided (its "incomplete" results: text over a gradient, over a semi-transparent layer...).
// The text's colour and the colours that may lie under it are composed from the element and its
// ancestors, top to bottom as painted: each background colour, and every stop of each gradient that
// lies under the text (any stop may lie under some of it; a tile beside the text, a drop-down's
// arrow, does not), each over every colour under it; an element with an opacity below 1 is painted
// apart and laid over what is under it at that opacity. The lowest ratio is the text's. A text under
// an opaque box (an open pop-up) is not shown: `hidden` says under what. One covered otherwise, or
// over a picture that is no gradient, cannot be judged so: `error` says why. Answers
// [{target, ratio, needed, text, background, error, hidden}]: `needed` is 4.5, or 3 for large text
// (24 px, or 18.66 px bold).
export function judgeContrast(app, targets) {
  return app.script(`
    const parse = (text) => {
      const m = /rgba?\\(([^)]*)\\)/.exec(text || '');
      if (!m) return null;
      const v = m[1].split(/[\\s,\\/]+/).filter(Boolean).map((x) => (x.endsWith('%') ? parseFloat(x) / 100 : Number(x)));
      const a = v.length > 3 ? v[3] : 1;
      return [v[0] * a, v[1] * a, v[2] * a, a];  // premultiplied by its alpha
    };
    const over = (s, d) => s.map((x, i) => x + d[i] * (1 - s[3]));
    const scale = (c, o) => c.map((x) => x * o);
    const unique = (list) => [...new Map(list.map((c) => [c.map((x) => x.toFixed(2)).join(), c])).values()];
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((x) => { const s = x / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
    const hex = (c) => '#' + c.slice(0, 3).map((x) => Math.round(x).toString(16).padStart(2, '0')).join('');
    // The layers of a background-image value, top one first.
    const layersOf = (value) => {
      const out = [];
      let depth = 0, start = 0;
      for (let i = 0; i < value.length; i++) {
        if (value[i] === '(') depth++;
        else if (value[i] === ')') depth--;
        else if (value[i] === ',' && depth === 0) { out.push(value.slice(start, i).trim()); start = i + 1; }
      }
      out.push(value.slice(start).trim());
      return out;
    };
    // A length of background-position or -size along one axis: px, % of \`whole\` (for a position, of
    // the area less the tile), a keyword, or a calc() of those; null when it cannot be read.
    const KEYWORDS = { left: '0%', top: '0%', center: '50%', right: '100%', bottom: '100%' };
    const length = (value, whole) => {
      const text = (KEYWORDS[value] || value).replace(/calc\\(|\\)/g, '').replace(/\\s+-\\s*/g, ' -').replace(/\\s+\\+\\s*/g, ' ');
      let sum = 0, terms = 0;
      for (const m of text.matchAll(/(-?[\\d.]+)(px|%)/g)) { terms++; sum += m[2] === '%' ? Number(m[1]) / 100 * whole : Number(m[1]); }
      return terms ? sum : null;
    };
    // Whether the background layer \`i\` of \`e\` (a tile that does not repeat may sit beside the text,
    // as a drop-down's arrow does) can lie under one of the text's boxes.
    const underText = (e, cs, i, boxes) => {
      const pick = (value) => { const list = layersOf(value); return list[i % list.length]; };
      if (!/^no-repeat( no-repeat)?$/.test(pick(cs.backgroundRepeat))) return true;
      const r = e.getBoundingClientRect();
      const area = { left: r.left + parseFloat(cs.borderLeftWidth), top: r.top + parseFloat(cs.borderTopWidth),
        width: e.clientWidth, height: e.clientHeight };
      const [sw, sh = 'auto'] = pick(cs.backgroundSize).split(/\\s+/);
      const w = sw === 'auto' || sw === 'cover' || sw === 'contain' ? area.width : length(sw, area.width);
      const h = sh === 'auto' || sw === 'cover' || sw === 'contain' ? area.height : length(sh, area.height);
      const [px, py = '50%'] = pick(cs.backgroundPosition).match(/calc\\([^)]*\\)|\\S+/g);
      const x = length(px, area.width - w), y = length(py, area.height - h);
      if ([w, h, x, y].includes(null)) return true;
      const tile = { left: area.left + x, top: area.top + y, right: area.left + x + w, bottom: area.top + y + h };
      return boxes.some((b) => b.left < tile.right && tile.left < b.right && b.top < tile.bottom && tile.top < b.bottom);
    };
    // What an element paints under its text (whose boxes are \`boxes\`), bottom first: its background
    // colour, then each layer of its background image as the colours that may lie under the text.
    const paints = (e, boxes) => {
      const cs = getComputedStyle(e);
      const layers = [[parse(cs.backgroundColor) || [0, 0, 0, 0]]];
      if (cs.backgroundImage && cs.backgroundImage !== 'none') {
        const images = layersOf(cs.backgroundImage);
        for (let i = images.length - 1; i >= 0; i--) {
          if (!underText(e, cs, i, boxes)) continue;
          const stops = /gradient\\(/.test(images[i]) ? [...images[i].matchAll(/rgba?\\([^)]*\\)/g)].map((m) => parse(m[0])) : [];
          if (!stops.length) return { error: 'a picture under the text: ' + images[i].slice(0, 80) };
          layers.push(stops);
        }
      }
      return { layers };
    };
    // [text, background] pairs of the chain's last element, composed from chain[i] down over \`under\`.
    const composite = (chain, i, under, apart, boxes) => {
      const e = chain[i];
      const cs = getComputedStyle(e);
      const opacity = Number(cs.opacity);
      if (opacity < 1 && !apart) {
        const inner = composite(chain, i, [[0, 0, 0, 0]], true, boxes);
        if (inner.error) return inner;
        return { pairs: inner.pairs.flatMap(([t, b]) => under.map((u) => [over(scale(t, opacity), u), over(scale(b, opacity), u)])) };
      }
      const p = paints(e, boxes);
      if (p.error) return p;
      let backgrounds = under;
      for (const colours of p.layers) backgrounds = unique(backgrounds.flatMap((b) => colours.map((c) => over(c, b))));
      if (i === chain.length - 1) return { pairs: backgrounds.map((b) => [over(parse(cs.color), b), b]) };
      return composite(chain, i + 1, backgrounds, false, boxes);
    };
    return arguments[0].map((target) => {
      const e = document.querySelector(target);
      if (!e) return { target, error: 'not found' };
      const cs = getComputedStyle(e);
      const size = parseFloat(cs.fontSize);
      const needed = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700) ? 3 : 4.5;
      // The text must be what is painted where it stands.
      const range = document.createRange();
      range.selectNodeContents(e);
      const boxes = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (!boxes.length) {
        // A control's own text (a drop-down's choice, a field's value) stands in its content box.
        const r = e.getBoundingClientRect();
        const side = (name) => parseFloat(cs['border' + name + 'Width']) + parseFloat(cs['padding' + name]);
        boxes.push(new DOMRect(r.left + side('Left'), r.top + side('Top'), r.width - side('Left') - side('Right'), r.height - side('Top') - side('Bottom')));
      }
      const rect = boxes[0];
      const x = Math.min(Math.max(rect.left + rect.width / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max(rect.top + rect.height / 2, 0), innerHeight - 1);
      const topmost = document.elementFromPoint(x, y);
      if (topmost && topmost !== e && !e.contains(topmost) && !topmost.contains(e)) {
        // Under an opaque box (an open pop-up) the text is not shown: there is nothing to read. Under
        // anything else it cannot be judged here.
        let cover = topmost;
        while (cover && !cover.contains(e) && parse(getComputedStyle(cover).backgroundColor)?.[3] !== 1) cover = cover.parentElement;
        const name = topmost.tagName.toLowerCase() + (topmost.id ? '#' + topmost.id : '') + '.' + String(topmost.className).split(' ')[0];
        if (cover && !cover.contains(e)) return { target, needed, hidden: 'under ' + name };
        return { target, needed, error: 'covered by ' + name };
      }
      const chain = [];
      for (let n = e; n; n = n.parentElement) chain.unshift(n);
      const judged = composite(chain, 0, [[255, 255, 255, 1]], false, boxes);
      if (judged.error) return { target, needed, error: judged.error };
      let worst = null;
      for (const [t, b] of judged.pairs) {
        const r = ratio(t, b);
        if (!worst || r < worst.ratio) worst = { ratio: r, text: hex(t), background: hex(b) };
      }
      return { target, needed, ratio: Math.round(worst.ratio * 100) / 100, text: worst.text, background: worst.background };
    });`, targets);
}
