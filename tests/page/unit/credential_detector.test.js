// The page's credential detector, a pure module: the shared table of credential mails, the page's
// own edge cases, its helpers and its messages. Runs under node's test runner, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as detector from '../../../frontend/js/mail/credential_detector.js';

const {
  getMailTextForSensitivityCheck, buildSensitivityScanText, decodeQuotedPrintableForSensitivity,
  detectSensitiveCredentials, isAIAccessBlockedForMail, getAIBlockedMailMessage,
} = detector;

const table = JSON.parse(readFileSync(new URL('../../fixtures/credentials/cases.json', import.meta.url), 'utf8'));

// A field is a text, or a list of lines that a mail joins with CR LF.
const field = (v) => (Array.isArray(v) ? v.join('\r\n') : v);
const pageMail = (c) => Object.fromEntries(Object.entries({ ...c.mail, ...(c.page.mail ?? {}) }).map(([k, v]) => [k, field(v)]));

test('the module exports exactly the detector operations', () => {
  assert.deepEqual(Object.keys(detector).sort(), [
    'buildSensitivityScanText', 'decodeQuotedPrintableForSensitivity', 'detectSensitiveCredentials',
    'getAIBlockedMailMessage', 'getMailTextForSensitivityCheck', 'isAIAccessBlockedForMail',
  ]);
});

test('shared table: every mail gives the reasons the table lists', async (t) => {
  assert.ok(table.cases.filter((c) => c.blocked).length >= 20);
  assert.ok(table.cases.filter((c) => !c.blocked).length >= 10);
  for (const c of table.cases) {
    await t.test(c.name, () => {
      const result = detectSensitiveCredentials(pageMail(c));
      assert.deepEqual(result.reasons, c.page.reasons);
      assert.equal(result.blocked, c.page.reasons.length > 0);
    });
  }
});

// The limits of the checks have one owner, the limits table of credential_rules.json: a bound inside
// a value that a check reads (the capture named tok) is written as the limit's placeholder, in capitals
// ("{{VALUE_MIN_LENGTH},64}"), never as its number, so that changing the limit moves the templates with it.
// A number there that equals a limit, or is one off it (a first character and the rest), fails here.
// Write the placeholder; or, when the number is a length of its own that no limit means, list it here
// with the reason.
const OWN_BOUNDS = new Map([
  ['[0-9]{6,8}', 'digits on a line of their own (TOK_LINE): how long such codes are; no check reads their length'],
]);

// The end of the group that opens at `from` (just after its "("), past escapes and classes.
function groupEnd(text, from) {
  let depth = 1;
  for (let i = from; i < text.length; i += 1) {
    const c = text[i];
    if (c === '\\') i += 1;
    else if (c === '[') {
      for (i += 1; i < text.length && text[i] !== ']'; i += 1) if (text[i] === '\\') i += 1;
    } else if (c === '(') depth += 1;
    else if (c === ')' && (depth -= 1) === 0) return i;
  }
  return text.length;
}

test('a bound of a value that a check reads is a limit of the limits table, never its number written again', () => {
  const rules = JSON.parse(readFileSync(new URL('../../../frontend/js/mail/credential_rules.json', import.meta.url), 'utf8'));
  const limits = Object.entries(rules.limits).filter(([, v]) => typeof v === 'number');
  const expand = (text) => {
    for (let round = 0; round <= Object.keys(rules.fragments).length; round += 1) {
      const next = text.replace(/\{([A-Z_]+)\}/g, (all, name) => rules.fragments[name] ?? all);
      if (next === text) return text;
      text = next;
    }
    return text;
  };
  const found = [];
  const used = new Set();
  rules.rules.forEach((rule, index) => {
    if (rule.check === 'none') return;
    const text = expand(rule.template);
    for (let at = text.indexOf('(?<tok>'); at >= 0; at = text.indexOf('(?<tok>', at + 1)) {
      const value = text.slice(at, groupEnd(text, at + 7) + 1);
      // A quantifier whose bounds are numbers or placeholders, after the atom it repeats.
      const bound = /(\[(?:\\.|[^\]\\])*\]|\\.|[^\\])\{(\d+|\{[A-Z_]+\})(?:,(\d*|\{[A-Z_]+\}))?\}/gu;
      for (const m of value.matchAll(bound)) {
        const numbers = [m[2], m[3]].filter((b) => b !== undefined && /^\d+$/.test(b)).map(Number);
        const near = limits.filter(([, v]) => numbers.some((n) => Math.abs(n - v) <= 1)).map(([k]) => k);
        if (near.length === 0) continue;
        if (OWN_BOUNDS.has(m[0])) {
          used.add(m[0]);
          continue;
        }
        found.push(`rule ${index} (${rule.reason}, ${rule.check}): "${m[0]}" in ${value} is a number of ${near.join(', ')}`);
      }
    }
  });
  assert.deepEqual(found, []);
  assert.deepEqual([...OWN_BOUNDS.keys()].filter((k) => !used.has(k)), [], 'a bound listed as its own that no template holds any more');
});

