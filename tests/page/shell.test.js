// The shell as a person meets it: the window, the page, the bridge, events, storage, links, dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';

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
  // Clear it again so the other tests start with no user. The background scan (5 s after start-up) may
  // have opened, and so created, this user's store meanwhile; left behind, it would be adopted as the
  // current user by the next command that asks for one.
  assert.deepEqual(await app.invoke('delete_user_database', { userId: 'anna.kowalska' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('set_current_user_id', { userId: null }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('get_available_users'), { ok: true, value: [] });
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

test('the store refuses to work without a user, with its own text', async () => {
  const r = await app.invoke('get_mails_from_db', { mailboxType: 'inbox', accountEmail: 'a@example.com', limit: 10 });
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
      .then((reply) => done(reply), (e) => done({ rejected: String(e) }));`);
  assert.deepEqual(r, { ok: false, error: 'Message refused: not from the application page' });
});

// The reply's text as the test hook takes it: the bytes in Base64, so any bytes at all can be sent.
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

test('a result reaches the page as the value its JSON text describes', async () => {
  const cases = [
    ['null', null],
    ['"anna.kowalska"', 'anna.kowalska'],
    ['42', 42],
    ['-0.5e3', -500],
    ['false', false],
    ['[]', []],
    [' {"a" : [1, 2.5, null, true], "b": {}}\n', { a: [1, 2.5, null, true], b: {} }],
    ['{"subject":"Zażółć gęślą jaźń 😀","html":"</script><b>","nul":"a\\u0000b"}',
      { subject: 'Zażółć gęślą jaźń 😀', html: '</script><b>', nul: 'a\u0000b' }],
    ['"a JSON text inside: {\\"ok\\":false}"', 'a JSON text inside: {"ok":false}'],
  ];
  for (const [text, value] of cases)
    assert.deepEqual(await app.invoke('plugin:test|reply', { result: b64(Buffer.from(text)) }), { ok: true, value }, text);
  // Ill-formed UTF-8 in a result becomes U+FFFD, one for each maximal ill-formed part.
  const bytes = Buffer.concat([Buffer.from('["a'), Buffer.from([0xff]), Buffer.from('b", "'),
    Buffer.from([0xe2, 0x82]), Buffer.from('", "ł'), Buffer.from([0xc0, 0xaf]), Buffer.from('"]')]);
  assert.deepEqual(await app.invoke('plugin:test|reply', { result: b64(bytes) }),
    { ok: true, value: ['a\ufffdb', '\ufffd', 'ł\ufffd\ufffd'] });
});

test('a result that is not one JSON text rejects with a plain text', async () => {
  for (const bytes of [Buffer.from(''), Buffer.from('not json'), Buffer.from('{"a":1} x'), Buffer.from([0xff]),
    Buffer.from('"a"\u0000"b"')]) {
    assert.deepEqual(await app.invoke('plugin:test|reply', { result: b64(bytes) }),
      { ok: false, type: 'string', error: 'The reply of plugin:test|reply is not JSON' }, bytes.toString('hex'));
  }
});

test('an error reaches the page as its exact text, ill-formed UTF-8 replaced', async () => {
  const cases = [
    [Buffer.from('Błąd zapisu maila: database is locked'), 'Błąd zapisu maila: database is locked'],
    [Buffer.from('{"ok":true,"value":1}'), '{"ok":true,"value":1}'],
    [Buffer.concat([Buffer.from('zły bajt '), Buffer.from([0xfe, 0xc4]), Buffer.from('!')]), 'zły bajt \ufffd\ufffd!'],
    [Buffer.from('przed\u0000po'), 'przed\u0000po'],
  ];
  for (const [bytes, error] of cases)
    assert.deepEqual(await app.invoke('plugin:test|reply', { error: b64(bytes) }), { ok: false, type: 'string', error });
});

test('a large result arrives whole, its keys in order', async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const rows = [];
    for (let i = 0; i < 3000; i++)
      rows.push({ id: 'm' + i, subject: 'Zażółć gęślą jaźń ' + i + ' '.repeat(1500) + '😀', unread: i % 2 === 0 });
    const text = JSON.stringify(rows);
    const bytes = new TextEncoder().encode(text);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    window.velmora.invoke('plugin:test|reply', { result: btoa(binary) }).then(
      (value) => done({ size: bytes.length, same: JSON.stringify(value) === text, length: value.length }),
      (e) => done({ error: String(e) }));`);
  assert.equal(r.error, undefined);
  assert.ok(r.size > 4.5e6, `${r.size} bytes`);
  assert.deepEqual([r.same, r.length], [true, 3000]);
});

test('stored mails reach the page through the real back end, their headers as stored', async () => {
  const user = 'bridge.reply';
  const mail = (id, subject, from, date) => ({
    id, subject, from_email: from, to_email: 'Jan Nowak <jan@example.com>', date,
    content: `Subject: ${subject}\r\n\r\nTreść wiadomości ${id}\r\n`, preview: 'stary podgląd', unread: true,
    mailbox_type: 'inbox', account_email: 'jan@example.com', original_mailbox: null, sender_type: null,
    ai_sensitive: false, created_at: '', updated_at: '',
  });
  assert.deepEqual(await app.invoke('set_current_user_id', { userId: user }), { ok: true, value: null });
  try {
    for (const m of [
      mail('m1', '=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=', '=?UTF-8?Q?Pawe=C5=82?= <p@example.com>', '2024-03-02T10:00:00Z'),
      mail('m2', 'Spotkanie 😀 "jutro" </script>', 'Anna <a@example.com>', '2024-03-01T10:00:00Z'),
    ]) assert.deepEqual(await app.invoke('save_mail_to_db', { mail: m }), { ok: true, value: null });
    const r = await app.invoke('get_mails_from_db', { mailboxType: 'inbox', accountEmail: 'jan@example.com', limit: 500 });
    assert.equal(r.ok, true, r.error);
    // Records keep their keys in their fields' order (looked at in the page: WebDriver's copy does not keep it),
    // and a list's row then gives its place in the list's order.
    const keys = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.velmora.invoke('get_mails_from_db', { mailboxType: 'inbox', accountEmail: 'jan@example.com', limit: 1 })
        .then((v) => done(Object.keys(v[0])), (e) => done(String(e)));`);
    assert.deepEqual(keys, ['id', 'subject', 'from_email', 'to_email', 'date', 'content', 'preview',
      'unread', 'mailbox_type', 'account_email', 'original_mailbox', 'sender_type', 'ai_sensitive', 'created_at',
      'updated_at', 'sort_key']);
    // Stored headers were decoded when their message was read: what still reads as an encoded word is
    // the sender's text, and is not decoded again.
    assert.deepEqual(r.value.map((m) => [m.id, m.subject, m.from_email, m.preview, m.content, m.unread, m.sender_type]), [
      ['m1', '=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=', '=?UTF-8?Q?Pawe=C5=82?= <p@example.com>',
        '=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=', '', true, ''],
      ['m2', 'Spotkanie 😀 "jutro" </script>', 'Anna <a@example.com>', 'Spotkanie 😀 "jutro" </script>', '', true, ''],
    ]);
  } finally {
    await app.invoke('delete_user_database', { userId: user });
    await app.invoke('set_current_user_id', { userId: null });
  }
  assert.deepEqual(await app.invoke('get_current_user_id'), { ok: true, value: null });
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

test('the save dialog: the chosen path, and that path with the filter\'s extension while no such file exists, may be written', async () => {
  const dir = app.home.dir;
  const save = (defaultPath) => app.script(`window.__saved = undefined;
    window.velmora.dialog.save({ defaultPath: arguments[0], filters: [{ name: 'CSV', extensions: ['csv'] }] })
      .then((p) => { window.__saved = p; }, (e) => { window.__saved = 'error: ' + e; });`, defaultPath);
  const answer = async (accept, path) => {
    await waitFor('the save dialog', async () => (await app.invoke('plugin:test|respond_dialog', { accept, path })).value);
    return waitFor('the answer', () => app.script('return window.__saved === undefined ? undefined : { v: window.__saved }')).then((r) => r.v);
  };
  const write = (path) => app.invoke('write_text_file_to_path', { path, content: 'a,b\n' });

  await save('kontakty.csv');
  assert.equal(await answer(false, ''), null);

  await save('kontakty.csv');
  assert.equal(await answer(true, `${dir}/eksport`), `${dir}/eksport`);
  assert.equal((await write(`${dir}/eksport`)).ok, true);
  assert.equal((await write(`${dir}/eksport.csv`)).ok, true);
  assert.equal(readFileSync(`${dir}/eksport.csv`, 'utf8'), 'a,b\n');
  const refused = await write(`${dir}/inny.csv`);
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^Błąd zapisu pliku '.*inny\.csv': ścieżka nie została wybrana w oknie zapisu$/);

  // A file of that name exists already: only the path the dialog asked about may be written.
  writeFileSync(`${dir}/zajete.csv`, 'stare');
  await save('kontakty.csv');
  assert.equal(await answer(true, `${dir}/zajete`), `${dir}/zajete`);
  assert.equal((await write(`${dir}/zajete.csv`)).ok, false);
  assert.equal(readFileSync(`${dir}/zajete.csv`, 'utf8'), 'stare');
  assert.equal((await write(`${dir}/zajete`)).ok, true);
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
