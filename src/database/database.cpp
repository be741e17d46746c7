// Opening a user's database: file names, the key file, connection settings.
#include "database/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "database/cipher_vfs.h"
#include "database/connection_settings.h"
#include "database/database_texts.h"
#include "database/kept_connections.h"
#include "database/list_filter.h"
#include "database/sql.h"
#include "platform/folders.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/key_protection.h"

namespace velmora {
namespace {

constexpr std::size_t kKeyLength = 64;
constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string os_error(int err) { return std::strerror(err); }

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Secret bytes wiped when they go out of scope.
struct SecretString {
  std::string text;
  ~SecretString() { if (!text.empty()) OPENSSL_cleanse(text.data(), text.size()); }
};

Result<std::string> new_key_text() {
  std::string key;
  key.reserve(kKeyLength);
  while (key.size() < kKeyLength) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) return fail("RAND_bytes failed");
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    const std::uint32_t index = v >> 26;
    // 62 and 63 would make the first two characters likelier; draw again.
    if (index < kKeyAlphabet.size()) key.push_back(kKeyAlphabet[index]);
    OPENSSL_cleanse(b, sizeof b);
  }
  return key;
}

// Reads the whole key file; the error is the operating system's text. A key file that an earlier
// version left readable to others loses the group's and others' bits first.
Result<std::vector<std::uint8_t>> read_key_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 0700) != 0)
    return fail(os_error(errno));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

Result<std::string> read_key_file(const std::filesystem::path& path) {
  auto bytes = read_key_bytes(path);
  if (!bytes) return fail(fmt::format(database_texts::kReadKey.pl, bytes.error()));
  SecretString key;
  if (auto plain = platform::unprotect(*bytes)) {
    key.text.assign(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
  } else if (platform::is_sealed(*bytes)) {
    // Our sealed form that does not open (keyring locked, gone or another user's): reading it as a
    // plain key would only fail later with a misleading "file is not a database".
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail(fmt::format(database_texts::kReadKey.pl, database_texts::kKeySealed.pl));
  } else {
    // A key file of earlier versions: the key as plain text, taken whole.
    key.text.assign(bytes->begin(), bytes->end());
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!is_valid_utf8(key.text)) return fail(fmt::format(database_texts::kReadKey.pl, database_texts::kKeyNotUtf8.pl));
  // The engine takes an empty passphrase as "no encryption": a truncated key file must never open, let
  // alone create, a store in the clear.
  if (only_ascii_white_space(key.text))
    return fail(fmt::format(database_texts::kReadKey.pl, database_texts::kKeyEmpty.pl));
  return std::move(key.text);
}

// True when the database beside a missing key file holds nothing yet, so a new key cannot orphan data.
Result<bool> database_is_new(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal"}) {
    auto p = db_path;
    p += suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (st.st_size > 0) return false;
    } else if (errno != ENOENT) {
      return fail(os_error(errno));
    }
  }
  return true;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the protected key under `path` only if no key file exists there. The bytes go to a private
// temporary file first and are linked into place, so nobody ever reads a half-written key and an
// existing key is never replaced. Returns false when another opening made the key first.
Result<bool> install_key_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto tmp = path;
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return fail("RAND_bytes failed");
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<long>(::getpid()),
                r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  tmp += suffix;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return fail(os_error(errno));
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return fail(os_error(err));
  }
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) ::fsync(dir.get());
  return true;
}

// Serialises first openings in one directory, across threads and processes, so that two of them never
// judge "no key yet" at the same time. The lock is on the directory itself: no lock file is left behind.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.ok()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    if (fd_.ok()) ::flock(fd_.get(), LOCK_UN);
  }
  bool ok() const { return fd_.ok(); }

 private:
  Fd fd_;
};

std::string quote_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Runs a statement that may return rows and steps through them all.
Result<void> run_pragma(sqlite3* db, std::string_view text) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  return stmt->exec();
}

// The settings of connection_settings.h made before the key (`before_key`) or after it, in their order.
Result<void> apply_settings(sqlite3* db, bool before_key) {
  for (const auto& setting : connection_settings::kSettings) {
    if (setting.before_key != before_key) continue;
    if (auto r = run_pragma(db, setting.apply); !r) return fail(std::string(setting.error) + ": " + r.error());
  }
  return {};
}

