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

// The table is read as it is written: every word list in the folded form the detector compares with
// (small letters, no marks, the table's letter folds), each word once; every limit a whole number; and
// every word list and limit read by the page's detector (the back end reads them by the same names).
const rules = JSON.parse(readFileSync(new URL('../../../frontend/js/mail/credential_rules.json', import.meta.url), 'utf8'));
const source = readFileSync(new URL('../../../frontend/js/mail/credential_detector.js', import.meta.url), 'utf8');
const folded = (w) => [...w.normalize('NFKC').toLowerCase().normalize('NFD').replace(/\p{M}/gu, '')]
  .map((ch) => rules.fold_letters[ch] ?? ch).join('');

test('the table: words written folded, each once; limits whole numbers; every entry read', () => {
  for (const [name, words] of Object.entries(rules.words)) {
    assert.deepEqual(words.filter((w) => w !== folded(w) || w.trim() !== w || w === ''), [], name);
    assert.equal(new Set(words).size, words.length, `${name} holds a word twice`);
  }
  assert.deepEqual(Object.entries(rules.limits).filter(([, v]) => !Number.isInteger(v) || v < 0), []);
  const unread = [...Object.keys(rules.words), ...Object.keys(rules.limits)].filter((k) => !new RegExp(`\\b${k}\\b`).test(source));
  assert.deepEqual(unread, []);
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
// The floor holds to the seven patterns as a Unicode-aware engine reads them (the flags iu): whatever
// one of them matches in a text, the detector gives that pattern's reason for the text (the floor reads
// the text folded, where a character that is no ASCII letter or digit bounds a word, so it may find more).
test('the floor finds whatever the seven plain patterns find', () => {
  const plain = [
    ['password-value', /\b(password|passwd|passcode|hasł[oae]?|hasl[oae]?|pin)\b\s*[:=]\s*["']?[^\s"'<>]{4,}["']?/iu],
    ['otp-code', /\b(otp|kod(?:\s+jednorazowy)?|verification code|security code|one[-\s]?time(?:\s+password)?|2fa|mfa)\b[\s:\-=]{0,8}\d{4,10}\b/iu],
    ['api-token', /\b(api[_\s-]?key|secret|access[_\s-]?token|refresh[_\s-]?token|bearer)\b\s*[:=]\s*["']?[A-Za-z0-9_\-.=]{12,}["']?/iu],
    ['private-key', /-----BEGIN\s+(RSA|OPENSSH|EC|PGP)?\s*PRIVATE KEY-----/iu],
    ['auth-header', /\bauthorization\s*:\s*bearer\s+[A-Za-z0-9\-._~+/]+=*/iu],
    ['credentials-pair', /\b(login|username|użytkownik|uzytkownik|email|e-mail)\b[\s:\-=]{0,6}[^\n]{1,80}\n?[^\n]{0,80}\b(password|passwd|hasł[oae]?|hasl[oae]?|pin)\b[\s:\-=]{0,6}[^\s\n]{4,}/iu],
    ['password-reset-link', /\b(reset(?:uj)?\s+hasł[oae]?|reset\s+password|temporary password|tymczasowe hasł[oae]?)\b/iu],
  ];
  const pieces = ['password', 'HASŁO', 'hasla', 'PIN', 'passcode', 'kod', 'OTP', 'jednorazowy', 'one-time', 'one time',
    'verification code', '2FA', 'api_key', 'access token', 'secret', 'bearer', '-----BEGIN', 'RSA', 'PRIVATE KEY-----',
    'authorization', 'login', 'e-mail', 'UŻYTKOWNIK', 'reset', 'resetuj', 'temporary', 'tymczasowe', ':', '=', '-', ' ',
    '  ', '\n', '\t', '\u00a0', '\u2003', '"', "'", '<', '1234', '123456', '12345678901', 'abcd', 'ab', 'abcdefghijkl',
    'x'.repeat(79), 'ż', '_', '.', 'é'];
  // JavaScript's \b and \d are ASCII even with the flag u: written here as Unicode word bounds and digits.
  const W = '[\\p{L}\\p{N}_]';
  const unicode = (re) => new RegExp(re.source.replaceAll('\\b', `(?:(?<=${W})(?!${W})|(?<!${W})(?=${W}))`)
    .replaceAll('\\d', '\\p{Nd}'), 'iu');
  plain.forEach((p) => { p[1] = unicode(p[1]); });
  const next = randomInts(11);
  const hits = plain.map(() => 0);
  // Each round a pattern's skeleton, its slots now and then replaced or separated by random pieces, so
  // that texts land on both sides of every pattern's edges.
  const seps = [':', '=', ' ', '', ' : ', '\u00a0', '\n', '-'];
  const skeletons = [
    [['password', 'HASŁO', 'hasla', 'PIN', 'passcode'], seps, ['abcd', 'abc', 'ab"cd', "'abcd'", 'x<y>z']],
    [['kod', 'OTP', 'kod jednorazowy', 'one-time', 'one time password', '2FA'], seps, ['1234', '123', '12345678901', '\u0661\u0662\u0663\u0664', '1234a']],
    [['api_key', 'API KEY', 'access token', 'refresh-token', 'secret', 'bearer'], seps, ['abcdefghijkl', 'abc.def-ghi_j', 'abcdefghijk']],
    [['-----BEGIN', '----BEGIN'], [' ', '  ', '', '\n'], ['RSA', '', 'EC', 'DSA'], ['', ' '], ['PRIVATE KEY-----', 'PRIVATE KEY----']],
    [['authorization', 'xauthorization'], [':', ' :', '='], [' ', ''], ['bearer', 'basic'], [' ', '', '\t'], ['abc+/==', 'eyJ.x~y', '']],
    [['login', 'username', 'UŻYTKOWNIK', 'e-mail'], seps, ['jan', '', 'x'.repeat(79), 'y'.repeat(85)], ['\n', '', '\n\n'],
      ['', 'moje ', 'z'.repeat(80)], ['password', 'HASŁO', 'pin'], seps, ['abcd', 'ab']],
    [['reset', 'RESETUJ', 'tymczasowe', 'temporary', 'preset'], [' ', '', '\n'], ['hasło', 'HASŁA', 'password', 'passwords', 'hasłx'], ['', '.', 'x']],
  ];
  const noise = () => pieces[next() % pieces.length];
  for (let round = 0; round < 12000; round += 1) {
    let s = next() % 2 ? noise() : '';
    if (round % 3 === 0) for (let k = 2 + (next() % 7); k > 0; k -= 1) s += noise();
    else {
      for (const slot of skeletons[next() % skeletons.length]) {
        if (next() % 7 === 0) s += noise();
        s += next() % 8 === 0 ? noise() : slot[next() % slot.length];
      }
    }
    if (next() % 2) s += noise();
    const found = detectSensitiveCredentials(content(s)).reasons;
    plain.forEach(([reason, re], i) => {
      if (!re.test(s)) return;
      hits[i] += 1;
      assert.ok(found.includes(reason), `${reason} on ${JSON.stringify(s)}`);
    });
  }
  assert.ok(hits.every((n) => n > 20), String(hits));
});

test('hostile text of 200 KB is scanned to the end', () => {
  const rep = (s) => s.repeat(Math.ceil(200000 / s.length));
  for (const text of [rep('<b '), rep('login email '), rep('-----BEGIN '), rep('your code is abcdef '), rep('&#x;&amp;\u200b\u00ad'),
    rep('your api token is '), rep('promo code: '), `token: ${rep('aaaaaaaaaa-')}`]) {
    assert.deepEqual(reasonsOf(content(text)), []);
  }
  assert.deepEqual(reasonsOf(content(`${rep('<b login ')}\nKod SMS: 592637`)), ['otp-code']);
  // A code of capital letters after "code is" is a code, however often it stands there.
  assert.deepEqual(reasonsOf(content(rep('your code is ABCDEF '))), ['otp-code']);
});
