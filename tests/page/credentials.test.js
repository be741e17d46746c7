// The page's credential detector in the real engine: the texts it blocks and why, a credential mail
// flagged by the store as it is saved, and the flow of opening one that is not flagged (the flag
// stored once, the list marked).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, sleep, waitFor } from './page_support.js';

let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
});

// [what, mail fields, expected reasons]
const QP_HASLO = 'Twoje has=C5=82o: Xk9mQ2pL';
const CASES = [
  ['hasło, a colon and eight letters and digits', { subject: 'Twoje hasło: Xk9mQ2pL' }, ['password-value']],
  ['password with a three-character value', { subject: 'password: abc' }, []],
  ['verification code, a colon, six digits', { content: 'Your verification code: 482913' }, ['otp-code']],
  ['verification code is six digits', { content: 'Your verification code is 482913' }, ['otp-code']],
  ['kod and four digits', { content: 'kod 4821' }, ['otp-code']],
  ['kod, another word, a postal code', { content: 'kod pocztowy 00-950' }, []],
  ['PIN, an equals sign, four digits', { content: 'PIN=4821' }, ['password-value']],
  ['api_key, an equals sign, twelve letters', { content: 'api_key=abcdefghijkl' }, ['api-token']],
  ['api_key with eleven letters', { content: 'api_key=abcdefghijk' }, []],
  ['Authorization: Bearer and a token', { content: 'Authorization: Bearer abc.def' }, ['auth-header']],
  // The block's first line reads as a key's value too.
  ['a private key block', { content: '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==' }, ['api-token', 'private-key']],
  ['Password in bold, the colon outside', { content: '<p><b>Password</b>: Xy12</p>' }, ['password-value']],
  ['hasło written in quoted-printable', { content: QP_HASLO }, ['password-value']],
  ['the same with a percent sign and a blank: not decoded', { content: `${QP_HASLO}\n100% pewne` }, []],
  ['a login line, then hasło on the next', { content: 'Login: jan@firma.pl\nhasło: Qw3rty12' }, ['password-value', 'credentials-pair']],
  ['only reset password', { subject: 'Please reset password soon' }, ['password-reset-link']],
  ['a password given as one capitalised word', { content: 'Twoje hasło to Sloneczko!' }, ['password-value']],
  ['an ordinary mail', { subject: 'Spotkanie w piątek', content: 'Do zobaczenia o 10:00, sala 2.' }, []],
  // The kinds the reading tells apart: values that stand further from their word or in another shape,
  // and look-alikes that are no secret.
  ['a door code typed with the keypad sign', { content: 'Kod do drzwi wejściowych: 4821#' }, ['password-value', 'otp-code']],
  ['a password in a database address', { content: 'DATABASE_URL=postgres://app:Tr0ub4dor9@db.example.com/prod' }, ['password-value']],
  ['backup codes one per table cell, the word above', {
    content: '<p>Your backup codes:</p><table><tr><td>4821-9930</td><td>7712-0045</td></tr><tr><td>5521-8873</td><td>0931-4410</td></tr></table>',
  }, ['otp-code']],
  ['a code of capitals after its label', { content: 'Your verification code: QXTRMV' }, ['otp-code']],
  ['a PIN a longer phrase away from its word', { content: 'The PIN to sign in to the portal on your phone: 5829' }, ['password-value']],
  ['a password on the line below the word that points there', { content: 'Your new password is below:\nGr8Lakes!2024' }, ['password-value']],
  ['a notice that the password was changed, with advice to reset it', {
    subject: 'Your password was changed', content: 'Your password was changed today. If this was not you, reset your password in the app.',
  }, []],
  ['a booking confirmation code', { subject: 'Your booking at Hotel Aster', content: 'Confirmation code: 4KQ9PZ. Check-in from 15:00.' }, []],
  ['a hexadecimal error number near a key word', { content: 'The license key check failed with error 0x80070005.' }, []],
  ['a card security code after the expiry', { content: 'Card 4532 7700 1234 5678, exp 11/26, CVV 492' }, ['otp-code']],
  ['a reply whose own line answers the quoted question', { content: 'Hx7pR2qm\n\n> Could you send me the wifi password?' }, ['password-value']],
  ['a setup key written in groups', { content: 'Your authenticator setup key:\n\nKRUG Y4TB 2MXQ 7PLA' }, ['api-token']],
  ['a recovery phrase below its word', {
    content: 'recovery phrase:\nlunar pebble cactus ribbon maple tunnel violin orange gravel stool kitten meadow',
  }, ['private-key']],
  ['a password option after a user option', { content: 'docker login -u ci -p Rv7xK2qpLm registry.local' }, ['password-value']],
  ['a newsletter confirmation link', {
    subject: 'Potwierdź zapis', content: '<a href="https://news.example.pl/newsletter/potwierdz?id=2f9743418bd382a115e573c7e9c7194e">Potwierdzam zapis</a>',
  }, []],
  // A quoted-printable part read as its reader reads it: "pin=C4=87" is the word "pinć", "pin=" at a
  // line's end a word cut by a soft line break.
  ['words after "pin" in a quoted-printable message', {
    content: 'From: biuro@example.pl\r\nSubject: Tablica\r\nContent-Type: text/plain; charset=utf-8\r\n'
      + 'Content-Transfer-Encoding: quoted-printable\r\n\r\nPrzypnij kartk=C4=99 pin=\r\nezk=C4=85, wisi tam pin=C4=87 kartek.',
  }, []],
  ['a code after "Enter this code" and a phrase with its colon', { content: 'Enter this code to continue: 604-218' }, ['otp-code']],
  ['nine digits in threes right after a qualified code word', { content: 'użyj kodu autoryzacyjnego 449 102 837.' }, ['otp-code']],
  ['the number a new-device mail asks for at the end of a long sentence', {
    subject: 'Potwierdzenie nowego urządzenia',
    content: 'Aby dokończyć dodawanie nowego urządzenia do konta, wpisz w okienku na ekranie następujący ciąg cyfr: 4419027.',
  }, ['otp-code']],
  ['a PGP private key block', { content: '-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZk3x\n-----END PGP PRIVATE KEY BLOCK-----' }, ['private-key']],
  ['a PGP public key block', { content: '-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZk3x\n-----END PGP PUBLIC KEY BLOCK-----' }, []],
  ['a lock code spaced digit by digit at the end of its sentence', { content: 'Szafka nr 48, szyfr: 0 7 3 1. Prosimy go nie udostępniać.' }, ['password-value']],
  ['a gate code keyed in with its sign', { content: 'Punch #2580 on the gate keypad.' }, ['password-value']],
  ['a BLIK code', { content: 'Mamo, wyślij mi BLIKa 739 204, płacę za bilet.' }, ['otp-code']],
  // Values that stand in the shapes and places people write them: a pairing code's groups, a lock
  // code keyed in, a card's back, a reply under its quoted question, a phrase counted; and look-alikes.
  ['a pairing code in dashed groups alone on its line', {
    content: 'Open example.com/tv on your phone and type the code shown below:\n\nQXTV-8MRW',
  }, ['otp-code']],
  ['a lock code keyed in later in its sentence', {
    content: 'The back gate has a keypad by the bins, so just punch in 7314 and push.',
  }, ['password-value']],
  ['a recovery key of equal digit groups below its word', {
    content: 'Your drive recovery key is saved. Here it is:\n\n204716-559310-871265-044392-613027-298854-730166-185540',
  }, ['api-token']],
  ['a card number and the digits on its back', {
    content: 'Zapłać moją kartą:\n\n4556 7375 8689 9855\nważna do 08/28\nkod z tyłu 731',
  }, ['otp-code']],
  ['backup codes in pairs of equal groups under their heading', {
    content: 'Kody zapasowe:\n\n 5129 8830    1047 6621\n 9913 4402    3385 7106',
  }, ['otp-code']],
  ['a short reply line under a quoted question', {
    content: 'its 8351 now\n\n> what is the new PIN for the garage door?',
  }, ['password-value']],
  ['a password after the label that ends its long sentence', {
    content: 'The password for the shared folder is the office street name followed by the number of the building, so: Marsh42',
  }, ['password-value']],
  ["a password's value after \"now\"", { content: "fyi the router password's now lantern-cove-nine" }, ['password-value']],
  ['twelve words with their count, no phrase word', {
    content: 'marble tunnel frost hazard pepper civil ankle stove ribbon glide tiger fossil\n\n12 words, in this order.',
  }, ['private-key']],
  ['a PUK with its digits', { content: 'PUK: 48213907' }, ['otp-code']],
  ['a "#" inside an address\'s password', { content: 'mysql://app:Pierogi#2026@10.20.0.15:3306/shop' }, ['password-value']],
  ['an invitation link with a short mixed token', {
    content: 'Dołącz: https://app.example.pl/dolacz/9Hk2pQzX7mV4tR8w',
  }, ['sign-in-link']],
  ['an event page named by words and a year', {
    content: 'Join: https://events.example.com/join/spring-community-meetup-2026',
  }, []],
  ['a newsletter naming the commonest passwords', {
    content: 'The passwords people still pick are 123456, qwerty123 and iloveyou.',
  }, []],
  ['product codes with quantities and net prices', { content: 'Kabel HDMI (kod: KBL-H2M-07B) - 25 szt. po 18,50 zł netto' }, []],
  ['a password to try later in its sentence', { content: 'skaner po aktualizacji chce hasło, spróbuj Parter7Skan' }, ['password-value']],
  ['a password word stored as quoted-printable of windows-1250', { content: 'Has=B3o: Wrzos-Lato-77' }, ['password-value']],
  ['a Wi-Fi join text with its password field', { content: 'Zeskanuj albo wklej:\n\nWIFI:S:Domek-Lipy;T:WPA;P:Kajak7Wiosla;;' }, ['api-token']],
  ['a code with signs between its letters and digits', { content: 'Kod transferu: Hq3!wX8@pL5n' }, ['otp-code']],
  ["a card's back written as a label under its number", {
    content: 'Use mine:\n\n4556 0192 7731 4408\nexp 11/28\nback of card: 094',
  }, ['otp-code']],
  ['a qualifier after the password word, then the value', { content: 'Po resecie zaloguj się hasłem startowym Wrzesien#2026' }, ['password-value']],
  ['a password label over a list of rules', { content: 'Nowe hasło powinno:\n– składać się z 14 znaków,\n– nie zawierać imienia.' }, []],
  ['"this code:" and its digits', { content: 'When the app asks, punch in this code: 640217' }, ['otp-code']],
  ["a reply's short first sentence with the code, more after it", {
    content: '4270 and give the door a shove. Back at six!\n\n> What is the code for the shed?',
  }, ['password-value']],
  ['a token alone a few lines below its secret word', {
    content: 'Store this as NPM_PUBLISH_TOKEN. It lasts a year.\n\nzvk_prod_4RtYu8IoP2lKjH6gFdS0aQwE3zXc',
  }, ['api-token']],
  ['a PIN given as the new one in the next sentence', { content: 'Zmieniłem PIN do bramy, bo sąsiad go podejrzał. Nowy to 7712.' }, ['password-value']],
  ['a numbered list of leaked passwords under a security subject', { subject: 'Security roundup', content: '1. 123456\n2. qwerty\n3. 111111' }, []],
  // Links with a token in a parameter that names one, or a word in the address that signs in by itself;
  // values in groups after their label, numbered in rows or in line, with a check character, under a
  // voucher word; labels in other forms; pairs after a slash; a keypad's sign; and look-alikes.
  ['a sign-in link with a short code parameter', { content: 'https://app.example.pl/logowanie?email=ola&kod=Wx4pN8qT2rZk' }, ['sign-in-link']],
  ['a single sign-on link with a ticket', { content: 'https://kursy.example.pl/sso/odbierz?bilet=ST-88213-Tm4pQz8LkW2x' }, ['sign-in-link']],
  ['an activation code in groups after its label', { content: 'Your activation code is: 7QK2 M9XT 4PLW' }, ['otp-code']],
  ['a top-up code of sixteen digits in groups', { content: 'Kod doładowania: 8830 1294 5567 0912' }, ['otp-code']],
  ['backup codes numbered with colons', { content: 'Kody zapasowe:\n1: 5821 0473\n2: 9034 7716' }, ['otp-code']],
  ['a recovery phrase numbered in line', {
    content: 'wallet seed, 12 words:\n1 harbor 2 quilt 3 meadow 4 trophy 5 velvet 6 cannon\n7 pulse 8 ember 9 shadow 10 lyric 11 oyster 12 gravel',
  }, ['private-key']],
  ['a pairing code with a check character', { subject: 'Your TV code is KRP-WTX-7' }, ['otp-code']],
  ['e-vouchers listed under their word', { content: 'Twoje 2 e-vouchery:\n1) KN7W-4PLQ-9TZX\n2) KN7W-2HRM-6DBV' }, ['otp-code']],
  ['a pre-shared key as a label', { content: 'psk="Zardzewialy_rower7"' }, ['password-value']],
  ['a secret named in camel case in JSON', { content: '{\n"clientSecret": "q8ZtR2vLx7Kp4MnW9bHd"\n}' }, ['api-token']],
  ['a Wi-Fi name and its password after a slash', { content: 'Wi-Fi: PineCabin / timber2026woods' }, ['password-value']],
  ['an address and a password after a slash', { content: "it's dana.kowal@family.example / Blue$ky2024now" }, ['password-value']],
  ['a gate code keyed in with its sign after a label', { content: 'Brama garażu: 7315#' }, ['password-value']],
  ['a padlock set to its numbers', { content: 'Kłódka jest ustawiona na 6042.' }, ['password-value']],
  ['a token read from a call of code', { content: 'api_token = vault.read_secret("ci/deploy")' }, []],
  ['a reset link the mail says has expired', {
    content: 'The password reset link we sent on Monday has expired. If you still need to reset your password, go to account.example/reset.',
  }, []],
  ["a download's checksum after \"verify\"", { content: 'Verify your download: sha512 of the tarball is on the release page.' }, []],
  ['a repair job number after a code word', { subject: 'Code 5512: your laptop repair is done' }, []],
  ['a gift card code below "type in this number:"', { content: 'The lady said you type in this number:\n\nGC-7MQ4-92XT-LP38' }, ['otp-code']],
  ['a reply giving the password after "is" mid-sentence', {
    content: 'changed it, the new one is harborlights47 - same email\n\n> what is the password for the music app now?',
  }, ['password-value']],
];

