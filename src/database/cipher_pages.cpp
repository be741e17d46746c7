// Encrypted engine: key and salt of a database, its pages, and the throw-away encryption of temp files.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "database/cipher_file.h"

namespace velmora::cipher::detail {

// ---------------------------------------------------------------------------------------------------------
// Key and salt

// Makes sure the state has a codec for the salt of the file; a file without one gets a fresh random salt.
int ensure_codec(KeyState& st) {
  if (st.codec) return SQLITE_OK;
  // The codec belongs to the database file's salt, so it needs that file open; x_close sets st.db
  // back to null.
  if (st.db == nullptr) return SQLITE_IOERR;
  unsigned char salt[kSaltSize];
  int rc = raw_read(st.db, salt, kSaltSize, 0);
  // A file too short to hold a salt is taken as new. Other read errors are passed on, since a
  // random salt put in place of one that exists but could not be read would derive the wrong keys.
  if (rc == SQLITE_IOERR_SHORT_READ) {
    if (RAND_bytes(salt, kSaltSize) != 1) return SQLITE_IOERR;
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  DerivedKeys keys;
  if (!derive_keys(st.params, st.pass.view(), salt, keys)) return SQLITE_IOERR;
  auto codec = PageCodec::create(st.params, keys, salt);
  if (!codec) {
    log::err("[cipher] codec setup failed: {}", codec.error());
    return SQLITE_IOERR;
  }
  st.codec = std::move(*codec);
  // ReadAhead compares this number with the one its pages and codec copies were made under, so
  // both are given up once the codec changes.
  ++st.codec_generation;
  return SQLITE_OK;
}

// Page 1 carries the salt of the file; another connection may have created the file in the meantime.
int follow_salt(KeyState& st, const unsigned char* raw_page1) {
  // Needs st.codec to be set. Key derivation is slow by design, so the usual case, an unchanged
  // salt, ends at this comparison.
  if (std::memcmp(st.codec->salt(), raw_page1, kSaltSize) == 0) return SQLITE_OK;
  DerivedKeys keys;
  if (!derive_keys(st.params, st.pass.view(), raw_page1, keys)) return SQLITE_IOERR;
  auto codec = PageCodec::create(st.params, keys, raw_page1);
  if (!codec) return SQLITE_IOERR;
  // The new codec is complete before anything is given up, so a failed derivation leaves the old
  // one in use. The log comes next, while the old codec is still there for the frames held back;
  // only then is it replaced.
  if (int rc = wal_before_codec_change(st); rc != SQLITE_OK) return rc;
  st.forget_codec();
  st.codec = std::move(*codec);
  ++st.codec_generation;
  return SQLITE_OK;
}

// Decrypts one page image, telling a wrong key (page 1) from a damaged page as SQLCipher does.
int decrypt_page(KeyState& st, std::uint32_t pgno, const unsigned char* raw, unsigned char* out) {
  if (pgno == 1) {
    int rc = follow_salt(st, raw);
    if (rc != SQLITE_OK) return rc;
  }
  // One page that authenticates proves the key, so verified is set here and not when the codec is
  // made, which succeeds with a wrong passphrase too.
  if (st.codec->decrypt(pgno, raw, out)) {
    st.verified = true;
    return SQLITE_OK;
  }
  return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
}

// ---------------------------------------------------------------------------------------------------------
// Database file

// Before the key is known SQLite reads the header only to learn page size and reserve; an encrypted file
// has neither in the clear, so the profile's are given.
static void synth_header(const CodecParams& p, unsigned char* out, int amt) {
  unsigned char h[100] = {};
  std::memcpy(h, kSqliteMagic, kSaltSize);
  // SQLite stores the page size big-endian in two bytes, with 1 standing for 65536. These shifts
  // cover both: 4096 gives 0x10 0x00, and 65536 gives 0x00 0x01.
  h[16] = static_cast<unsigned char>((p.page_size >> 8) & 0xff);
  h[17] = static_cast<unsigned char>((p.page_size >> 16) & 0xff);
  h[18] = 1;
  // Write and read version 1 mean a rollback journal; 2 would announce WAL.
  h[19] = 1;
  h[20] = static_cast<unsigned char>(p.reserve);
  // The file format fixes these three payload fractions at 64, 32 and 32; SQLite rejects a header
  // with others.
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  std::memcpy(out, h, static_cast<std::size_t>(amt));
}

// Reads the stored page into f->buf and puts the plain page into out, which must hold a whole page
// and lie outside f->buf. short_read is only ever set to true, so a caller may pass the same flag
// for several pages.
static int db_read_page(CipherFile* f, std::uint32_t pgno, unsigned char* out, bool* short_read) {
  KeyState& st = *f->st;
  const int page = st.params.page_size;
  unsigned char* raw = f->buf.data();
  int rc = raw_read(f->real, raw, page, sqlite3_int64{pgno - 1} * page);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // A short read fills the rest of the buffer with zeros, so any other byte here shows that part
    // of a page exists.
    if (all_zero(raw, static_cast<std::size_t>(page))) {  // past the end of the file
      std::memset(out, 0, static_cast<std::size_t>(page));
      *short_read = true;
      return SQLITE_OK;
    }
    return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;  // a page cut short
  }
  if (rc != SQLITE_OK) return rc;
  // A full page of zeros carries no ciphertext, so it is given as zeros without going to the
  // codec, and does not count as a short read.
  if (all_zero(raw, static_cast<std::size_t>(page))) {
    std::memset(out, 0, static_cast<std::size_t>(page));
    return SQLITE_OK;
  }
  return decrypt_page(st, pgno, raw, out);
}

int db_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  if (!st.keyed()) {
    int rc = raw_read(f->real, buf, amt, off);
    // The limit of 100 is the size of the header synth_header builds. An empty file gets that
    // header as well, and the result becomes SQLITE_OK; a file that starts with the SQLite magic
    // keeps its own bytes.
    if (off == 0 && amt <= 100 && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)) {
      auto* b = static_cast<unsigned char*>(buf);
      if (amt < kSaltSize || std::memcmp(b, kSqliteMagic, kSaltSize) != 0) {
        synth_header(st.params, b, amt);
        return SQLITE_OK;
      }
    }
    return rc;
  }
  int rc = ensure_codec(st);
  if (rc != SQLITE_OK) return rc;
  const int page = st.params.page_size;
  auto* dst = static_cast<unsigned char*>(buf);
  bool short_read = false;
  std::vector<unsigned char> tmp;
  // Splits the request at page borders. With 4096-byte pages, 200 bytes at offset 4000 become 96
  // bytes of page 1 and 104 of page 2.
  while (amt > 0) {
    const auto pgno = static_cast<std::uint32_t>(off / page + 1);
    const int in_page = static_cast<int>(off % page);
    const int n = std::min(amt, page - in_page);
    if (in_page == 0 && n == page) {
      if (!f->ahead) f->ahead = std::make_unique<ReadAhead>(page);
      bool page_short = false;
      if (f->ahead->take(pgno, st.codec_generation, dst)) {
        // Pages are held only after they authenticated, so taking one proves the key as
        // decrypt_page does.
        st.verified = true;
      } else {
        rc = db_read_page(f, pgno, dst, &page_short);
        short_read = short_read || page_short;
      }
      // Pages past the end are not reported, so zeros are never taken for a step in the reading
      // order.
      if (rc == SQLITE_OK && !page_short) f->ahead->after_read(*f, pgno, dst);
    } else {
      tmp.resize(static_cast<std::size_t>(page));
      rc = db_read_page(f, pgno, tmp.data(), &short_read);
      if (rc == SQLITE_OK) std::memcpy(dst, tmp.data() + in_page, static_cast<std::size_t>(n));
    }
    if (rc != SQLITE_OK) return rc;
    dst += n;
    off += n;
    amt -= n;
  }
  // The missing pages are already zeroed in the buffer, as SQLite requires with this result.
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

