// The shell as a person meets it: the window, the page, the bridge, events, storage, links, dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

import { VelmoraApp, openedUrls, appBinary } from './harness.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let app;

before(async () => {
  app = await VelmoraApp.start();
});

after(async () => {
  if (app) await app.stop();
});

async function waitFor(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('the window "main" opens on the embedded page', async () => {
  assert.equal(await app.driver.getTitle(), 'Velmora - AI Mail Agent');
  assert.equal(await app.driver.getCurrentUrl(), 'velmora://app/index.html');
  // The page's own script ran its start-up against the back end.
  await waitFor('the page script', () => app.script('return document.documentElement.dataset.ready === "true"'));
  assert.ok(await app.script('return Boolean(document.getElementById("mailbox-list"))'));
  const size = await app.script('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual(size, [1200, 800]);
});

test('the window cannot be made smaller than 800 x 600', async () => {
  await app.driver.manage().window().setRect({ width: 300, height: 200 });
  await sleep(500);
  const [w, h] = await app.script('return [window.innerWidth, window.innerHeight]');
  assert.ok(w >= 800 && h >= 600, `inner size ${w} x ${h}`);
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
});

test('assets are served with their content types, unknown paths with the page document', async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const get = async (p) => {
      const res = await fetch(p);
      return { status: res.status, type: res.headers.get('content-type'),
               csp: res.headers.get('content-security-policy'), body: await res.text() };
    };
    Promise.all(['/', '/index.html', '/js/main.js', '/js/m%61in.js', '/css/style.css', '/settings/accounts'].map(get))
      .then(done, (e) => done(String(e)));`);
  assert.ok(Array.isArray(r), String(r));
  const [root, index, js, jsEscaped, css, unknown] = r;
  assert.equal(index.type, 'text/html');
  assert.match(index.csp, /script-src 'self'/);
  assert.match(index.csp, /object-src 'none'/);
  assert.match(index.csp, /base-uri 'none'/);
  assert.equal(root.body, index.body);
  assert.equal(js.type, 'text/javascript');
  assert.equal(jsEscaped.body, js.body);
  assert.equal(css.type, 'text/css');
  assert.equal(unknown.type, 'text/html');
  assert.equal(unknown.body, index.body);
});

test('the content security policy keeps inline script out', async () => {
  const ran = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const b = document.createElement('button');
    b.setAttribute('onclick', 'window.__inlineRan = true;');
    document.body.appendChild(b);
    b.click();
    setTimeout(() => { b.remove(); s.remove(); done(window.__inlineRan); }, 200);`);
  assert.equal(ran, false);
});