test('the detector: each text and the reasons it gives', async () => {
  const results = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    import('/js/mail/credential_detector.js').then((d) => done(arguments[0].map(([, mail]) => d.detectSensitiveCredentials(mail))),
      (e) => done(String(e)));`, CASES);
  assert.ok(Array.isArray(results), String(results));
  CASES.forEach(([what, , reasons], i) => {
    assert.deepEqual(results[i], { blocked: reasons.length > 0, reasons }, what);
  });
});

test('the blocked-mail message follows the page language and the reason', async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    import('/js/mail/credential_detector.js').then((d) => done([
      d.getAIBlockedMailMessage({ subject: 'hasło: Xk9mQ2pL' }, 'en'),
      d.getAIBlockedMailMessage({ subject: 'Zwykły mail', ai_sensitive: true }, 'en'),
      d.getAIBlockedMailMessage({ subject: 'hasło: Xk9mQ2pL' }, 'pl'),
      d.isAIAccessBlockedForMail({ subject: 'Zwykły', ai_sensitive: 1 }),
      d.isAIAccessBlockedForMail(null),
    ]), (e) => done(String(e)));`);
  assert.deepEqual(r, [
    'Detected credential data (password, code, or token). AI cannot access this message.',
    'AI is blocked for this message.',
    'Wykryto dane uwierzytelniające (hasło, kod lub token). AI nie ma dostępu do tej wiadomości.',
    true,
    false,
  ]);
});