void drop_read_ahead(CipherFile* f) {
  if (f->ahead) f->ahead->drop();
}

static int db_write_page(CipherFile* f, std::uint32_t pgno, const unsigned char* plain, sqlite3_int64 off) {
  KeyState& st = *f->st;
  const int page = st.params.page_size;
  // During a checkpoint, bytes equal to ckpt_raw for this page go to the file unchanged instead of
  // through encrypt. Comparing the content as well as the number means another image of the same
  // page is still encrypted. x_file_control resets ckpt_pgno to 0, which no page has.
  if (st.in_checkpoint && st.ckpt_pgno == pgno &&
      std::memcmp(st.ckpt_raw.data(), plain, static_cast<std::size_t>(page)) == 0) {
    return raw_write(f->real, plain, page, off);
  }
  if (!st.journal_raw.empty()) {
    // The same holds for images in journal_raw, looked up by page number; x_close empties the map
    // with the journal.
    auto it = st.journal_raw.find(pgno);
    if (it != st.journal_raw.end() && std::memcmp(it->second.data(), plain, static_cast<std::size_t>(page)) == 0) {
      return raw_write(f->real, it->second.data(), page, off);
    }
  }
  unsigned char* out = f->buf.data();
  // Needs the codec that db_write ensured. The ciphertext goes to f->buf because the plain page is
  // the caller's and must not change.
  if (!st.codec->encrypt(pgno, plain, out)) return SQLITE_IOERR_WRITE;
  return raw_write(f->real, out, page, off);
}

