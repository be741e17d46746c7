// The contacts' rules: names from addresses, extraction, import items, and the CSV and JSON files.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  contactsCsv, contactsJson, contactsToImport, csvCell, exportBaseName, extractNewAddresses, nameFromAddress,
  parseContactsFile, parseCsvContacts, searchContacts, withExtension,
} from '../../../frontend/js/contacts/contact_rules.js';

test('a name from an address: separators as blanks, each word capitalised, doubled separators keep their blanks', () => {
  const cases = [['john.smith@example.com', 'John Smith'], ['a..b@x.pl', 'A  B'], ['ANNA_maria-NOWAK@x.pl', 'Anna Maria Nowak'], ['x@y.z', 'X']];
  for (const [address, name] of cases) assert.equal(nameFromAddress(address), name, address);
});

test('extraction: each address once, in order; known ones in any case are left out, new spellings both kept', () => {
  const mails = [
    { from_email: 'Jan <jan@firma.pl>', to_email: 'me@x.pl, Ola@Firma.pl' },
    { from_email: 'jan@firma.pl', to_email: 'ola@firma.pl; nowy@x.pl; NOWY@x.pl' },
    { from_email: 'nie adres', to_email: null },
  ];
  assert.deepEqual(extractNewAddresses(mails, [{ email: 'ME@x.pl' }]), ['jan@firma.pl', 'Ola@Firma.pl', 'ola@firma.pl', 'nowy@x.pl', 'NOWY@x.pl']);
});

test('search: blank gives nothing; name, address or phone, any case', () => {
  const list = [{ name: 'Anna', email: 'a@x.pl', phone: '+48 600' }, { name: 'Bartek', email: 'bart@y.pl', phone: '' }];
  assert.deepEqual(searchContacts(list, '  '), []);
  assert.deepEqual(searchContacts(list, ' BART ').map((c) => c.name), ['Bartek']);
  assert.deepEqual(searchContacts(list, '600').map((c) => c.name), ['Anna']);
});

test('JSON import: an array or {contacts: [...]}; anything else fails', () => {
  assert.equal(parseContactsFile('a.JSON', '[{"email":"a@x.pl"}]').length, 1);
  assert.equal(parseContactsFile('a.json', '{"contacts":[{"email":"a@x.pl"},{"email":"b@x.pl"}]}').length, 2);
  assert.throws(() => parseContactsFile('a.json', '{"people":[]}'), /^Error: Nieprawidłowy format JSON \(oczekiwano tablicy kontaktów\)\.$/);
  assert.throws(() => parseContactsFile('a.txt', ''), /Nieobsługiwany format pliku\. Użyj JSON albo CSV\./);
});

test('CSV import: header in any case with blanks; no email column fails; short lines and missing columns', () => {
  const items = parseCsvContacts(' Email , NAME \r\nola@x.pl,Ola\r\n\r\nbez@x.pl\n');
  assert.deepEqual(items, [
    { name: 'Ola', email: 'ola@x.pl', phone: '', notes: '', default_agent_id: null },
    { name: '', email: 'bez@x.pl', phone: '', notes: '', default_agent_id: null },
  ]);
  assert.throws(() => parseCsvContacts('name,phone\nOla,1'), /CSV musi zawierać kolumnę "email"\./);
});

test('import items: invalid dropped, known and repeated addresses dropped in any case, names made from addresses', () => {
  const now = new Date('2024-03-05T10:00:00Z');
  const { valid, kept } = contactsToImport([
    { email: 'ola@x.pl', name: ' ' }, { email: 'OLA@x.pl', name: 'Again' }, { email: 'stary@x.pl' }, { email: 'no-at' }, 'text', null,
    { email: ' nowy@x.pl ', phone: 5, default_agent_id: 'agent-9', created_at: '2020-01-01' },
  ], [{ email: 'Stary@X.pl' }], now);
  assert.equal(valid, 4);
  assert.deepEqual(kept.map((c) => [c.name, c.email, c.phone, c.default_agent_id, c.created_at]), [
    ['Ola', 'ola@x.pl', '', null, now.toISOString()],
    ['Nowy', 'nowy@x.pl', '5', 'agent-9', '2020-01-01'],
  ]);
  for (const c of kept) assert.match(c.id, /^contact-1709632800000-[0-9a-z]{1,9}$/);
});

test('CSV export: quoting, formula cells made harmless, and the importer reads every cell back', () => {
  assert.equal(csvCell('=HYPERLINK("x")'), `"'=HYPERLINK(""x"")"`);
  assert.deepEqual(['+48 600', '-1', '@x', '\tx', 'a,b', 'plain', null].map(csvCell), ["'+48 600", "'-1", "'@x", "'\tx", '"a,b"', 'plain', '']);
  const contacts = [
    { id: '2', name: 'Żaneta', email: 'z@x.pl', phone: '+48 601 300 400', notes: 'Uwaga: "VIP", dzwonić\nrano', default_agent_id: null, created_at: '2024-01-01 10:00:00', updated_at: 'u' },
    { id: '1', name: 'Adam', email: 'a@x.pl', phone: '', notes: '=cmd|calc', default_agent_id: 'agent-1', created_at: 'c', updated_at: 'u' },
  ];
  const csv = contactsCsv(contacts);
  assert.equal(csv.split('\n')[0], 'name,email,phone,notes,default_agent_id,created_at,updated_at');
  assert.ok(!csv.endsWith('\n'));
  assert.equal(csv.split('\n')[1], "Adam,a@x.pl,,'=cmd|calc,agent-1,c,u");
  const back = parseCsvContacts(csv);
  assert.deepEqual(back.map((c) => [c.name, c.email, c.phone, c.notes, c.default_agent_id]), [
    ['Adam', 'a@x.pl', '', '=cmd|calc', 'agent-1'],
    ['Żaneta', 'z@x.pl', '+48 601 300 400', 'Uwaga: "VIP", dzwonić\nrano', ''],
  ]);
  const json = JSON.parse(contactsJson(contacts));
  assert.deepEqual(json.map((c) => Object.keys(c)), [0, 1].map(() => ['id', 'name', 'email', 'phone', 'notes', 'default_agent_id', 'created_at', 'updated_at']));
  assert.match(contactsJson(contacts), /^\[\n  \{\n    "id": "1",/);
});

test('file names: the date in eight digits; the extension added unless present in any case', () => {
  assert.equal(exportBaseName(new Date(2024, 2, 5)), 'velmora_contacts_20240305');
  assert.equal(withExtension('/tmp/out', 'csv'), '/tmp/out.csv');
  assert.equal(withExtension('/tmp/out.CSV', 'csv'), '/tmp/out.CSV');
});