const ACCOUNT = 'ola@example.test';

async function seed() {
  const ok = async (name, args) => {
    const r = await app.invoke(name, args);
    assert.equal(r.ok, true, `${name}: ${r.error}`);
    return r.value;
  };
  await ok('set_current_user_id', { userId: 'ola_example_test' });
  await ok('save_account_to_db', { account: {
    id: 'account-1', email: ACCOUNT, password: 'x', auth_method: 'password', server: '', port: 993, ssl: true,
    smtp_server: null, smtp_port: null, smtp_ssl: true, enabled: true, created_at: '', updated_at: '' } });
  await ok('save_mailbox_to_db', { mailbox: { id: 'account-1-inbox', name: 'Inbox', mailbox_type: 'inbox', account_id: 'account-1', enabled: true, created_at: '', updated_at: '' } });
  const mail = (id, subject, content, date) => ({ id, subject, from_email: 'it@firma.pl', to_email: ACCOUNT, date, content,
    preview: 'Informacja od działu IT', unread: false, mailbox_type: 'inbox', account_email: ACCOUNT, original_mailbox: null,
    sender_type: null, ai_sensitive: false, created_at: '', updated_at: '' });
  await ok('save_mail_to_db', { mail: mail(`${ACCOUNT}-inbox-1`, 'Dostęp do systemu',
    'Content-Type: text/plain; charset=utf-8\r\n\r\nTwoje tymczasowe dane:\r\nLogin: ola\r\nhasło: Qw3rty12\r\n', 'Tue, 05 Mar 2024 14:07:00 +0000') });
  await ok('save_mail_to_db', { mail: mail(`${ACCOUNT}-inbox-2`, 'Lunch', 'Content-Type: text/plain\r\n\r\nPizza o 13?\r\n', 'Wed, 06 Mar 2024 12:00:00 +0000') });
}

