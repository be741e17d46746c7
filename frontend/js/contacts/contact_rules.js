// The rules of contacts: records, names made from addresses, extraction from mail, search, and the
// JSON and CSV files of import and export. Pure: no DOM, no bridge.

export const CONTACTS_SEEDED_KEY = 'sample_contacts_seeded';

const KEYS = ['id', 'name', 'email', 'phone', 'notes', 'default_agent_id', 'created_at', 'updated_at'];

// A contact as the store takes it: exactly its keys, in this order.
export function contactRecord(c) {
  const out = {};
  for (const k of KEYS) out[k] = c[k] === undefined ? (k === 'default_agent_id' ? null : '') : c[k];
  return out;
}

export function randomContactId(now = new Date()) {
  return `contact-${now.getTime()}-${Math.random().toString(36).slice(2, 11)}`;
}

export function sampleContacts(now = new Date()) {
  const stamp = now.toISOString();
  return [
    { id: 'contact-1', name: 'Jan Kowalski', email: 'jan.kowalski@example.com', phone: '+48 600 100 200', notes: 'Klient VIP, preferuje kontakt telefoniczny', default_agent_id: null, created_at: stamp, updated_at: stamp },
    { id: 'contact-2', name: 'Anna Nowak', email: 'anna.nowak@example.com', phone: '+48 601 300 400', notes: 'Kontakt głównie przez email', default_agent_id: null, created_at: stamp, updated_at: stamp },
  ];
}

// The part before the first "@", with ".", "_" and "-" as blanks, each word capitalised; empty words
// between doubled separators keep their blanks.
export function nameFromAddress(address) {
  const local = String(address ?? '').split('@')[0].replace(/[._-]/g, ' ');
  return local.split(' ').map((w) => (w ? w[0].toUpperCase() + w.slice(1).toLowerCase() : w)).join(' ');
}

const ADDRESS = /[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}/g;

// Addresses found in the mails' senders and recipients, each once (exact text), in order of first
// appearance, without those an existing contact already has in any letter case.
export function extractNewAddresses(mails, contacts) {
  const known = new Set((contacts || []).map((c) => String(c.email ?? '').toLowerCase()));
  const seen = new Set();
  const out = [];
  for (const m of mails || []) {
    for (const field of [m?.from_email, m?.to_email]) {
      for (const found of String(field ?? '').match(ADDRESS) || []) {
        if (seen.has(found)) continue;
        seen.add(found);
        if (!known.has(found.toLowerCase())) out.push(found);
      }
    }
  }
  return out;
}

export function extractedContact(address, now = new Date()) {
  const stamp = now.toISOString();
  return { id: randomContactId(now), name: nameFromAddress(address), email: address, phone: '', notes: 'Dodany automatycznie z wiadomości', default_agent_id: null, created_at: stamp, updated_at: stamp };
}

export function searchContacts(contacts, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return [];
  return (contacts || []).filter((c) => [c.name, c.email, c.phone].some((v) => v && String(v).toLowerCase().includes(q)));
}

// ---- import ----

const text = (v) => (v === undefined || v === null ? '' : String(v));

// A new record from one imported item, or null when it has no usable address.
export function normalizeImportedItem(item, now = new Date()) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) return null;
  const email = text(item.email).trim();
  if (!email || !email.includes('@')) return null;
  const name = text(item.name).trim() || nameFromAddress(email);
  const agent = item.default_agent_id;
  return {
    id: randomContactId(now),
    name,
    email,
    phone: text(item.phone).trim(),
    notes: text(item.notes).trim(),
    default_agent_id: agent !== undefined && agent !== null && String(agent) !== '' ? String(agent) : null,
    created_at: item.created_at ? item.created_at : now.toISOString(),
    updated_at: now.toISOString(),
  };
}

export function parseJsonContacts(source) {
  let data;
  try {
    data = JSON.parse(source);
  } catch (e) {
    throw new Error(`Nieprawidłowy format pliku JSON: ${e.message}`);
  }
  if (Array.isArray(data)) return data;
  if (data && typeof data === 'object' && Array.isArray(data.contacts)) return data.contacts;
  throw new Error('Nieprawidłowy format JSON (oczekiwano tablicy kontaktów).');
}

