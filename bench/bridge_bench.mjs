// The bridge's round trip for the page's mail list: how long the page waits between calling
// `window.velmora.invoke('get_mails_from_db', ...)` and holding the parsed list of 500 mails, measured
// in the page itself, in the real window of the release binary under Xvfb (driven by WebDriver through
// tests/page/harness.js). See README.md in this folder for how to run it.
//
// Environment: VELMORA_BINARY (default build/release/src/velmora), BENCH_MAILS (500), BENCH_RUNS (50),
// BENCH_WARMUP (5).
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
if (!process.env.VELMORA_BINARY) process.env.VELMORA_BINARY = join(root, 'build/release/src/velmora');
if (!existsSync(process.env.VELMORA_BINARY)) {
  console.error(`bridge_bench: no binary at ${process.env.VELMORA_BINARY}; build the release build first (see README.md)`);
  process.exit(2);
}
const { VelmoraApp } = await import('../tests/page/harness.js');

const MAILS = Number(process.env.BENCH_MAILS || 500);
const RUNS = Number(process.env.BENCH_RUNS || 50);
const WARMUP = Number(process.env.BENCH_WARMUP || 5);
const USER = 'bench.user';
const ACCOUNT = 'jan.nowak@example.com';
// The page's own call for an open mailbox: the larger of 500 and the last count plus 100.
const LIST_ARGS = { mailboxType: 'inbox', accountEmail: ACCOUNT, limit: Math.max(500, MAILS + 100) };

// ---- a deterministic mailbox ----

function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = prng(20240611);
const pick = (a) => a[Math.floor(rand() * a.length)];
const between = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));

const WORDS = ('spotkanie projekt faktura termin umowa zespół raport klient oferta zamówienie przegląd budżet ' +
  'wdrożenie harmonogram prezentacja dokumentacja zgłoszenie aktualizacja serwer wersja płatność ' +
  'meeting invoice deadline contract review budget release schedule feedback proposal update ticket ' +
  'quarterly roadmap customer support shipment delivery approval request summary agenda notes').split(' ');
const PEOPLE = [['Anna Kowalska', 'anna.kowalska@firma.pl'], ['Piotr Wiśniewski', 'p.wisniewski@example.org'],
  ['Małgorzata Zając', 'm.zajac@biuro.example.com'], ['GitLab', 'gitlab@notifications.example.com'],
  ['Łukasz Dąbrowski', 'lukasz@dabrowski.example.net'], ['Newsletter Sklepu', 'news@sklep.example.pl'],
  ['John Miller', 'john.miller@partner.example.com'], ['Zespół Wsparcia', 'support@helpdesk.example.com']];
const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const encodedWord = (s) => `=?UTF-8?B?${b64(s)}?=`;
const sentence = (n) => {
  const w = Array.from({ length: n }, () => pick(WORDS));
  w[0] = w[0][0].toUpperCase() + w[0].slice(1);
  return `${w.join(' ')}.`;
};
// Quoted-printable of UTF-8 text, lines at most 76 characters.
function qp(text) {
  const out = [];
  for (const line of text.split('\n')) {
    let cur = '';
    for (const byte of Buffer.from(line, 'utf8')) {
      const ch = byte === 0x3d || byte > 0x7e || (byte < 0x20 && byte !== 0x09)
        ? `=${byte.toString(16).toUpperCase().padStart(2, '0')}` : String.fromCharCode(byte);
      if (cur.length + ch.length > 75) {
        out.push(`${cur}=`);
        cur = '';
      }
      cur += ch;
    }
    out.push(cur);
  }
  return out.join('\r\n');
}