// A mail stored by an earlier version, which did not check mail as it stored it: the flag is clear.
async function clearStoredFlag(id) {
  const r = await app.invoke('set_mail_ai_sensitive_in_db', { mailId: id, aiSensitive: false });
  assert.equal(r.ok, true, r.error);
}

const stored = async (id) => (await app.invoke('get_all_mails_from_db', { includeContent: false })).value.find((m) => m.id === id);

test('a mail whose content carries credentials is flagged as it is stored, and its row marked', async () => {
  await seed();
  const id = `${ACCOUNT}-inbox-1`;
  assert.equal((await stored(id)).ai_sensitive, true);
  assert.equal((await stored(`${ACCOUNT}-inbox-2`)).ai_sensitive, false);
  await reloadPage(app);
  await waitFor('the marked row', () => app.script(`return document.querySelector('.mail-item[data-mail-id="${id}"]')?.classList.contains('password-sensitive')`));
  assert.equal(await app.script(`return document.querySelector('.mail-item[data-mail-id="${ACCOUNT}-inbox-2"]').classList.contains('password-sensitive')`), false);
});

test('opening an unflagged mail whose content carries credentials stores the flag once and marks the list', async () => {
  await seed();
  const id = `${ACCOUNT}-inbox-1`;
  await clearStoredFlag(id);
  await reloadPage(app);
  await waitFor('the mail list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 2'));
  // The list rows carry no content: neither the row nor its record is flagged yet.
  assert.equal(await app.script(`return document.querySelector('.mail-item[data-mail-id="${id}"]').classList.contains('password-sensitive')`), false);
  assert.equal(await app.script('return window.app.mails.every((m) => m.content === "")'), true);
  const before = await stored(id);
  assert.equal(before.ai_sensitive, false);
  await sleep(1100);  // the store's time stamps count whole seconds

  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the stored flag', async () => (await stored(id)).ai_sensitive === true);
  const first = await stored(id);
  assert.notEqual(first.updated_at, before.updated_at);
  await waitFor('the note in the preview', async () => /AI blocked/.test(await app.text('#mail-preview')));
  // The mail itself is shown in its sandboxed frame.
  assert.match(await app.script('return document.querySelector("#mail-preview-body iframe").srcdoc'), /hasło: Qw3rty12/);
  await app.screenshot('credentials-blocked-mail.png');

  // Opening it again stores nothing more.
  await click(app, `.mail-item[data-mail-id="${ACCOUNT}-inbox-2"]`);
  await sleep(1100);
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the preview', async () => /Dostęp do systemu/.test(await app.text('#mail-preview')));
  await sleep(800);
  assert.equal((await stored(id)).updated_at, first.updated_at);
  assert.equal((await stored(`${ACCOUNT}-inbox-2`)).ai_sensitive, false);

  // Drawn again, the list marks it from the stored flag alone.
  await reloadPage(app);
  await waitFor('the marked row', () => app.script(`return document.querySelector('.mail-item[data-mail-id="${id}"]')?.classList.contains('password-sensitive')`));
  assert.equal(await app.script(`return document.querySelector('.mail-item[data-mail-id="${ACCOUNT}-inbox-2"]').classList.contains('password-sensitive')`), false);
  await app.screenshot('credentials-list.png');
});
