// The page's own HTTPS requests and a test run's certificate: without the automation-mode allowance the
// web view refuses a certificate of the test CA; with it, exactly that certificate is accepted for the
// loopback names, and any other certificate is still refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { FakeAi, openaiText } from './peers/fake_ai.js';
import { pageReady } from './page_support.js';

let dir;
let pki;
let trusted;
let other;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-tls-'));
  chmodSync(dir, 0o755);
  pki = makeTestPki(dir);
  const otherDir = join(dir, 'other');
  mkdirSync(otherDir);
  trusted = await FakeAi.start({ tls: pki });
  other = await FakeAi.start({ tls: makeTestPki(otherDir) });
  trusted.handle(() => openaiText('ok'));
  other.handle(() => openaiText('ok'));
});

after(async () => {
  for (const s of [trusted, other]) if (s) await s.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The outcome of one fetch from the page: the status, or the error's text.
const fetchFrom = (app, url) => app.driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  fetch(arguments[0], { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
    .then((r) => done({ status: r.status }), (e) => done({ error: String(e) }));`, url);

test('without the allowance the test CA\'s certificate is refused', async () => {
  const app = await VelmoraApp.start({ env: { no_proxy: '127.0.0.1,localhost' } });
  try {
    await pageReady(app);
    const r = await fetchFrom(app, trusted.url('/v1/chat/completions'));
    assert.ok(r.error, JSON.stringify(r));
    assert.equal(trusted.requests().length, 0);
  } finally {
    await app.stop();
  }
});

test('with it, that one certificate is accepted for the loopback names, and no other', async () => {
  const app = await VelmoraApp.start({ env: { no_proxy: '127.0.0.1,localhost', VELMORA_TEST_TRUSTED_CERTIFICATE: pki.cert } });
  try {
    await pageReady(app);
    assert.deepEqual(await fetchFrom(app, trusted.url('/v1/chat/completions')), { status: 200 });
    assert.deepEqual(await fetchFrom(app, `https://localhost:${trusted.port}/v1/chat/completions`), { status: 200 });
    assert.equal(trusted.requests().length, 2);
    const r = await fetchFrom(app, other.url('/v1/chat/completions'));
    assert.ok(r.error, JSON.stringify(r));
    assert.equal(other.requests().length, 0);
    assert.match(app.logs(), /the test certificate is accepted for the loopback host names/);
  } finally {
    await app.stop();
  }
});