test('the notice words are written as the capital check looks them up: in small letters, each once', () => {
  const { notice_words: words } = JSON.parse(readFileSync(new URL('../../../frontend/js/mail/credential_rules.json', import.meta.url), 'utf8'));
  assert.deepEqual(words.filter((w) => w !== w.toLowerCase() || /\s/u.test(w)), []);
  assert.equal(new Set(words).size, words.length);
});

const content = (text) => ({ content: text });

// A small seeded generator of non-negative integers (mulberry32), so that random texts repeat.
function randomInts(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return (t ^ (t >>> 14)) >>> 0;
  };
}
const reasonsOf = (mail) => detectSensitiveCredentials(mail).reasons;

test('the page\'s edge cases', async (t) => {
  const qpHaslo = 'Nowe has=C5=82o: Zima2024';
  const cases = [
    ['hasło with an eight-character value in the subject', { subject: 'hasło: Abcd1234' }, ['password-value']],
    ['password with three characters', content('password: abc'), []],
    ['verification code, colon, six digits', content('verification code: 592637'), ['otp-code']],
    // Reversed: the wider wordings read "is" between the keyword and the code.
    ['verification code is six digits', content('verification code is 592637'), ['otp-code']],
    ['kod, blank, four digits', content('kod 1234'), ['otp-code']],
    ['kod, another word, a postal code', content('kod pocztowy 00-950'), []],
    ['PIN, equals sign, four digits', content('PIN=1234'), ['password-value']],
    ['api_key with twelve letters', content('api_key=abcdefghijkl'), ['api-token']],
    ['api_key with eleven letters', content('api_key=abcdefghijk'), []],
    ['authorization header', content('Authorization: Bearer abc'), ['auth-header']],
    ['password in bold, colon outside', content('<b>Password</b>: Ab12'), ['password-value']],
    ['quoted-printable hasło', content(qpHaslo), ['password-value']],
    ['login line, hasło on the next', content('login: jan@firma.pl\nhasło: Abcd1234'), ['password-value', 'credentials-pair']],
    ['reset password only', content('reset password'), ['password-reset-link']],
    ['no mail', null, []],
    ['all fields empty', { subject: '', preview: '' }, []],
  ];
  for (const [name, mail, reasons] of cases) await t.test(name, () => assert.deepEqual(reasonsOf(mail), reasons));
  await t.test('a percent sign keeps the quoted-printable undecoded', () => {
    const text = `${qpHaslo}\n100% pewne`;
    assert.equal(decodeQuotedPrintableForSensitivity(text), text);
    assert.ok(!buildSensitivityScanText(text).includes('hasło'));
  });
});

test('the mail text joins the five fields, missing ones empty', () => {
  assert.equal(getMailTextForSensitivityCheck(null), '');
  assert.equal(getMailTextForSensitivityCheck(undefined), '');
  assert.equal(getMailTextForSensitivityCheck({ subject: 'S', to_email: 'T', content: 'C', date: 'x' }), 'S\n\nT\n\nC');
  assert.equal(getMailTextForSensitivityCheck({ preview: 0, from_email: null }), '\n\n\n0\n');
});

test('scan text: the text, tags as blanks, and the quoted-printable decoding of both', () => {
  assert.equal(buildSensitivityScanText('a<b>c'), 'a<b>c\na c');
  assert.equal(buildSensitivityScanText('<i>=C5=82</i>=\n!'), '<i>=C5=82</i>=\n!\n =C5=82 =\n!\n<i>ł</i>!\n ł !');
  // Tags as blanks, exactly as the pattern "<[^>]*>" replaces them.
  const pieces = ['<', '>', 'a', '<b', 'c>', ' ', '<<', '>>', '\n', 'ł'];
  const next = randomInts(7);
  for (let round = 0; round < 3000; round += 1) {
    let s = '';
    for (let k = next() % 12; k > 0; k -= 1) s += pieces[next() % pieces.length];
    assert.equal(buildSensitivityScanText(s).split('\n').slice(s.split('\n').length).join('\n'), s.replace(/<[^>]*>/g, ' '), JSON.stringify(s));
  }
});