// Tolerant boolean: a non-zero number, or the text 1, t, y, true or yes (trimmed, any ASCII case).
bool tolerant_bool(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: return sqlite3_value_int64(value) != 0;
    case SQLITE_FLOAT: return sqlite3_value_double(value) != 0.0;
    case SQLITE_TEXT: break;
    default: return false;  // NULL, blob
  }
  // The text first, then its length in that form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
  // Unicode white space trimmed (ill-formed bytes read as U+FFFD, which is none), ASCII case aside.
  const std::string t = ascii_lower(trim_unicode_white_space(std::string_view(p, n)));
  return t == "1" || t == "t" || t == "y" || t == "true" || t == "yes";
}

// Same truth rules as DatabaseManager::parse_unread_from_row, for use inside SQL.
void tolerant_bool_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlite3_result_int(ctx, argc == 1 && tolerant_bool(argv[0]) ? 1 : 0);
}

}  // namespace


std::string sanitize_user_id(std::string_view user_id) {
  std::string out;
  out.reserve(user_id.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(user_id.data());
  const auto n = static_cast<std::int32_t>(user_id.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(static_cast<std::size_t>(i - start), '_');  // each invalid byte on its own
      continue;
    }
    const auto category = u_charType(c);
    const bool keep = c == '_' || c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                      category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                      category == U_OTHER_NUMBER;
    if (keep) out.append(user_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else out.push_back('_');
  }
  return out;
}

SharedConnection::SharedConnection(sqlite3* handle) : db(handle) {}

SharedConnection::~SharedConnection() {
  batch_statements.reset();  // finalized before the connection closes
  if (db) sqlite3_close_v2(db);
}

bool DatabaseManager::parse_unread_from_row(sqlite3_stmt* row, unsigned index) {
  if (!row || index >= static_cast<unsigned>(sqlite3_column_count(row))) return false;
  return tolerant_bool(sqlite3_column_value(row, static_cast<int>(index)));
}

namespace {

// The key of `user_id` in `dir`; `locked` tells that the caller already holds the directory's lock.
Result<std::string> key_for(const std::filesystem::path& dir, const std::optional<std::string>& user_id, bool locked) {
  const std::string stem = user_id ? "encryption_" + sanitize_user_id(*user_id) + ".key" : "encryption.key";
  const auto path = dir / stem;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return read_key_file(path);
  if (errno != ENOENT) return fail(fmt::format(database_texts::kReadKey.pl, os_error(errno)));

  // No key file: a new key only for a database that holds nothing yet.
  std::optional<DirLock> lock;
  if (!locked) {
    lock.emplace(dir);
    if (!lock->ok()) return fail(fmt::format(database_texts::kWriteKey.pl, os_error(errno)));
    if (::stat(path.c_str(), &st) == 0) return read_key_file(path);  // made meanwhile by another opening
    if (errno != ENOENT) return fail(fmt::format(database_texts::kReadKey.pl, os_error(errno)));
  }
  if (user_id) {
    auto is_new = database_is_new(dir / ("velmora_" + sanitize_user_id(*user_id) + ".db"));
    if (!is_new) return fail(fmt::format(database_texts::kReadKey.pl, is_new.error()));
    // A new key would never open the stored data and would hide the loss; refuse instead.
    if (!*is_new) return fail(fmt::format(database_texts::kReadKey.pl, os_error(ENOENT)));
  }
  auto key = new_key_text();
  if (!key) return fail(fmt::format(database_texts::kWriteKey.pl, key.error()));
  SecretString plain{std::move(*key)};
  auto sealed = platform::protect(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.text.data()), plain.text.size()));
  auto installed = install_key_file(path, sealed);
  OPENSSL_cleanse(sealed.data(), sealed.size());
  if (!installed) return fail(fmt::format(database_texts::kWriteKey.pl, installed.error()));
  if (!*installed) return read_key_file(path);
  return std::move(plain.text);
}

}  // namespace

Result<std::string> DatabaseManager::get_or_create_encryption_key(const std::filesystem::path& dir,
                                                                  const std::optional<std::string>& user_id) {
  return key_for(dir, user_id, false);
}

