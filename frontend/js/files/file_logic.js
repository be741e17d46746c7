// The encrypted files panel's pure rules: sizes as the list shows them, the search, and the Base64
// text in which file bytes cross the bridge. No DOM, no bridge here.

export const DEFAULT_MIME_TYPE = 'application/octet-stream';
export const DEFAULT_FILE_NAME = 'encrypted-file.bin';

// Bytes become text this many at a time before encoding, so a large file never meets the engine's
// limit on the arguments of one call.
const SLICE = 32768;

export function formatEncryptedFileSize(size) {
  const n = Number(size);
  const bytes = Number.isFinite(n) ? n : 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

// The search text as it is kept: trimmed and lower-cased.
export function normalizeFilesQuery(text) {
  return String(text ?? '').trim().toLowerCase();
}

// Files whose name and type, joined by a blank, contain the query.
export function filterEncryptedFiles(files, query) {
  const q = normalizeFilesQuery(query);
  if (!q) return files;
  return files.filter((f) => `${f?.file_name ?? ''} ${f?.mime_type ?? ''}`.toLowerCase().includes(q));
}

// Standard Base64 with padding.
export function arrayBufferToBase64(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const parts = [];
  for (let i = 0; i < bytes.length; i += SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE)));
  }
  return btoa(parts.join(''));
}

export function base64ToUint8Array(text) {
  const binary = atob(String(text ?? ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A stored time as the list shows it (the Polish way); a text that is no time stays as it is.
export function formatEncryptedFileDate(value) {
  const d = new Date(value);
  if (value === undefined || value === null || value === '' || Number.isNaN(d.getTime())) return String(value ?? '');
  return d.toLocaleString('pl-PL');
}
