// The assistant panel's texts: draft markers in an answer, the page actions of a reply, error texts,
// conversation titles and the prompts the page builds. Pure: no DOM, no bridge.

const OPEN = '[EMAIL_DRAFT]';
const CLOSE = '[/EMAIL_DRAFT]';

// Recipient, subject and body of one draft's text.
export function parseDraftBlock(inner) {
  let to = '';
  let subject = '';
  let body = null;
  for (const line of String(inner ?? '').trim().split(/\r?\n/)) {
    if (line.startsWith('DO:')) to = line.slice(3).trim();
    else if (line.startsWith('TEMAT:')) subject = line.slice(6).trim();
    else if (line.startsWith('TREŚĆ:')) {
      const rest = line.slice(6).trim();
      if (body === null) body = rest ? [rest] : [];
      else if (rest) body.push(rest);
    } else if (body !== null) body.push(line);
  }
  return { to, subject, body: (body || []).join('\n').trim() };
}

// The answer cut into its texts and drafts, in order: {hasDrafts, parts: [{type: 'text'|'draft', ...}]}.
export function parseDraftMarkers(text) {
  const source = String(text ?? '');
  const parts = [];
  let at = 0;
  for (;;) {
    const start = source.indexOf(OPEN, at);
    if (start < 0) break;
    const end = source.indexOf(CLOSE, start + OPEN.length);
    if (end < 0) break;
    const before = source.slice(at, start).replace(/\s+$/, '');
    if (before) parts.push({ type: 'text', text: before });
    parts.push({ type: 'draft', ...parseDraftBlock(source.slice(start + OPEN.length, end)) });
    at = end + CLOSE.length;
  }
  const hasDrafts = parts.some((p) => p.type === 'draft');
  if (!hasDrafts) return { hasDrafts: false, parts: [{ type: 'text', text: source }] };
  const rest = source.slice(at).replace(/^\s+/, '');
  if (rest) parts.push({ type: 'text', text: rest });
  return { hasDrafts, parts };
}

// The page actions of a reply: {kind, payload}, with `email_ids` and `message` also read from the action.
export function readUIActions(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((a) => a && typeof a === 'object').map((a) => {
    const kind = a.action_type ?? a.type;
    const payload = a.payload && typeof a.payload === 'object' ? { ...a.payload } : {};
    if (kind === 'highlight_emails' && payload.email_ids === undefined && a.email_ids !== undefined) payload.email_ids = a.email_ids;
    if (kind === 'show_notification' && payload.message === undefined && a.message !== undefined) payload.message = a.message;
    return { kind, payload };
  });
}

const text = (v) => (v === undefined || v === null ? '' : String(v));

export function draftOfPayload(payload = {}) {
  return { to: text(payload.to), subject: text(payload.subject), body: text(payload.body) };
}

const ERROR_TEXTS = [
  ['fetch', 'Problem z połączeniem internetowym. Sprawdź swoje połączenie.'],
  ['401', 'Błąd autoryzacji API. Sprawdź klucz OpenAI API w ustawieniach.'],
  ['429', 'Przekroczono limit zapytań do API OpenAI. Spróbuj ponownie za chwilę.'],
  ['Timeout', 'Zapytanie do AI trwało zbyt długo. Serwer OpenAI może być przeciążony.'],
  ['OpenAI API key not configured', 'Klucz API OpenAI nie jest skonfigurowany. Skontaktuj się z administratorem lub skonfiguruj klucz w ustawieniach.'],
];

// {known: the fixed text} for a recognised failure, else {own: the error's text}.
export function assistantErrorText(error) {
  const t = text(error);
  for (const [needle, shown] of ERROR_TEXTS) if (t.includes(needle)) return { known: shown };
  return { own: t };
}

// The agent and prompt lines put in front of the user's text.
export function applyAgentPrompt(userText, choice) {
  if (!choice || !choice.agent) return userText;
  const role = choice.agent.role ? ` (${choice.agent.role})` : '';
  let out = `Użyj agenta: ${choice.agent.name ?? ''}${role}.`;
  if (choice.promptContent) out += `\nPrompt: ${choice.promptContent}`;
  return `${out}\n\n${userText}`;
}

// A conversation's tab title from its first user message.
export function titleFromMessages(messages) {
  const first = (Array.isArray(messages) ? messages : []).find((m) => m && m.role === 'user');
  if (!first) return 'Nowa rozmowa';
  const t = text(first.content);
  return t.length <= 30 ? t : `${t.slice(0, 27)}...`;
}

export const MAIL_PROMPT_CHARS = 1200;

// The prompt built from a displayed mail: `labels` are the page dictionary's texts, `flat` the mail's
// readable text already flattened.
export function mailReplyPrompt({ sender, subject, date, flat }, labels) {
  let body = flat;
  if (flat.length > MAIL_PROMPT_CHARS) body = `${flat.slice(0, MAIL_PROMPT_CHARS)}...\n\n(${labels.contentTrimmedNotice})`;
  return [
    `${labels.replyToThisMailPrompt}.`,
    '',
    `${labels.from} ${sender}`,
    `${labels.subject} ${subject}`,
    `${labels.date} ${date}`,
    '',
    labels.body,
    body,
  ].join('\n');
}

// A prompt as the panel and the preview offer it: a record, or a bare text.
export function promptParts(p) {
  if (typeof p === 'string') return { title: p, content: p };
  return { title: text(p?.title), content: text(p?.content) };
}
