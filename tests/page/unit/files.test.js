// The encrypted files panel's pure rules: sizes, the search, and Base64 in slices both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

import {
  arrayBufferToBase64, base64ToUint8Array, filterEncryptedFiles, formatEncryptedFileSize, normalizeFilesQuery,
} from '../../../frontend/js/files/file_logic.js';

test('sizes: bytes, then KB, MB and GB with one decimal', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1572864, '1.5 MB'],
    [5 * 1024 * 1024, '5.0 MB'], [1024 ** 3, '1.0 GB'], [3.25 * 1024 ** 4, '3328.0 GB'], ['2048', '2.0 KB'], ['abc', '0 B'],
    [null, '0 B'], [undefined, '0 B']];
  for (const [size, want] of cases) assert.equal(formatEncryptedFileSize(size), want, String(size));
});

test('the search looks at name and MIME type, trimmed and in any case', () => {
  const files = [
    { id: 'a', file_name: 'umowa-najmu.docx', mime_type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' },
    { id: 'b', file_name: 'skan_001', mime_type: 'application/pdf' },
    { id: 'c', file_name: 'Zdjęcie PDF.png', mime_type: 'image/png' },
    { id: 'd', file_name: null, mime_type: null },
  ];
  const ids = (q) => filterEncryptedFiles(files, q).map((f) => f.id);
  assert.deepEqual(ids(''), ['a', 'b', 'c', 'd']);
  assert.deepEqual(ids('pdf'), ['b', 'c']);
  assert.deepEqual(ids('  UMOWA '), ['a']);
  assert.deepEqual(ids('zdjęcie pdf'), ['c']);
  assert.deepEqual(ids('image/'), ['c']);
  assert.deepEqual(ids('nothing'), []);
  assert.equal(normalizeFilesQuery('  Faktura PDF '), 'faktura pdf');
});

test('Base64: standard alphabet with padding, across slice boundaries, and back', () => {
  for (const length of [0, 1, 2, 3, 32767, 32768, 32769, 3 * 32768 + 5, 1024 * 1024 + 1]) {
    const bytes = new Uint8Array(randomBytes(length));
    const text = arrayBufferToBase64(bytes.buffer);
    assert.equal(text, Buffer.from(bytes).toString('base64'), `length ${length}`);
    assert.deepEqual(base64ToUint8Array(text), bytes, `length ${length}`);
  }
  const all = new Uint8Array(256).map((_, i) => i);
  assert.equal(arrayBufferToBase64(all), Buffer.from(all).toString('base64'));
  assert.throws(() => base64ToUint8Array('not base64!'));
});