function makeMail(i) {
  const [name, address] = pick(PEOPLE);
  const subjectText = `${pick(['Re: ', 'Fwd: ', '', '', ''])}${sentence(between(2, 12)).slice(0, -1)} #${1000 + i}`;
  // Some senders encode their headers even when plain ASCII would do; non-ASCII ones always are.
  const subject = /[^\x00-\x7f]/.test(subjectText) || rand() < 0.2 ? encodedWord(subjectText) : subjectText;
  const from = /[^\x00-\x7f]/.test(name) ? `${encodedWord(name)} <${address}>` : `${name} <${address}>`;
  const when = new Date(Date.UTC(2024, 0, 1) + i * 3 * 3600 * 1000 + between(0, 3000) * 1000);
  const date = `${DAYS[(when.getUTCDay() + 6) % 7]}, ${when.getUTCDate()} ${MONTHS[when.getUTCMonth()]} ` +
    `${when.getUTCFullYear()} ${when.toISOString().slice(11, 19)} +0000`;
  const boundary = `=_bench_${i}_${between(100000, 999999)}`;
  const headers = [
    `Received: from mail${between(1, 9)}.example.com (mail.example.com [192.0.2.${between(1, 254)}])`,
    `\tby mx.example.com with ESMTPS id ${between(1e8, 9e8)}; ${date}`,
    `DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1; h=from:to:subject:date;`,
    `\tbh=${b64(String(i)).padEnd(44, 'A')}; b=${b64(subjectText).slice(0, 60)}`,
    `Message-ID: <bench-${i}@example.com>`,
    `Date: ${date}`,
    `From: ${from}`,
    `To: Jan Nowak <${ACCOUNT}>`,
    `Subject: ${subject}`,
    'MIME-Version: 1.0',
    `Content-Type: multipart/alternative; boundary="${boundary}"`,
  ];
  // Paragraphs are added until the whole message has the size drawn for it.
  const target = between(2048, 20480);
  const paragraphs = [];
  let text;
  let content = '';
  while (Buffer.byteLength(content) < target) {
    paragraphs.push(Array.from({ length: between(2, 6) }, () => sentence(between(6, 18))).join(' '));
    text = `Dzień dobry,\n\n${paragraphs.join('\n\n')}\n\nPozdrawiam,\n${name}`;
    const html = `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="font-family:Arial">` +
      `<p>Dzień dobry,</p>${paragraphs.map((p) => `<p>${p}</p>`).join('')}<p>Pozdrawiam,<br>${name}</p></body></html>`;
    content = [
      ...headers,
      '',
      `--${boundary}`,
      'Content-Type: text/plain; charset=utf-8',
      'Content-Transfer-Encoding: quoted-printable',
      '',
      qp(text),
      `--${boundary}`,
      'Content-Type: text/html; charset=utf-8',
      'Content-Transfer-Encoding: quoted-printable',
      '',
      qp(html),
      `--${boundary}--`,
      '',
    ].join('\r\n');
  }
  return {
    id: `${ACCOUNT}-inbox-${10000 + i}`,
    subject,
    from_email: from,
    to_email: `Jan Nowak <${ACCOUNT}>`,
    date,
    content,
    preview: text.slice(0, 120),
    unread: rand() < 0.3,
    mailbox_type: 'inbox',
    account_email: ACCOUNT,
    original_mailbox: null,
    sender_type: pick(['human', 'automated', null]),
    ai_sensitive: false,
    created_at: '',
    updated_at: '',
  };
}

// ---- the run ----

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
const median = (sorted) => {
  const m = sorted.length >> 1;
  return sorted.length % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
};

async function expectOk(what, promise) {
  const r = await promise;
  if (!r.ok) throw new Error(`${what}: ${r.error}`);
  return r.value;
}

const app = await VelmoraApp.start();
try {
  await expectOk('set_current_user_id', app.invoke('set_current_user_id', { userId: USER }));
  const mails = Array.from({ length: MAILS }, (_, i) => makeMail(i));
  const bytes = mails.reduce((n, m) => n + Buffer.byteLength(m.content), 0);
  for (let i = 0; i < mails.length; i += 25) {
    const failed = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      Promise.all(arguments[0].map((mail) => window.velmora.invoke('save_mail_to_db', { mail }).then(() => null, (e) => String(e))))
        .then((r) => done(r.filter(Boolean)), (e) => done([String(e)]));`, mails.slice(i, i + 25));
    if (failed.length) throw new Error(`save_mail_to_db: ${failed[0]}`);
  }
  const check = await expectOk('get_mails_from_db', app.invoke('get_mails_from_db', LIST_ARGS));
  if (!Array.isArray(check) || check.length !== MAILS) throw new Error(`get_mails_from_db gave ${check && check.length} mails`);
  const replyBytes = Buffer.byteLength(JSON.stringify(check));
  console.log(`store: ${MAILS} mails, content ${(bytes / 1024).toFixed(0)} KiB in all ` +
    `(${(bytes / MAILS / 1024).toFixed(1)} KiB each on average); reply ${(replyBytes / 1024).toFixed(0)} KiB of JSON`);

  const times = [];
  for (let run = 0; run < WARMUP + RUNS; run++) {
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const t0 = performance.now();
      window.velmora.invoke('get_mails_from_db', arguments[0]).then(
        (v) => { const t1 = performance.now(); done({ ms: t1 - t0, n: Array.isArray(v) ? v.length : -1 }); },
        (e) => done({ error: String(e) }));`, LIST_ARGS);
    if (r.error || r.n !== MAILS) throw new Error(`run ${run}: ${r.error || `${r.n} mails`}`);
    if (run >= WARMUP) times.push(r.ms);
  }
  times.sort((a, b) => a - b);
  const f = (x) => x.toFixed(1);
  console.log(`get_mails_from_db round trip over ${RUNS} runs (after ${WARMUP} warm-up): ` +
    `median ${f(median(times))} ms, p95 ${f(quantile(times, 0.95))} ms, ` +
    `min ${f(times[0])} ms, max ${f(times[times.length - 1])} ms`);
} finally {
  await app.stop();
}