int db_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  drop_read_ahead(f);
  KeyState& st = *f->st;
  if (!st.keyed()) return raw_write(f->real, buf, amt, off);
  int rc = ensure_codec(st);
  if (rc != SQLITE_OK) return rc;
  const int page = st.params.page_size;
  const auto* src = static_cast<const unsigned char*>(buf);
  std::vector<unsigned char> tmp;
  while (amt > 0) {
    const auto pgno = static_cast<std::uint32_t>(off / page + 1);
    const int in_page = static_cast<int>(off % page);
    const int n = std::min(amt, page - in_page);
    // The start of the page, not of the request: offset 5000 with 4096-byte pages is page 2, 904
    // bytes in, written at 4096.
    const sqlite3_int64 page_off = sqlite3_int64{pgno - 1} * page;
    if (in_page == 0 && n == page) {
      rc = db_write_page(f, pgno, src, page_off);
    } else {
      // SQLite writes whole pages; anything else is merged into the page it lands on.
      tmp.resize(static_cast<std::size_t>(page));
      // Not looked at afterwards: a page past the end reads as zeros, and the new bytes are merged
      // into those. tmp is separate because both the read and the write use f->buf.
      bool short_read = false;
      rc = db_read_page(f, pgno, tmp.data(), &short_read);
      if (rc == SQLITE_OK) {
        std::memcpy(tmp.data() + in_page, src, static_cast<std::size_t>(n));
        rc = db_write_page(f, pgno, tmp.data(), page_off);
      }
    }
    if (rc != SQLITE_OK) return rc;
    src += n;
    off += n;
    amt -= n;
  }
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Temp files

static int temp_xcrypt(CipherFile* f, unsigned char* data, int amt, sqlite3_int64 off) {
  // The IV is the number of the 16-byte block, big-endian in its lower half, so any offset can be
  // reached directly. Offset 40 is block 2, with 8 bytes to skip.
  unsigned char iv[16] = {};
  auto block = static_cast<std::uint64_t>(off / 16);
  for (int i = 15; i >= 8; --i) {
    iv[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
  int n = 0;
  // Null cipher and key keep those x_open set; only the counter restarts. CTR mode XORs a
  // keystream, so this same call both encrypts and decrypts.
  if (EVP_EncryptInit_ex(f->ctr, nullptr, nullptr, nullptr, iv) != 1) return SQLITE_IOERR;
  const int skip = static_cast<int>(off % 16);
  if (skip > 0) {
    unsigned char junk[16] = {};
    // Uses up the keystream before off within its block, so that data starts at the right byte.
    if (EVP_EncryptUpdate(f->ctr, junk, &n, junk, skip) != 1) return SQLITE_IOERR;
  }
  if (amt > 0 && EVP_EncryptUpdate(f->ctr, data, &n, data, amt) != 1) return SQLITE_IOERR;
  return SQLITE_OK;
}

int temp_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  // The buffer of a temp file starts empty and only grows. Encryption happens in this copy, as
  // SQLite still owns buf.
  if (f->buf.size() < static_cast<std::size_t>(amt)) f->buf.resize(static_cast<std::size_t>(amt));
  std::memcpy(f->buf.data(), buf, static_cast<std::size_t>(amt));
  int rc = temp_xcrypt(f, f->buf.data(), amt, off);
  return rc != SQLITE_OK ? rc : raw_write(f->real, f->buf.data(), amt, off);
}

int temp_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = raw_read(f->real, buf, amt, off);
  int have = amt;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    // Only bytes that exist in the file are decrypted; the zeros filled in after them would turn
    // into noise. With a size of 100, 50 bytes asked for at 80 give 20.
    have = size <= off ? 0 : static_cast<int>(std::min<sqlite3_int64>(amt, size - off));
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  int rc2 = temp_xcrypt(f, static_cast<unsigned char*>(buf), have, off);
  // Hands back the first result, so a short read is still reported after its bytes were decrypted.
  return rc2 != SQLITE_OK ? rc2 : rc;
}

}  // namespace velmora::cipher::detail
