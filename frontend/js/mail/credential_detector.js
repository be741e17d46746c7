// The page's own credential detector: whether a mail carries a password, a one-time code, an API key or
// token, a private key, an authorization header, a login with its password, or password-reset wording.
// Such a mail is kept away from every AI feature of the page. Pure: no DOM, no bridge.

// In this order; a reason is named at most once. With "iu", \b and \d keep their ASCII meaning
// (a letter such as "ł" is no word character) and \s matches any Unicode white space.
const PATTERNS = [
  ['password-value', /\b(password|passwd|passcode|hasł[oae]?|hasl[oae]?|pin)\b\s*[:=]\s*["']?[^\s"'<>]{4,}["']?/iu],
  ['otp-code', /\b(otp|kod(?:\s+jednorazowy)?|verification code|security code|one[-\s]?time(?:\s+password)?|2fa|mfa)\b[\s:\-=]{0,8}\d{4,10}\b/iu],
  ['api-token', /\b(api[_\s-]?key|secret|access[_\s-]?token|refresh[_\s-]?token|bearer)\b\s*[:=]\s*["']?[A-Za-z0-9_\-\.=]{12,}["']?/iu],
  ['private-key', /-----BEGIN\s+(?:RSA|OPENSSH|EC|PGP)?\s*PRIVATE KEY-----/iu],
  ['auth-header', /\bauthorization\s*:\s*bearer\s+[A-Za-z0-9\-._~+/]+=*/iu],
  ['credentials-pair', /\b(login|username|użytkownik|uzytkownik|email|e-mail)\b[\s:\-=]{0,6}[^\n]{1,80}\n?[^\n]{0,80}\b(password|passwd|hasł[oae]?|hasl[oae]?|pin)\b[\s:\-=]{0,6}[^\s\n]{4,}/iu],
  ['password-reset-link', /\b(reset(?:uj)?\s+hasł[oae]?|reset\s+password|temporary password|tymczasowe hasł[oae]?)\b/iu],
];

const TAG = /<[^>]*>/g;

function isFlagSet(value) {
  return value === true || value === 1 || value === '1';
}

// Subject, sender, recipients, preview and content, joined by line feeds; empty without a mail.
export function getMailTextForSensitivityCheck(mail) {
  if (!mail) return '';
  return ['subject', 'from_email', 'to_email', 'preview', 'content']
    .map((k) => (mail[k] === undefined || mail[k] === null ? '' : String(mail[k])))
    .join('\n');
}

// Quoted-printable decoding; the input unchanged when it does not decode as UTF-8.
export function decodeQuotedPrintableForSensitivity(text) {
  if (text === undefined || text === null) return '';
  if (typeof text !== 'string') return text;
  const percent = text.replace(/=\r?\n/g, '').replace(/=([0-9A-Fa-f]{2})/g, '%$1');
  try {
    return decodeURIComponent(percent);
  } catch {
    return text;
  }
}

// The text, the text without tags, and (when decoding changes it) the decoded text with and without tags.
export function buildSensitivityScanText(text) {
  const source = typeof text === 'string' ? text : '';
  const parts = [source, source.replace(TAG, ' ')];
  const decoded = decodeQuotedPrintableForSensitivity(source);
  if (decoded !== source) parts.push(decoded, decoded.replace(TAG, ' '));
  return parts.join('\n');
}

export function detectSensitiveCredentials(mail) {
  const text = getMailTextForSensitivityCheck(mail);
  if (!text) return { blocked: false, reasons: [] };
  const scan = buildSensitivityScanText(text);
  const reasons = PATTERNS.filter(([, re]) => re.test(scan)).map(([name]) => name);
  return { blocked: reasons.length > 0, reasons };
}

export function isAIAccessBlockedForMail(mail) {
  if (!mail) return false;
  if (isFlagSet(mail.ai_sensitive)) return true;
  return detectSensitiveCredentials(mail).blocked;
}

export function getAIBlockedMailMessage(mail, language) {
  const found = detectSensitiveCredentials(mail).blocked;
  if (language === 'pl') {
    return found
      ? 'Wykryto dane uwierzytelniające (hasło, kod lub token). AI nie ma dostępu do tej wiadomości.'
      : 'AI zablokowane dla tej wiadomości.';
  }
  return found
    ? 'Detected credential data (password, code, or token). AI cannot access this message.'
    : 'AI is blocked for this message.';
}