// Cells that a spreadsheet would read as a formula are written with an apostrophe in front; reading
// takes it off again.
const FORMULA_START = /^[=+\-@\t\r]/;

// Records of cells as RFC 4180 writes them: a cell in double quotes may hold commas, doubled quotes
// and line breaks. Every cell is trimmed; lines blank after trimming are dropped.
export function csvRecords(source) {
  const s = String(source ?? '').replace(/\r\n?/g, '\n');
  const records = [];
  let cells = [];
  let cell = '';
  let quoted = false;
  const endCell = () => {
    let v = cell.trim();
    if (v.startsWith("'") && FORMULA_START.test(v.slice(1))) v = v.slice(1);
    cells.push(v);
    cell = '';
  };
  const endRecord = () => {
    endCell();
    if (!(cells.length === 1 && cells[0] === '')) records.push(cells);
    cells = [];
  };
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === '"') {
      if (quoted && s[i + 1] === '"') {
        cell += '"';
        i += 1;
      } else {
        quoted = !quoted;
      }
    } else if (ch === ',' && !quoted) {
      endCell();
    } else if (ch === '\n' && !quoted) {
      endRecord();
    } else {
      cell += ch;
    }
  }
  if (cell !== '' || cells.length) endRecord();
  return records;
}

export function parseCsvContacts(source) {
  const records = csvRecords(source);
  if (!records.length) return [];
  const header = records[0].map((c) => c.toLowerCase());
  const at = (name) => header.indexOf(name);
  if (at('email') < 0) throw new Error('CSV musi zawierać kolumnę "email".');
  const cell = (row, name) => (at(name) >= 0 ? row[at(name)] ?? '' : '');
  return records.slice(1).map((row) => ({
    name: cell(row, 'name'),
    email: cell(row, 'email'),
    phone: cell(row, 'phone'),
    notes: cell(row, 'notes'),
    default_agent_id: at('default_agent_id') >= 0 ? row[at('default_agent_id')] ?? '' : null,
  }));
}

// The items of an import file by its name, or an error for another kind of file.
export function parseContactsFile(fileName, source) {
  const lower = String(fileName ?? '').toLowerCase();
  if (lower.endsWith('.json')) return parseJsonContacts(source);
  if (lower.endsWith('.csv')) return parseCsvContacts(source);
  throw new Error('Nieobsługiwany format pliku. Użyj JSON albo CSV.');
}

// The imported contacts to add: normalised, without addresses already known or repeated in the file.
export function contactsToImport(items, existing, now = new Date()) {
  const known = new Set((existing || []).map((c) => String(c.email ?? '').toLowerCase()));
  const valid = items.map((i) => normalizeImportedItem(i, now)).filter(Boolean);
  const kept = [];
  for (const c of valid) {
    const key = c.email.toLowerCase();
    if (!key || known.has(key)) continue;
    known.add(key);
    kept.push(c);
  }
  return { valid: valid.length, kept };
}

// ---- export ----

export function sortByName(contacts) {
  return (contacts || []).slice().sort((a, b) => text(a.name).localeCompare(text(b.name)));
}

export function exportBaseName(now = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `velmora_contacts_${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}`;
}

const CSV_COLUMNS = ['name', 'email', 'phone', 'notes', 'default_agent_id', 'created_at', 'updated_at'];

export function csvCell(value) {
  let v = value === undefined || value === null ? '' : String(value);
  if (FORMULA_START.test(v)) v = `'${v}`;
  return /[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}

export function contactsCsv(contacts) {
  const lines = [CSV_COLUMNS.join(',')];
  for (const c of sortByName(contacts)) lines.push(CSV_COLUMNS.map((k) => csvCell(c[k])).join(','));
  return lines.join('\n');
}

export function contactsJson(contacts) {
  return JSON.stringify(sortByName(contacts).map(contactRecord), null, 2);
}

// The chosen path with ".ext" unless it already ends so (any letter case).
export function withExtension(path, ext) {
  return String(path).toLowerCase().endsWith(`.${ext.toLowerCase()}`) ? String(path) : `${path}.${ext}`;
}