test('quoted-printable decoding', () => {
  assert.equal(decodeQuotedPrintableForSensitivity(undefined), '');
  assert.equal(decodeQuotedPrintableForSensitivity(null), '');
  assert.equal(decodeQuotedPrintableForSensitivity(42), 42);
  assert.equal(decodeQuotedPrintableForSensitivity('a=\r\nb=\nc'), 'abc');
  assert.equal(decodeQuotedPrintableForSensitivity('has=C5=82o %C5%82'), 'hasło ł');
  assert.equal(decodeQuotedPrintableForSensitivity('=C5'), '=C5', 'bytes that are no UTF-8');
  assert.equal(decodeQuotedPrintableForSensitivity('50% =C5=82'), '50% =C5=82');
});

test('blocked for AI: the stored flag (read as every flag of a record is read) or the detector', () => {
  assert.equal(isAIAccessBlockedForMail(null), false);
  for (const flag of [true, 1, '1', 'true']) assert.equal(isAIAccessBlockedForMail({ subject: 'Hi', ai_sensitive: flag }), true);
  for (const flag of [false, 0, '0', 'yes', 'TRUE', null]) assert.equal(isAIAccessBlockedForMail({ subject: 'Hi', ai_sensitive: flag }), false);
  assert.equal(isAIAccessBlockedForMail({ subject: 'Twój kod to 592637', ai_sensitive: false }), true);
});

test('the refusal message, Polish and any other language', () => {
  const hit = { content: 'hasło: Zima2024' };
  const flagged = { subject: 'Hi', ai_sensitive: 1 };
  assert.equal(getAIBlockedMailMessage(hit, 'pl'),
    'Wykryto dane uwierzytelniające (hasło, kod lub token). AI nie ma dostępu do tej wiadomości.');
  assert.equal(getAIBlockedMailMessage(flagged, 'pl'), 'AI zablokowane dla tej wiadomości.');
  assert.equal(getAIBlockedMailMessage(hit, 'en'),
    'Detected credential data (password, code, or token). AI cannot access this message.');
  assert.equal(getAIBlockedMailMessage(flagged, 'de'), 'AI is blocked for this message.');
});

// The two patterns written to spare the engine, as the module holds them, against their plain form.
test('the rewritten private-key and credentials-pair patterns match exactly what their plain forms match', () => {
  const source = readFileSync(new URL('../../../frontend/js/mail/credential_detector.js', import.meta.url), 'utf8');
  const held = (reason) => {
    const line = source.split('\n').find((l) => l.startsWith(`  ['${reason}', /`));
    return new RegExp(line.slice(line.indexOf('/') + 1, line.lastIndexOf('/iu')), 'iu');
  };
  const forms = [
    [held('private-key'), /-----BEGIN\s+(RSA|OPENSSH|EC|PGP)?\s*PRIVATE KEY-----/iu],
    [held('credentials-pair'), /\b(login|username|użytkownik|uzytkownik|email|e-mail)\b[\s:\-=]{0,6}[^\n]{1,80}\n?[^\n]{0,80}\b(password|passwd|hasł[oae]?|hasl[oae]?|pin)\b[\s:\-=]{0,6}[^\s\n]{4,}/iu],
  ];
  const pieces = [
    ['-----BEGIN', ' ', '  ', '\n', '\t', 'RSA', 'EC', 'PGP', 'DSA', 'PRIVATE KEY-----', 'PRIVATE  KEY-----', 'x'],
    [' ', '  ', '\n', '\n\n', ':', '-', 'login', 'email', 'e-mail', 'password', 'hasło', 'pin', 'abcd', 'ab', 'x',
      'x'.repeat(79), 'y'.repeat(81), '\t', '1234', 'ż'],
  ];
  const next = randomInts(11);
  const hits = [0, 0];
  for (let round = 0; round < 20000; round += 1) {
    forms.forEach(([rewritten, plain], i) => {
      let s = '';
      for (let k = 1 + (next() % 8); k > 0; k -= 1) s += pieces[i][next() % pieces[i].length];
      const expected = plain.test(s);
      hits[i] += expected;
      assert.equal(rewritten.test(s), expected, JSON.stringify(s));
    });
  }
  assert.ok(hits[0] > 30 && hits[1] > 30, String(hits));
});

test('hostile text of 200 KB is scanned to the end', () => {
  const rep = (s) => s.repeat(Math.ceil(200000 / s.length));
  for (const text of [rep('<b '), rep('login email '), rep('-----BEGIN '), rep('your code is ABCDEF '), rep('&#x;&amp;\u200b\u00ad'),
    rep('your api token is '), rep('promo code: '), `token: ${rep('aaaaaaaaaa-')}`]) {
    assert.deepEqual(reasonsOf(content(text)), []);
  }
  assert.deepEqual(reasonsOf(content(`${rep('<b login ')}\nKod SMS: 592637`)), ['otp-code']);
});
