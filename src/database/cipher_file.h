#pragma once
// Internal to the encrypted engine: the state its files share and the per-kind read and write paths.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "database/cipher_batch.h"
#include "database/cipher_codec.h"
#include "database/cipher_readahead.h"

namespace velmora::cipher::detail {

inline constexpr unsigned char kSqliteMagic[kSaltSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                   'o', 'r', 'm', 'a', 't', ' ', '3', 0};
inline std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline bool all_zero(const unsigned char* p, std::size_t n) {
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

struct CipherFile;

// Key state of one open database (one pager), shared by its database, WAL and journal files.
struct KeyState {
  explicit KeyState(const CodecParams& p) : params(p) {}
  const CodecParams& params;
  Secret pass;
  std::unique_ptr<PageCodec> codec;  // for the current salt
  std::uint64_t codec_generation = 0;  // moves on with every codec set
  CipherFile* wal = nullptr;           // the open WAL, whose batch goes out before the codec changes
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

enum class Kind { kMainDb, kWal, kJournal, kTemp, kPlain };

// What one connection's WAL knows beyond the file itself (cipher_logs.cpp).
struct LogState {
  explicit LogState(int page_size) : batch(page_size) {}
  // The frames of the transaction holding the log's write lock, kept back.
  FrameBatch batch;
  // A frame header waits for its page so that its checksum can cover the ciphertext.
  bool header_waits = false;
  sqlite3_int64 header_off = 0;
  unsigned char header[kWalFrameHeaderSize]{};
  sqlite3_int64 last_frame_read = -1;          // offset of the last whole-frame read (a checksum rewrite follows)
  std::vector<unsigned char> last_frame_page;  // the page of that frame as on disk
  int big_endian = -1;                         // checksum word order from the WAL magic; -1 unknown
  // The checksum the log's next frame continues from (the 8 bytes at `seed_off`: the log header's or the
  // last frame header's), as this connection last wrote it. Only kept while the connection holds the
  // log's write lock, so no other connection can have written the log since.
  sqlite3_int64 seed_off = -1;
  std::uint32_t seed[2]{};
};

struct CipherFile {
  sqlite3_file base;  // first: SQLite sees this
  Kind kind = Kind::kPlain;
  sqlite3_file* real = nullptr;
  std::shared_ptr<KeyState> st;
  const void* registry_key = nullptr;
  std::vector<unsigned char> buf;  // page or frame scratch

  std::unique_ptr<LogState> log;  // WAL
  std::unique_ptr<ReadAhead> ahead;  // main database: pages read ahead, made at the first read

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

inline CipherFile* cf(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f); }

inline int raw_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) { return f->pMethods->xRead(f, buf, amt, off); }
inline int raw_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return f->pMethods->xWrite(f, buf, amt, off);
}

// Key and salt (cipher_pages.cpp).
int ensure_codec(KeyState& st);
int follow_salt(KeyState& st, const unsigned char* raw_page1);
int decrypt_page(KeyState& st, std::uint32_t pgno, const unsigned char* raw, unsigned char* out);

// Read and write paths per kind of file.
int db_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off);
// The database file may change from here on (a lock taken or left, a write, a truncation).
void drop_read_ahead(CipherFile* f);
int db_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off);
int temp_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off);
int temp_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off);
// The WAL's entry points (cipher_logs.cpp); the VFS calls the engine's own file method after the
// truncate, sync and file-size steps.
int wal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off);
int wal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off);
int wal_truncate(CipherFile* f, sqlite3_int64 size);
int wal_sync(CipherFile* f);
int wal_file_size(CipherFile* f, sqlite3_int64* size);
int wal_close(CipherFile* f);
// The database's log write lock was taken, or left (`st` the database's key state).
int wal_write_lock(KeyState& st, bool taken);
// Writes out what the database's open WAL holds back; called before its codec changes.
int wal_before_codec_change(KeyState& st);
int journal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off);
int journal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off);

}  // namespace velmora::cipher::detail
