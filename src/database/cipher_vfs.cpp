// The encrypted storage engine: a VFS over the default one that encrypts every page image SQLite writes
// (database, WAL frames, rollback journal records) in the SQLCipher page format, and keeps the other temp
// files unreadable with a throw-away key.
//
// What SQLCipher does inside the pager, this does at the file level:
// - database file: page N lives at (N-1)*page_size, whole pages in and out;
// - WAL: header and frame headers stay plain, frame data is the encrypted page, and the frame checksums
//   are those of the bytes on disk (the ciphertext), as SQLCipher's own WAL has them;
// - rollback journal: each record is page number, encrypted page, checksum over the encrypted page.
#include "database/cipher_vfs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "database/cipher_codec.h"

namespace velmora::cipher {

namespace {

constexpr unsigned char kSqliteMagic[kSaltSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                   'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr int kWalHeaderSize = 32;
constexpr int kWalFrameHeaderSize = 24;

std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
bool all_zero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// A passphrase held for the life of a connection (the salt of a file may only be known later); wiped.
class Secret {
 public:
  Secret() = default;
  ~Secret() { clear(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  void assign(const char* text) {
    clear();
    bytes_.assign(text, text + std::strlen(text));
  }
  void clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

// Key state of one open database (one pager), shared by its database, WAL and journal files.
struct KeyState {
  explicit KeyState(const CodecParams& p) : params(p) {}
  const CodecParams& params;
  Secret pass;
  std::unique_ptr<PageCodec> codec;  // for the current salt
  sqlite3_file* db = nullptr;        // the underlying database file

  bool verified = false;  // some page authenticated under this key: the key is right

  // A checkpoint (between SQLite's CKPT_START and CKPT_DONE file controls) only copies WAL frames into
  // the database: once the key is proven, frames go across as ciphertext, as SQLCipher copies them.
  bool in_checkpoint = false;
  std::uint32_t ckpt_pgno = 0;
  std::vector<unsigned char> ckpt_raw;

  // Journal records that did not authenticate (another key, or a torn record the checksum will reject):
  // handed to SQLite as they are and, when played back, written to the database as they are, as
  // SQLCipher's own rollback does.
  std::unordered_map<std::uint32_t, std::vector<unsigned char>> journal_raw;

  bool keyed() const { return !pass.empty(); }
  void forget_codec() {
    codec.reset();
    verified = false;
    ckpt_pgno = 0;
  }
};

// Open databases by the address of their file name: SQLite passes a WAL or journal name from which
// sqlite3_filename_database() gives back that same address.
std::mutex g_registry_mu;
std::map<const void*, std::shared_ptr<KeyState>> g_registry;

enum class Kind { kMainDb, kWal, kJournal, kTemp, kPlain };

struct CipherFile {
  sqlite3_file base;  // first: SQLite sees this
  Kind kind = Kind::kPlain;
  sqlite3_file* real = nullptr;
  std::shared_ptr<KeyState> st;
  const void* registry_key = nullptr;
  std::vector<unsigned char> buf;  // page or frame scratch

  // WAL: a frame header waits for its page so that its checksum can cover the ciphertext.
  bool pending = false;
  sqlite3_int64 pending_off = 0;
  unsigned char pending_hdr[kWalFrameHeaderSize]{};
  sqlite3_int64 last_frame_read = -1;  // offset of the last whole-frame read (a checksum rewrite follows)
  int wal_big_endian = -1;             // checksum word order from the WAL magic; -1 unknown

  // Rollback journal: the record being written or read.
  sqlite3_int64 w4_off = -1;
  std::uint32_t w4_val = 0;
  bool w4_is_pgno = false;
  sqlite3_int64 wck_off = -1;
  std::uint32_t wck_delta = 0;
  sqlite3_int64 r4_off = -1;
  std::uint32_t r4_val = 0;
  sqlite3_int64 rck_off = -1;
  std::uint32_t rck_delta = 0;

  // Temp files: AES-256-CTR under a key that exists only in this object.
  EVP_CIPHER_CTX* ctr = nullptr;

  ~CipherFile() { EVP_CIPHER_CTX_free(ctr); }
};

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs4{};
sqlite3_vfs g_vfs3{};
constexpr const char* kName4 = "velmora-cipher4";
constexpr const char* kName3 = "velmora-cipher3";

const CodecParams& vfs_params(sqlite3_vfs* vfs) {
  return params_for(vfs == &g_vfs3 ? Profile::kV3 : Profile::kV4);
}

CipherFile* cf(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f); }

int raw_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) { return f->pMethods->xRead(f, buf, amt, off); }
int raw_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return f->pMethods->xWrite(f, buf, amt, off);
}

// ---------------------------------------------------------------------------------------------------------
// Key and salt

// Makes sure the state has a codec for the salt of the file; a file without one gets a fresh random salt.
int ensure_codec(KeyState& st) {
  if (st.codec) return SQLITE_OK;
  if (st.db == nullptr) return SQLITE_IOERR;
  unsigned char salt[kSaltSize];
  int rc = raw_read(st.db, salt, kSaltSize, 0);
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
  return SQLITE_OK;
}

// Page 1 carries the salt of the file; another connection may have created the file in the meantime.
int follow_salt(KeyState& st, const unsigned char* raw_page1) {
  if (std::memcmp(st.codec->salt(), raw_page1, kSaltSize) == 0) return SQLITE_OK;
  DerivedKeys keys;
  if (!derive_keys(st.params, st.pass.view(), raw_page1, keys)) return SQLITE_IOERR;
  auto codec = PageCodec::create(st.params, keys, raw_page1);
  if (!codec) return SQLITE_IOERR;
  st.forget_codec();
  st.codec = std::move(*codec);
  return SQLITE_OK;
}

// Decrypts one page image, telling a wrong key (page 1) from a damaged page as SQLCipher does.
int decrypt_page(KeyState& st, std::uint32_t pgno, const unsigned char* raw, unsigned char* out) {
  if (pgno == 1) {
    int rc = follow_salt(st, raw);
    if (rc != SQLITE_OK) return rc;
  }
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
void synth_header(const CodecParams& p, unsigned char* out, int amt) {
  unsigned char h[100] = {};
  std::memcpy(h, kSqliteMagic, kSaltSize);
  h[16] = static_cast<unsigned char>((p.page_size >> 8) & 0xff);
  h[17] = static_cast<unsigned char>((p.page_size >> 16) & 0xff);
  h[18] = 1;
  h[19] = 1;
  h[20] = static_cast<unsigned char>(p.reserve);
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  std::memcpy(out, h, static_cast<std::size_t>(amt));
}

int db_read_page(CipherFile* f, std::uint32_t pgno, unsigned char* out, bool* short_read) {
  KeyState& st = *f->st;
  const int page = st.params.page_size;
  unsigned char* raw = f->buf.data();
  int rc = raw_read(f->real, raw, page, sqlite3_int64{pgno - 1} * page);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    if (all_zero(raw, static_cast<std::size_t>(page))) {  // past the end of the file
      std::memset(out, 0, static_cast<std::size_t>(page));
      *short_read = true;
      return SQLITE_OK;
    }
    return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;  // a page cut short
  }
  if (rc != SQLITE_OK) return rc;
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
  while (amt > 0) {
    const auto pgno = static_cast<std::uint32_t>(off / page + 1);
    const int in_page = static_cast<int>(off % page);
    const int n = std::min(amt, page - in_page);
    if (in_page == 0 && n == page) {
      rc = db_read_page(f, pgno, dst, &short_read);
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
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int db_write_page(CipherFile* f, std::uint32_t pgno, const unsigned char* plain, sqlite3_int64 off) {
  KeyState& st = *f->st;
  const int page = st.params.page_size;
  if (st.in_checkpoint && st.ckpt_pgno == pgno &&
      std::memcmp(st.ckpt_raw.data(), plain, static_cast<std::size_t>(page)) == 0) {
    return raw_write(f->real, plain, page, off);
  }
  if (!st.journal_raw.empty()) {
    auto it = st.journal_raw.find(pgno);
    if (it != st.journal_raw.end() && std::memcmp(it->second.data(), plain, static_cast<std::size_t>(page)) == 0) {
      return raw_write(f->real, it->second.data(), page, off);
    }
  }
  unsigned char* out = f->buf.data();
  if (!st.codec->encrypt(pgno, plain, out)) return SQLITE_IOERR_WRITE;
  return raw_write(f->real, out, page, off);
}

int db_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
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
    const sqlite3_int64 page_off = sqlite3_int64{pgno - 1} * page;
    if (in_page == 0 && n == page) {
      rc = db_write_page(f, pgno, src, page_off);
    } else {
      // SQLite writes whole pages; anything else is merged into the page it lands on.
      tmp.resize(static_cast<std::size_t>(page));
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
// WAL

void wal_checksum(bool big_endian, const unsigned char* data, int len, std::uint32_t& s1, std::uint32_t& s2) {
  for (int i = 0; i + 8 <= len; i += 8) {
    std::uint32_t a, b;
    if (big_endian) {
      a = get_be32(data + i);
      b = get_be32(data + i + 4);
    } else {
      std::memcpy(&a, data + i, 4);
      std::memcpy(&b, data + i + 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
      }
    }
    s1 += a + s2;
    s2 += b + s1;
  }
}

int wal_order(CipherFile* f, bool* big_endian) {
  if (f->wal_big_endian < 0) {
    unsigned char magic[4];
    int rc = raw_read(f->real, magic, 4, 0);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    f->wal_big_endian = get_be32(magic) & 1;
  }
  *big_endian = f->wal_big_endian == 1;
  return SQLITE_OK;
}

// Checksum of a frame (header, page as on disk), continuing the chain from the previous frame or the WAL
// header as they are on disk.
int wal_frame_checksum(CipherFile* f, const unsigned char* hdr, const unsigned char* data, sqlite3_int64 hdr_off,
                       std::uint32_t* s1, std::uint32_t* s2) {
  const CodecParams& p = f->st->params;
  bool big_endian = false;
  int rc = wal_order(f, &big_endian);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 prev = hdr_off == kWalHeaderSize ? 24 : hdr_off - (kWalFrameHeaderSize + p.page_size) + 16;
  unsigned char seed[8];
  rc = raw_read(f->real, seed, 8, prev);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  *s1 = get_be32(seed);
  *s2 = get_be32(seed + 4);
  wal_checksum(big_endian, hdr, 8, *s1, *s2);
  wal_checksum(big_endian, data, p.page_size, *s1, *s2);
  return SQLITE_OK;
}

// Whether a frame header carries the checksum of the page already on disk at its place.
int wal_header_fits_disk(CipherFile* f, const unsigned char* hdr, sqlite3_int64 hdr_off, bool* fits) {
  const int page = f->st->params.page_size;
  unsigned char* data = f->buf.data() + kWalFrameHeaderSize;
  int rc = raw_read(f->real, data, page, hdr_off + kWalFrameHeaderSize);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    *fits = false;
    return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  std::uint32_t s1 = 0, s2 = 0;
  rc = wal_frame_checksum(f, hdr, data, hdr_off, &s1, &s2);
  if (rc != SQLITE_OK) return rc;
  *fits = s1 == get_be32(hdr + 16) && s2 == get_be32(hdr + 20);
  return SQLITE_OK;
}

// A frame header written alone is either followed by its page (kept back for the checksum) or is the
// checksum rewrite of a frame already on disk; a lone one left over goes out as it is.
int wal_flush_pending(CipherFile* f) {
  if (!f->pending) return SQLITE_OK;
  f->pending = false;
  return raw_write(f->real, f->pending_hdr, kWalFrameHeaderSize, f->pending_off);
}

// Frame data position of `off` or -1.
bool wal_is_data(const CodecParams& p, sqlite3_int64 off, int amt) {
  const sqlite3_int64 frame = kWalFrameHeaderSize + p.page_size;
  return amt == p.page_size && off >= kWalHeaderSize + kWalFrameHeaderSize &&
         (off - kWalHeaderSize - kWalFrameHeaderSize) % frame == 0;
}
bool wal_is_header(const CodecParams& p, sqlite3_int64 off) {
  const sqlite3_int64 frame = kWalFrameHeaderSize + p.page_size;
  return off >= kWalHeaderSize && (off - kWalHeaderSize) % frame == 0;
}

int wal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  const CodecParams& p = st.params;
  if (!st.keyed()) {
    int rc = wal_flush_pending(f);
    return rc != SQLITE_OK ? rc : raw_write(f->real, buf, amt, off);
  }
  const auto* src = static_cast<const unsigned char*>(buf);
  const bool after_frame_read = off == f->last_frame_read;
  f->last_frame_read = -1;
  if (amt == kWalFrameHeaderSize && wal_is_header(p, off)) {
    int rc = wal_flush_pending(f);
    if (rc != SQLITE_OK) return rc;
    if (after_frame_read) {
      // SQLite rewrites the checksums of frames already on disk after reading them whole.
      bool on_disk = false;
      rc = wal_header_fits_disk(f, src, off, &on_disk);
      if (rc != SQLITE_OK) return rc;
      if (on_disk) return raw_write(f->real, src, amt, off);
    }
    f->pending = true;
    f->pending_off = off;
    std::memcpy(f->pending_hdr, src, kWalFrameHeaderSize);
    return SQLITE_OK;
  }
  if (wal_is_data(p, off, amt)) {
    int rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    const sqlite3_int64 hdr_off = off - kWalFrameHeaderSize;
    unsigned char* frame = f->buf.data();
    const bool with_header = f->pending && f->pending_off == hdr_off;
    if (with_header) {
      std::memcpy(frame, f->pending_hdr, kWalFrameHeaderSize);
      f->pending = false;
    } else {
      rc = wal_flush_pending(f);
      if (rc == SQLITE_OK) rc = raw_read(f->real, frame, kWalFrameHeaderSize, hdr_off);
      if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    }
    const std::uint32_t pgno = get_be32(frame);
    if (pgno == 0 || !st.codec->encrypt(pgno, src, frame + kWalFrameHeaderSize)) return SQLITE_IOERR_WRITE;
    if (!with_header) return raw_write(f->real, frame + kWalFrameHeaderSize, amt, off);
    std::uint32_t s1 = 0, s2 = 0;
    rc = wal_frame_checksum(f, frame, frame + kWalFrameHeaderSize, hdr_off, &s1, &s2);
    if (rc != SQLITE_OK) return rc;
    put_be32(frame + 16, s1);
    put_be32(frame + 20, s2);
    return raw_write(f->real, frame, kWalFrameHeaderSize + p.page_size, hdr_off);
  }
  int rc = wal_flush_pending(f);
  if (rc != SQLITE_OK) return rc;
  if (off == 0 && amt >= 4) f->wal_big_endian = static_cast<int>(get_be32(src) & 1);
  return raw_write(f->real, src, amt, off);
}

int wal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = wal_flush_pending(f);
  if (rc != SQLITE_OK) return rc;
  KeyState& st = *f->st;
  const CodecParams& p = st.params;
  f->last_frame_read = -1;
  if (!st.keyed() || !wal_is_data(p, off, amt)) {
    // Whole frames are read for their checksums only, which are over the bytes on disk.
    if (amt == kWalFrameHeaderSize + p.page_size && wal_is_header(p, off)) f->last_frame_read = off;
    rc = raw_read(f->real, buf, amt, off);
    if (off == 0 && amt >= 4 && rc == SQLITE_OK) f->wal_big_endian = static_cast<int>(get_be32(static_cast<unsigned char*>(buf)) & 1);
    return rc;
  }
  rc = ensure_codec(st);
  if (rc != SQLITE_OK) return rc;
  unsigned char* frame = f->buf.data();
  rc = raw_read(f->real, frame, kWalFrameHeaderSize + amt, off - kWalFrameHeaderSize);
  if (rc == SQLITE_IOERR_SHORT_READ) return SQLITE_CORRUPT;
  if (rc != SQLITE_OK) return rc;
  const std::uint32_t pgno = get_be32(frame);
  if (pgno == 0) return SQLITE_CORRUPT;
  auto* out = static_cast<unsigned char*>(buf);
  if (st.in_checkpoint && st.verified) {
    std::memcpy(out, frame + kWalFrameHeaderSize, static_cast<std::size_t>(amt));
    st.ckpt_pgno = pgno;
    st.ckpt_raw.assign(out, out + amt);
    return SQLITE_OK;
  }
  return decrypt_page(st, pgno, frame + kWalFrameHeaderSize, out);
}

// ---------------------------------------------------------------------------------------------------------
// Rollback journal

// SQLite's journal checksum samples one byte every 200 from the page end; only the sampled sum changes
// with encryption, so a checksum is carried between plaintext and ciphertext by that difference.
std::uint32_t journal_sample(const unsigned char* page, int size) {
  std::uint32_t sum = 0;
  for (int i = size - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

int journal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  if (!st.keyed()) return raw_write(f->real, buf, amt, off);
  const int page = st.params.page_size;
  const auto* src = static_cast<const unsigned char*>(buf);
  if (amt == 4) {
    std::uint32_t v = get_be32(src);
    const bool is_cksum = off == f->wck_off;
    if (is_cksum) {
      unsigned char fixed[4];
      put_be32(fixed, v + f->wck_delta);
      f->wck_off = -1;
      f->w4_off = off;
      f->w4_is_pgno = false;
      return raw_write(f->real, fixed, 4, off);
    }
    f->w4_off = off;
    f->w4_val = v;
    f->w4_is_pgno = true;
    return raw_write(f->real, src, 4, off);
  }
  if (amt == page && f->w4_is_pgno && f->w4_off == off - 4 && f->w4_val != 0) {
    int rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    unsigned char* out = f->buf.data();
    if (!st.codec->encrypt(f->w4_val, src, out)) return SQLITE_IOERR_WRITE;
    f->wck_off = off + page;
    f->wck_delta = journal_sample(out, page) - journal_sample(src, page);
    f->w4_is_pgno = false;
    return raw_write(f->real, out, page, off);
  }
  f->w4_is_pgno = false;
  return raw_write(f->real, src, amt, off);
}

int journal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  int rc = raw_read(f->real, buf, amt, off);
  if (!st.keyed() || rc != SQLITE_OK) return rc;
  const int page = st.params.page_size;
  auto* b = static_cast<unsigned char*>(buf);
  if (amt == 4) {
    if (off == f->rck_off) {
      put_be32(b, get_be32(b) - f->rck_delta);
      f->rck_off = -1;
    }
    f->r4_off = off;
    f->r4_val = get_be32(b);
    return SQLITE_OK;
  }
  if (amt == page && f->r4_off == off - 4 && f->r4_val != 0) {
    const std::uint32_t pgno = f->r4_val;
    f->r4_off = -1;
    rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    unsigned char* plain = f->buf.data();
    bool ok = !all_zero(b, static_cast<std::size_t>(page));
    if (ok && pgno == 1) ok = follow_salt(st, b) == SQLITE_OK;
    if (ok) ok = st.codec->decrypt(pgno, b, plain);
    f->rck_off = off + page;
    if (!ok) {
      st.journal_raw[pgno].assign(b, b + page);
      f->rck_delta = 0;
      return SQLITE_OK;
    }
    f->rck_delta = journal_sample(b, page) - journal_sample(plain, page);
    std::memcpy(b, plain, static_cast<std::size_t>(page));
  }
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Temp files

int temp_xcrypt(CipherFile* f, unsigned char* data, int amt, sqlite3_int64 off) {
  unsigned char iv[16] = {};
  auto block = static_cast<std::uint64_t>(off / 16);
  for (int i = 15; i >= 8; --i) {
    iv[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
  int n = 0;
  if (EVP_EncryptInit_ex(f->ctr, nullptr, nullptr, nullptr, iv) != 1) return SQLITE_IOERR;
  const int skip = static_cast<int>(off % 16);
  if (skip > 0) {
    unsigned char junk[16] = {};
    if (EVP_EncryptUpdate(f->ctr, junk, &n, junk, skip) != 1) return SQLITE_IOERR;
  }
  if (amt > 0 && EVP_EncryptUpdate(f->ctr, data, &n, data, amt) != 1) return SQLITE_IOERR;
  return SQLITE_OK;
}

int temp_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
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
    have = size <= off ? 0 : static_cast<int>(std::min<sqlite3_int64>(amt, size - off));
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  int rc2 = temp_xcrypt(f, static_cast<unsigned char*>(buf), have, off);
  return rc2 != SQLITE_OK ? rc2 : rc;
}

// ---------------------------------------------------------------------------------------------------------
// io methods

int x_close(sqlite3_file* file) {
  CipherFile* f = cf(file);
  int rc = SQLITE_OK;
  if (f->kind == Kind::kWal) rc = wal_flush_pending(f);
  int rc2 = f->real->pMethods->xClose(f->real);
  if (rc == SQLITE_OK) rc = rc2;
  if (f->kind == Kind::kMainDb) {
    f->st->db = nullptr;
    if (f->registry_key != nullptr) {
      std::lock_guard lock(g_registry_mu);
      g_registry.erase(f->registry_key);
    }
  }
  if (f->kind == Kind::kJournal && f->st) f->st->journal_raw.clear();
  f->~CipherFile();
  file->pMethods = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  CipherFile* f = cf(file);
  switch (f->kind) {
    case Kind::kMainDb: return db_read(f, buf, amt, off);
    case Kind::kWal: return wal_read(f, buf, amt, off);
    case Kind::kJournal: return journal_read(f, buf, amt, off);
    case Kind::kTemp: return temp_read(f, buf, amt, off);
    case Kind::kPlain: break;
  }
  return raw_read(f->real, buf, amt, off);
}

int x_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  CipherFile* f = cf(file);
  switch (f->kind) {
    case Kind::kMainDb: return db_write(f, buf, amt, off);
    case Kind::kWal: return wal_write(f, buf, amt, off);
    case Kind::kJournal: return journal_write(f, buf, amt, off);
    case Kind::kTemp: return temp_write(f, buf, amt, off);
    case Kind::kPlain: break;
  }
  return raw_write(f->real, buf, amt, off);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) {
    int rc = wal_flush_pending(f);
    if (rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) {
    int rc = wal_flush_pending(f);
    if (rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) {
    int rc = wal_flush_pending(f);
    if (rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return cf(file)->real->pMethods->xLock(cf(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return cf(file)->real->pMethods->xUnlock(cf(file)->real, level); }
int x_check_reserved(sqlite3_file* file, int* out) {
  return cf(file)->real->pMethods->xCheckReservedLock(cf(file)->real, out);
}

int set_key(CipherFile* f, char** args) {
  KeyState& st = *f->st;
  const char* value = args[2];
  if (value == nullptr) return SQLITE_OK;
  // An empty key leaves the file plain, as SQLCipher does.
  if (*value == 0) {
    st.pass.clear();
  } else {
    st.pass.assign(value);
  }
  st.forget_codec();
  return SQLITE_OK;
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) {
    int rc = wal_flush_pending(f);
    if (rc != SQLITE_OK) return rc;
  }
  if (f->kind == Kind::kMainDb && (op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE)) {
    f->st->in_checkpoint = op == SQLITE_FCNTL_CKPT_START;
    f->st->ckpt_pgno = 0;
  }
  if (op == SQLITE_FCNTL_PRAGMA && f->kind == Kind::kMainDb) {
    auto** args = static_cast<char**>(arg);
    if (args[1] != nullptr && sqlite3_stricmp(args[1], "key") == 0) return set_key(f, args);
    if (args[1] != nullptr && (sqlite3_stricmp(args[1], "rekey") == 0 || sqlite3_stricmp(args[1], "hexkey") == 0 ||
                               sqlite3_stricmp(args[1], "hexrekey") == 0)) {
      // Unknown pragmas are silently ignored by SQLite; a key change that did nothing must not look done.
      args[0] = sqlite3_mprintf("%s is not supported", args[1]);
      return SQLITE_ERROR;
    }
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return cf(file)->real->pMethods->xSectorSize(cf(file)->real); }

int x_device_characteristics(sqlite3_file* file) {
  CipherFile* f = cf(file);
  int dc = f->real->pMethods->xDeviceCharacteristics(f->real);
  // A WAL frame is encrypted whole, so SQLite must not split frames at sector boundaries (it only does so
  // when padding for devices without power-safe overwrite).
  if (f->kind == Kind::kWal) dc |= SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  return dc;
}

int x_shm_map(sqlite3_file* file, int pg, int sz, int extend, void volatile** pp) {
  return cf(file)->real->pMethods->xShmMap(cf(file)->real, pg, sz, extend, pp);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return cf(file)->real->pMethods->xShmLock(cf(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { cf(file)->real->pMethods->xShmBarrier(cf(file)->real); }
int x_shm_unmap(sqlite3_file* file, int del) { return cf(file)->real->pMethods->xShmUnmap(cf(file)->real, del); }

// Version 2: no xFetch, so SQLite never maps the (encrypted) file into memory.
const sqlite3_io_methods kMethods = {
    2,           x_close,       x_read,       x_write,       x_truncate,
    x_sync,      x_file_size,   x_lock,       x_unlock,      x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,  nullptr,      nullptr};

constexpr int kTempFlags =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

constexpr std::size_t wrapper_size() { return (sizeof(CipherFile) + 15) & ~std::size_t{15}; }

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const CodecParams& params = vfs_params(vfs);
  auto* f = new (file) CipherFile;
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + wrapper_size());
  std::memset(f->real, 0, static_cast<std::size_t>(g_base->szOsFile));

  if (name == nullptr || (flags & kTempFlags) != 0) {
    f->kind = Kind::kTemp;
  } else if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = Kind::kMainDb;
  } else if (flags & SQLITE_OPEN_WAL) {
    f->kind = Kind::kWal;
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    f->kind = Kind::kJournal;
  }

  if (f->kind == Kind::kWal || f->kind == Kind::kJournal) {
    const char* db_name = sqlite3_filename_database(name);
    std::lock_guard lock(g_registry_mu);
    auto it = g_registry.find(db_name);
    if (it == g_registry.end()) {
      // Never write page images of a database we hold no key state for.
      f->~CipherFile();
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    f->st = it->second;
  }
  if (f->kind == Kind::kTemp) {
    unsigned char key[kKeySize];
    f->ctr = EVP_CIPHER_CTX_new();
    const bool ok = f->ctr != nullptr && RAND_bytes(key, sizeof key) == 1 &&
                    EVP_EncryptInit_ex(f->ctr, EVP_aes_256_ctr(), nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
      f->~CipherFile();
      file->pMethods = nullptr;
      return SQLITE_IOERR;
    }
  }

  int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~CipherFile();
    file->pMethods = nullptr;
    return rc;
  }
  if (f->kind == Kind::kMainDb) {
    f->st = std::make_shared<KeyState>(params);
    f->st->db = f->real;
    f->registry_key = name;
    std::lock_guard lock(g_registry_mu);
    g_registry[name] = f->st;
  }
  if (f->st) f->buf.resize(static_cast<std::size_t>(kWalFrameHeaderSize + params.page_size));
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int x_last_error(sqlite3_vfs*, int n, char* msg) { return g_base->xGetLastError(g_base, n, msg); }
int x_current_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }
int x_set_syscall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_base->xSetSystemCall(g_base, name, p);
}
sqlite3_syscall_ptr x_get_syscall(sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); }
const char* x_next_syscall(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

void fill_vfs(sqlite3_vfs& v, const char* name) {
  v.iVersion = 3;
  v.szOsFile = static_cast<int>(wrapper_size()) + g_base->szOsFile;
  v.mxPathname = g_base->mxPathname;
  v.zName = name;
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_last_error;
  v.xCurrentTimeInt64 = x_current_time64;
  v.xSetSystemCall = x_set_syscall;
  v.xGetSystemCall = x_get_syscall;
  v.xNextSystemCall = x_next_syscall;
}

// Every connection on the engine keeps temporary tables, sorter runs, statement journals and the VACUUM
// copy in memory.
int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return SQLITE_OK;
  if (vfs != &g_vfs4 && vfs != &g_vfs3) return SQLITE_OK;
  if (sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK) {
    log::err("[cipher] temp_store: {}", sqlite3_errmsg(db));
  }
  return SQLITE_OK;
}

void register_all() {
  if (sqlite3_initialize() != SQLITE_OK) return;
  g_base = sqlite3_vfs_find("unix");
  if (g_base == nullptr) g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) {
    log::err("[cipher] no base VFS");
    return;
  }
  fill_vfs(g_vfs4, kName4);
  fill_vfs(g_vfs3, kName3);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_connection));
  if (sqlite3_vfs_register(&g_vfs4, 0) != SQLITE_OK || sqlite3_vfs_register(&g_vfs3, 0) != SQLITE_OK) {
    log::err("[cipher] VFS registration failed");
  }
}

}  // namespace

const char* vfs_name(Profile profile) {
  static std::once_flag once;
  std::call_once(once, register_all);
  return profile == Profile::kV3 ? kName3 : kName4;
}

}  // namespace velmora::cipher
