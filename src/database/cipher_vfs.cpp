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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "database/cipher_file.h"

namespace velmora::cipher {

namespace {

using namespace detail;

// Open databases by the address of their file name: SQLite passes a WAL or journal name from which
// sqlite3_filename_database() gives back that same address.
std::mutex g_registry_mu;
std::map<const void*, std::shared_ptr<KeyState>> g_registry;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs4{};
sqlite3_vfs g_vfs3{};
constexpr const char* kName4 = "velmora-cipher4";
constexpr const char* kName3 = "velmora-cipher3";

const CodecParams& vfs_params(sqlite3_vfs* vfs) {
  return params_for(vfs == &g_vfs3 ? Profile::kV3 : Profile::kV4);
}

// ---------------------------------------------------------------------------------------------------------
// io methods

int x_close(sqlite3_file* file) {
  CipherFile* f = cf(file);
  int rc = SQLITE_OK;
  if (f->kind == Kind::kWal) {
    rc = wal_close(f);
    if (f->st && f->st->wal == f) f->st->wal = nullptr;
  }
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
  drop_read_ahead(f);
  if (f->kind == Kind::kWal) {
    int rc = wal_truncate(f, size);
    if (rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) {
    int rc = wal_sync(f);
    if (rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CipherFile* f = cf(file);
  if (f->kind == Kind::kWal) return wal_file_size(f, size);
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  drop_read_ahead(cf(file));
  return cf(file)->real->pMethods->xLock(cf(file)->real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  drop_read_ahead(cf(file));
  return cf(file)->real->pMethods->xUnlock(cf(file)->real, level);
}
int x_check_reserved(sqlite3_file* file, int* out) {
  return cf(file)->real->pMethods->xCheckReservedLock(cf(file)->real, out);
}

int set_key(CipherFile* f, char** args) {
  KeyState& st = *f->st;
  const char* value = args[2];
  if (value == nullptr) return SQLITE_OK;
  // Frames held back go out under the key they were written with.
  if (int rc = wal_before_codec_change(st); rc != SQLITE_OK) return rc;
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
  CipherFile* f = cf(file);
  drop_read_ahead(f);
  int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  // Slot 0 is the log's write lock: what the batch holds belongs to the transaction that has it.
  if (offset == 0 && f->st && (rc == SQLITE_OK || (flags & SQLITE_SHM_UNLOCK) != 0)) {
    const bool taken = (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    if (int rc2 = wal_write_lock(*f->st, taken); rc == SQLITE_OK) rc = rc2;
  }
  return rc;
}
void x_shm_barrier(sqlite3_file* file) { cf(file)->real->pMethods->xShmBarrier(cf(file)->real); }
int x_shm_unmap(sqlite3_file* file, int del) { return cf(file)->real->pMethods->xShmUnmap(cf(file)->real, del); }

// Version 2: no xFetch, so SQLite never maps the (encrypted) file into memory.
const sqlite3_io_methods kMethods = {
    2,           x_close,       x_read,       x_write,       x_truncate,
    x_sync,      x_file_size,   x_lock,       x_unlock,      x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,  nullptr,      nullptr};

// The database and what SQLite keeps beside it are the user's alone. SQLite creates the WAL and the
// shared-memory file with the permission bits of the database file, so a database made 0600 here keeps
// them private from their first byte; files that an earlier version left readable to others are
// tightened. Only a tightening that fails is an error: a file that is absent or cannot be opened is
// left to SQLite's own open, which reports it.
int keep_private(const std::string& path, bool create) {
  int fd = -1;
  bool made = false;
  if (create) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    made = fd >= 0;
  }
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A file we made gets exactly 0600 whatever the umask took; an existing one only loses the bits of
    // group and others.
    const mode_t want = made ? 0600 : (st.st_mode & 0700);
    if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0) rc = SQLITE_CANTOPEN;
  }
  ::close(fd);
  return rc;
}

int keep_database_private(const char* db_path, bool create) {
  int rc = keep_private(db_path, create);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (rc != SQLITE_OK) break;
    rc = keep_private(std::string(db_path) + suffix, false);
  }
  return rc;
}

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

  int rc = SQLITE_OK;
  if (f->kind == Kind::kMainDb) rc = keep_database_private(name, (flags & SQLITE_OPEN_CREATE) != 0);
  if (rc != SQLITE_OK) {
    f->~CipherFile();
    file->pMethods = nullptr;
    return rc;
  }
  rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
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
  if (f->kind == Kind::kWal) {
    f->log = std::make_unique<LogState>(params.page_size);
    f->st->wal = f;
  }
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

std::mutex g_base_mu;
std::string g_base_name = "unix";  // the VFS the engine sits on
bool g_registered = false;

void register_all() {
  std::lock_guard base_lock(g_base_mu);
  g_registered = true;
  // Unless told otherwise before it starts, the engine counts every allocation under one process-wide
  // mutex, a sixth of the time of writing a mail row; nothing here reads the counts. (Refused, harmlessly,
  // when the engine was started before.)
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (sqlite3_initialize() != SQLITE_OK) return;
  g_base = sqlite3_vfs_find(g_base_name.c_str());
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

bool use_base_vfs(const char* name) {
  std::lock_guard lock(g_base_mu);
  if (g_registered || sqlite3_vfs_find(name) == nullptr) return false;
  g_base_name = name;
  return true;
}

int reader_threads() { return detail::read_helper_count(); }

bool run_on_reader_threads(int parts, const std::function<void(int)>& job) { return detail::run_read_parts(parts, job); }

const char* vfs_name(Profile profile) {
  static std::once_flag once;
  std::call_once(once, register_all);
  return profile == Profile::kV3 ? kName3 : kName4;
}

}  // namespace velmora::cipher