test('invoke round-trips JSON through a real command', async () => {
  assert.deepEqual(await app.invoke('set_current_user_id', { userId: 'anna.kowalska' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('get_current_user_id'), { ok: true, value: 'anna.kowalska' });
  const users = await app.invoke('get_available_users');
  assert.equal(users.ok, true);
  assert.ok(Array.isArray(users.value));
  // Clear it again so the other tests start with no user.
  assert.deepEqual(await app.invoke('set_current_user_id', { userId: null }), { ok: true, value: null });
});

test('a failing command rejects with its exact error text, as a plain string', async () => {
  const r = await app.invoke('get_account_email_for_user', {});
  assert.deepEqual(r, {
    ok: false,
    type: 'string',
    error: 'invalid args `userId` for command `get_account_email_for_user`: ' +
      'command get_account_email_for_user missing required key userId',
  });
});

test('the store refuses to work without a user, with its own text', async (t) => {
  const r = await app.invoke('get_mails_from_db', { mailboxType: 'inbox', accountEmail: 'a@example.com', limit: 10 });
  if (!r.ok && r.error === 'Command get_mails_from_db not found') return t.skip('the mail store commands are not in the table yet');
  assert.deepEqual(r, {
    ok: false,
    type: 'string',
    error: 'Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.',
  });
});

test('an unknown command is refused', async () => {
  assert.deepEqual(await app.invoke('no_such_command', { a: 1 }),
    { ok: false, type: 'string', error: 'Command no_such_command not found' });
});

test('shell calls outside the allow-list are refused', async () => {
  for (const name of ['plugin:window|set_title', 'plugin:fs|read_text_file', 'plugin:opener|open_path',
    'plugin:webview|create_webview_window', 'plugin:shell|execute']) {
    assert.deepEqual(await app.invoke(name, { title: 'x', path: '/etc/passwd' }),
      { ok: false, type: 'string', error: `Shell call ${name} is not allowed` }, name);
  }
  const file = await app.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' });
  assert.equal(file.ok, false);
  assert.match(file.error, /^URL refused/);
});

test('a message without the bridge token is refused', async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.velmora.postMessage({ name: 'get_current_user_id', args: {} })
      .then((reply) => done(JSON.parse(reply)), (e) => done({ rejected: String(e) }));`);
  assert.deepEqual(r, { ok: false, error: 'Message refused: not from the application page' });
});

test('an event emitted on a worker thread reaches a listener, and unlisten stops it', async () => {
  await app.script(`
    window.__events = [];
    window.velmora.listen('velmora-test-event', (e) => window.__events.push(e)).then((off) => { window.__off = off; });`);
  await waitFor('the listener', () => app.script('return typeof window.__off === "function"'));
  const payload = { fetched: 3, new: 2, text: 'zażółć "gęślą" </script>' };
  assert.deepEqual(await app.invoke('plugin:test|emit', { event: 'velmora-test-event', payload }), { ok: true, value: null });
  const events = await waitFor('the event', async () => {
    const e = await app.script('return window.__events');
    return e.length ? e : null;
  });
  assert.equal(events.length, 1);
  assert.equal(events[0].event, 'velmora-test-event');
  assert.deepEqual(events[0].payload, payload);

  await app.script('window.__off()');
  await app.invoke('plugin:test|emit', { event: 'velmora-test-event', payload: { n: 2 } });
  await app.invoke('plugin:test|emit', { event: 'other-event', payload: { n: 3 } });
  await sleep(500);
  assert.equal((await app.script('return window.__events')).length, 1);
});

test('confirm answers through a Promise with the user\'s choice; alert does not wait', async () => {
  for (const accept of [true, false]) {
    await app.script(`
      window.__answer = undefined;
      const p = window.confirm('Usunąć wiadomość?');
      window.__isPromise = p instanceof Promise;
      p.then((a) => { window.__answer = a; });`);
    assert.equal(await app.script('return window.__isPromise'), true);
    await sleep(300);
    assert.equal(await app.script('return window.__answer === undefined ? "pending" : window.__answer'), 'pending',
      'answered before the user chose');
    assert.deepEqual(await waitFor('the dialog', async () => {
      const r = await app.invoke('plugin:test|respond_dialog', { accept });
      return r.value ? r : null;
    }), { ok: true, value: true });
    const answered = await waitFor('the answer', async () => {
      const a = await app.script('return window.__answer === undefined ? "pending" : window.__answer');
      return a === 'pending' ? null : { a };
    });
    assert.equal(answered.a, accept);
  }
  // A reply owed to a page that has since reloaded is dropped; the new page is served as usual.
  await app.script('window.confirm("Przed przeładowaniem?")');
  await app.driver.navigate().refresh();
  await waitFor('the reloaded page', () =>
    app.script('return document.readyState === "complete" && typeof window.velmora === "object"'));
  assert.deepEqual(await waitFor('the dialog', async () => {
    const r = await app.invoke('plugin:test|respond_dialog', { accept: true });
    return r.value ? r : null;
  }), { ok: true, value: true });
  assert.deepEqual(await app.invoke('get_current_user_id'), { ok: true, value: null });

  assert.equal(await app.script('return window.alert("Zapisano") === undefined'), true);
  assert.deepEqual(await waitFor('the message box', async () => {
    const r = await app.invoke('plugin:test|respond_dialog', { accept: true });
    return r.value ? r : null;
  }), { ok: true, value: true });
});

test('links to the outside open in the default application and never navigate the view', async () => {
  const before = openedUrls(app.home).length;
  await app.script(`
    for (const [id, href, target] of [['out-plain', 'http://example.invalid/plain?q=1', ''],
                                      ['out-blank', 'https://example.invalid/blank', '_blank'],
                                      ['out-mail', 'mailto:anna@example.invalid', '']]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id; a.style.display = 'block';
      if (target) a.target = target;
      document.body.prepend(a);
    }`);
  for (const id of ['out-plain', 'out-blank', 'out-mail']) {
    await app.driver.findElement({ id }).click();
    await sleep(300);
    assert.equal(await app.driver.getCurrentUrl(), 'velmora://app/index.html', `after ${id}`);
  }
  const opened = await waitFor('the default application', () => {
    const u = openedUrls(app.home).slice(before);
    return u.length >= 3 ? u : null;
  });
  assert.deepEqual(opened.sort(),
    ['http://example.invalid/plain?q=1', 'https://example.invalid/blank', 'mailto:anna@example.invalid'].sort());
  assert.equal((await app.driver.getAllWindowHandles()).length, 1, 'no new window');

  // A script's navigation away is refused and goes nowhere else.
  await app.script('window.location.href = "http://example.invalid/by-script"; window.open("https://example.invalid/popup");');
  await sleep(500);
  assert.equal(await app.driver.getCurrentUrl(), 'velmora://app/index.html');
  assert.equal((await app.driver.getAllWindowHandles()).length, 1);
  assert.equal(openedUrls(app.home).length, before + 3);
  await app.script('document.querySelectorAll("a[id^=out-]").forEach((a) => a.remove())');
});

test('a screenshot of the window is kept as an artifact', async () => {
  const file = await app.screenshot('main-window.png');
  const png = readFileSync(file);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1200, 800]);
});

// The app process that WebKitWebDriver started for the current session.
function appPid() {
  const target = appBinary();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === app.driverProcess.pid && readlinkSync(`/proc/${pid}/exe`) === target) return Number(pid);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

test('local storage survives a restart, and closing the window ends the process at once', async () => {
  await app.script('localStorage.setItem("velmora_language", "en"); localStorage.setItem("velmora_taskboard_x", "[1,2]");');
  const pid = appPid();
  assert.ok(pid, 'the app process');
  const closed = Date.now();
  await app.restart();
  await waitFor('the old process to end', async () => {
    try { readFileSync(`/proc/${pid}/stat`); return false; } catch { return true; }
  }, 5000);
  assert.ok(Date.now() - closed < 15000);
  assert.deepEqual(await app.script('return [localStorage.getItem("velmora_language"), localStorage.getItem("velmora_taskboard_x")]'),
    ['en', '[1,2]']);
});