Result<DatabaseManager> DatabaseManager::open(const AppHandle& app, const std::optional<std::string>& user_id) {
  if (!user_id) return fail(std::string(database_texts::kNoUser.pl));
  auto dir = app.config_dir();
  if (!dir) return fail(fmt::format(database_texts::kGetDataFolder.pl, dir.error()));
  if (auto made = platform::create_private_dir(*dir); !made)
    return fail(fmt::format(database_texts::kCreateDataFolder.pl, made.error()));
  std::error_code ec;
  auto abs_dir = std::filesystem::absolute(*dir, ec);
  if (ec) return fail(fmt::format(database_texts::kCreateDataFolder.pl, ec.message()));
  // An absolute path never reads as a "file:" URI.
  const auto db_path = abs_dir / ("velmora_" + sanitize_user_id(*user_id) + ".db");

  const auto key_path = abs_dir / ("encryption_" + sanitize_user_id(*user_id) + ".key");
  // Taken before the key is read: a key file changed after this is seen as changed at the next opening.
  auto key_stamp = kept_connections::stamp_key_file(key_path);
  if (auto kept = kept_connections::take(db_path, key_stamp)) return DatabaseManager(std::move(kept), *user_id);

  // A new database is set up (key, journal mode, schema) by one opening at a time: two connections
  // switching an empty file to WAL together fail at once with "database is locked", and two would
  // each make a key.
  std::optional<DirLock> first_opening;
  auto is_new = database_is_new(db_path);
  if (is_new && *is_new) {
    first_opening.emplace(abs_dir);
    if (!first_opening->ok()) first_opening.reset();
  }
  // The key comes before the connection: a key that cannot be read leaves no database file behind.
  auto key = key_for(abs_dir, user_id, first_opening.has_value());
  if (!key) return fail(key.error());
  // A key file this opening (or one beside it) just made.
  if (!key_stamp.present) key_stamp = kept_connections::stamp_key_file(key_path);
  SecretString k{std::move(*key)};

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, flags, cipher::vfs_name());
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(fmt::format(database_texts::kOpenDatabase.pl, msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = apply_settings(db.get(), true); !r) return fail(r.error());
  {
    SecretString pragma{"PRAGMA key = " + quote_sql_literal(k.text)};
    if (auto r = run_pragma(db.get(), pragma.text); !r) return fail(fmt::format(database_texts::kSetKey.pl, r.error()));
  }
  if (auto r = apply_settings(db.get(), false); !r) return fail(r.error());
  if (sqlite3_create_function_v2(db.get(), "velmora_tolerant_bool", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 tolerant_bool_sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
      !list_filter::register_function(db.get()))
    return fail(fmt::format(database_texts::kOpenDatabase.pl, sql::errmsg(db.get())));

  auto made = std::make_unique<SharedConnection>(db.release());
  made->checkpoint_origin = std::make_unique<checkpoints::Origin>(checkpoints::Origin{db_path, key_path});
  checkpoints::watch(made->db, made->checkpoint_origin.get());
  made->registration = std::make_unique<OpenFileRegistration>(db_path);
  {
    // Only a connection whose opening finished, schema included, is kept for reuse.
    DatabaseManager setting_up(std::shared_ptr<SharedConnection>(made.get(), [](SharedConnection*) {}), *user_id);
    if (auto r = setting_up.init_tables(); !r) return fail(r.error());
  }
  return DatabaseManager(kept_connections::keep(std::move(made), db_path, key_stamp), *user_id);
}

Result<SqliteHandle> open_plain_connection(const std::filesystem::path& db_path, const std::filesystem::path& key_path) {
  // Read, never made: a missing key file is a failure here, as a missing database file is below.
  auto key = read_key_file(key_path);
  if (!key) return fail(key.error());
  SecretString k{std::move(*key)};
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, cipher::vfs_name());
  SqliteHandle db(raw);
  if (rc != SQLITE_OK)
    return fail(fmt::format(database_texts::kOpenDatabase.pl, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = apply_settings(db.get(), true); !r) return fail(r.error());
  {
    SecretString pragma{"PRAGMA key = " + quote_sql_literal(k.text)};
    if (auto r = run_pragma(db.get(), pragma.text); !r) return fail(fmt::format(database_texts::kSetKey.pl, r.error()));
  }
  // The first read: checks the key, and opens the log, which a checkpoint needs.
  if (auto r = run_pragma(db.get(), "SELECT count(*) FROM sqlite_master"); !r)
    return fail(fmt::format(database_texts::kOpenDatabase.pl, r.error()));
  return db;
}

}  // namespace velmora
