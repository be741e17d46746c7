/*
 * Records the file operations SQLite makes in one folder, then rebuilds what a crash could have
 * left on disk at chosen moments and runs a check on each result. A recording VFS forwards calls
 * to the default VFS and appends successful operations to one list under a mutex, with the
 * workload's acknowledgements in between. explore replays the list, separating what is durable
 * from what waits for a sync, and builds variants of the waiting part. record_store_workload
 * drives the store to make such a list, and check_store_state reopens a rebuilt folder and
 * compares it with the acknowledged steps.
 */
#include "database/support/crash_states.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <random>
#include <set>
#include <span>

#include "database/cipher_vfs.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "database/sql.h"
#include "database/support/temp_store.h"

namespace velmora::testing::crash {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------
// The recording VFS

constexpr const char* kVfsName = "velmora-recorder";

// SQLite's handle for an open file. base must stay the first member, because SQLite passes a
// pointer to it and rf() casts that pointer back. real points into the same allocation, just
// behind this struct.
struct RecFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string name;  // inside the recorded folder; empty when not recorded
  // The largest shared-memory size noted so far through this handle, so mapping a region again
  // adds no second entry.
  sqlite3_int64 shm_bytes = 0;
  // The base VFS syncs the folder too at the first sync of a log or journal it opened to create.
  bool syncs_folder = false;
};

// The state shared by the file methods and the Recorder. mu guards dir, ops and drop_suffix, since
// connections on several threads may write at once. vfs is registered with SQLite by address, so
// this object must not move or go away.
struct RecorderState {
  std::mutex mu;
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs vfs{};
  std::string dir;  // with a trailing '/'; empty when not recording
  std::vector<FileOp> ops;
  std::string drop_suffix;
  int steps = 0;
};

RecorderState& rec() {
  // Allocated once and not freed, so a connection closed during static destruction still finds the
  // state.
  static auto* r = new RecorderState;
  return *r;
}

// Rounds the struct's size up to a multiple of 16, so the base VFS's file object placed behind it
// is suitably aligned. A size of 72 would give (72 + 15) & ~15 = 80.
constexpr std::size_t rec_size() { return (sizeof(RecFile) + 15) & ~std::size_t{15}; }
RecFile* rf(sqlite3_file* f) { return reinterpret_cast<RecFile*>(f); }

bool ends_with(const std::string& s, const std::string& suffix) {
  // An empty suffix matches nothing, which is how syncs go through normally while drop_suffix is
  // unset.
  return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name inside the folder being recorded, or empty. Called under the lock.
std::string recorded_name(const char* path) {
  RecorderState& r = rec();
  if (path == nullptr || r.dir.empty()) return {};
  const std::string p = path;
  // dir ends in '/', so recording "/tmp/a/" does not pick up files of "/tmp/ab". A null path, as
  // SQLite passes for temporary files, gives an empty name and leaves the file unrecorded.
  if (p.compare(0, r.dir.size(), r.dir) != 0) return {};
  return p.substr(r.dir.size());
}

// Fills in the file's name and appends the operation. It takes the lock itself, so a caller must
// not hold it, since the mutex is not recursive.
void note(const RecFile* f, FileOp op) {
  RecorderState& r = rec();
  std::lock_guard lock(r.mu);
  if (f->name.empty() || r.dir.empty()) return;
  op.file = f->name;
  r.ops.push_back(std::move(op));
}

int r_close(sqlite3_file* file) {
  RecFile* f = rf(file);
  int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  // SQLite owns the memory and releases it as raw bytes, so the string member has to be destroyed
  // by hand here.
  f->~RecFile();
  file->pMethods = nullptr;
  return rc;
}
int r_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return rf(f)->real->pMethods->xRead(rf(f)->real, buf, amt, off);
}
int r_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  RecFile* f = rf(file);
  int rc = f->real->pMethods->xWrite(f->real, buf, amt, off);
  if (rc == SQLITE_OK) {
    const auto* b = static_cast<const unsigned char*>(buf);
    // The bytes are copied because the buffer belongs to SQLite and may change after the call. A
    // failed write is not noted, so the recording holds completed operations alone.
    note(f, FileOp{OpKind::kWrite, {}, off, std::vector<unsigned char>(b, b + amt)});
  }
  return rc;
}
int r_truncate(sqlite3_file* file, sqlite3_int64 size) {
  RecFile* f = rf(file);
  int rc = f->real->pMethods->xTruncate(f->real, size);
  if (rc == SQLITE_OK) note(f, FileOp{OpKind::kTruncate, {}, size, {}});
  return rc;
}
int r_sync(sqlite3_file* file, int flags) {
  RecFile* f = rf(file);
  {
    RecorderState& r = rec();
    std::lock_guard lock(r.mu);
    // A dropped sync reports success without reaching the disk or the recording, so the replay
    // keeps that file's earlier writes waiting. The enclosing block releases the lock before
    // note() takes it again.
    if (!f->name.empty() && ends_with(f->name, r.drop_suffix)) return SQLITE_OK;
  }
  int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK) {
    note(f, FileOp{OpKind::kSync, {}, 0, {}});
    // The folder sync is noted after the file's own sync and once per opened handle, since the
    // flag is cleared right after.
    if (f->syncs_folder) note(f, FileOp{OpKind::kDirSync, {}, 0, {}});
    f->syncs_folder = false;
  }
  return rc;
}
int r_file_size(sqlite3_file* f, sqlite3_int64* size) { return rf(f)->real->pMethods->xFileSize(rf(f)->real, size); }
int r_lock(sqlite3_file* f, int l) { return rf(f)->real->pMethods->xLock(rf(f)->real, l); }
int r_unlock(sqlite3_file* f, int l) { return rf(f)->real->pMethods->xUnlock(rf(f)->real, l); }
int r_check_reserved(sqlite3_file* f, int* out) { return rf(f)->real->pMethods->xCheckReservedLock(rf(f)->real, out); }
int r_file_control(sqlite3_file* f, int op, void* arg) {
  return rf(f)->real->pMethods->xFileControl(rf(f)->real, op, arg);
}
int r_sector_size(sqlite3_file* f) { return rf(f)->real->pMethods->xSectorSize(rf(f)->real); }
int r_device_characteristics(sqlite3_file* f) { return rf(f)->real->pMethods->xDeviceCharacteristics(rf(f)->real); }
int r_shm_map(sqlite3_file* file, int pg, int sz, int extend, void volatile** pp) {
  RecFile* f = rf(file);
  int rc = f->real->pMethods->xShmMap(f->real, pg, sz, extend, pp);
  // The regions up to pg make up the size: region 1 of 32768 bytes gives 2 * 32768 = 65536. SQLite
  // may get a null pointer with a success code for a region that does not exist yet, and that is
  // not noted.
  const sqlite3_int64 bytes = sqlite3_int64{pg + 1} * sz;
  if (rc == SQLITE_OK && *pp != nullptr && bytes > f->shm_bytes) {
    f->shm_bytes = bytes;
    FileOp op{OpKind::kShmMap, {}, bytes, {}};
    RecorderState& r = rec();
    std::lock_guard lock(r.mu);
    if (!f->name.empty() && !r.dir.empty()) {
      op.file = f->name + "-shm";
      r.ops.push_back(std::move(op));
    }
  }
  return rc;
}
int r_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return rf(f)->real->pMethods->xShmLock(rf(f)->real, off, n, flags);
}
void r_shm_barrier(sqlite3_file* f) { rf(f)->real->pMethods->xShmBarrier(rf(f)->real); }
int r_shm_unmap(sqlite3_file* file, int del) {
  RecFile* f = rf(file);
  int rc = f->real->pMethods->xShmUnmap(f->real, del);
  f->shm_bytes = 0;
  // Without del the mapping just goes away and the shared-memory file stays, so an entry is made
  // only when it is deleted.
  if (rc == SQLITE_OK && del) {
    RecorderState& r = rec();
    std::lock_guard lock(r.mu);
    if (!f->name.empty() && !r.dir.empty()) r.ops.push_back(FileOp{OpKind::kShmUnmap, f->name + "-shm", 0, {}});
  }
  return rc;
}

// Version 2 of the table offers the shared-memory methods a write-ahead log needs but not the
// memory-mapped fetch calls, so the last two entries are null.
const sqlite3_io_methods kMethods = {2,           r_close,          r_read,           r_write,
                                     r_truncate,  r_sync,           r_file_size,      r_lock,
                                     r_unlock,    r_check_reserved, r_file_control,   r_sector_size,
                                     r_device_characteristics,      r_shm_map,        r_shm_lock,
                                     r_shm_barrier, r_shm_unmap,    nullptr,          nullptr};

int r_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  RecorderState& r = rec();
  auto* f = new (file) RecFile;
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the base
  // open has succeeded.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + rec_size());
  std::memset(f->real, 0, static_cast<std::size_t>(r.base->szOsFile));
  {
    std::lock_guard lock(r.mu);
    // The name is settled at open time, so a file opened before start() stays unrecorded even if
    // it lies in the folder.
    f->name = recorded_name(name);
  }
  f->syncs_folder = (flags & SQLITE_OPEN_CREATE) != 0 &&
                    (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  int rc = r.base->xOpen(r.base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The base VFS may set its methods even when its open fails. SQLite will not close this
    // handle, so the inner file is closed and the struct destroyed here.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~RecFile();
    return rc;
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}
int r_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  RecorderState& r = rec();
  int rc = r.base->xDelete(r.base, name, sync_dir);
  if (rc == SQLITE_OK) {
    std::lock_guard lock(r.mu);
    if (std::string n = recorded_name(name); !n.empty()) r.ops.push_back(FileOp{OpKind::kDelete, n, 0, {}});
  }
  return rc;
}
int r_access(sqlite3_vfs*, const char* n, int fl, int* out) { return rec().base->xAccess(rec().base, n, fl, out); }
int r_full_pathname(sqlite3_vfs*, const char* n, int sz, char* out) {
  return rec().base->xFullPathname(rec().base, n, sz, out);
}
void* r_dl_open(sqlite3_vfs*, const char* n) { return rec().base->xDlOpen(rec().base, n); }
void r_dl_error(sqlite3_vfs*, int n, char* m) { rec().base->xDlError(rec().base, n, m); }
void (*r_dl_sym(sqlite3_vfs*, void* h, const char* s))(void) { return rec().base->xDlSym(rec().base, h, s); }
void r_dl_close(sqlite3_vfs*, void* h) { rec().base->xDlClose(rec().base, h); }
int r_randomness(sqlite3_vfs*, int n, char* out) { return rec().base->xRandomness(rec().base, n, out); }
int r_sleep(sqlite3_vfs*, int us) { return rec().base->xSleep(rec().base, us); }
int r_current_time(sqlite3_vfs*, double* t) { return rec().base->xCurrentTime(rec().base, t); }
int r_last_error(sqlite3_vfs*, int n, char* m) { return rec().base->xGetLastError(rec().base, n, m); }
int r_current_time64(sqlite3_vfs*, sqlite3_int64* t) { return rec().base->xCurrentTimeInt64(rec().base, t); }

// ---------------------------------------------------------------------------------------------------------
// States

struct Image {
  // Tells an empty file from one that is absent; files that do not exist are not written out when
  // a state is built.
  bool exists = false;
  std::vector<unsigned char> bytes;
};
using Images = std::map<std::string, Image>;

constexpr sqlite3_int64 kSector = 512;
// Where the explorer keeps the deletions that wait for a sync of the folder.
const std::string kFolder = "/";

// Folds n bytes into a running hash, so calls can be chained. With n of 0 the pointer is not read,
// which lets a null column text pass through.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
constexpr std::uint64_t kFnvStart = 1469598103934665603ull;

void write_range(Image& im, sqlite3_int64 off, const unsigned char* data, std::size_t n) {
  im.exists = true;
  const auto end = static_cast<std::size_t>(off) + n;
  // A write past the end fills the gap with zeros: 4 bytes at offset 8 of an empty file give 12
  // bytes, the first 8 zero. That is how a later write looks when an earlier one did not land.
  if (im.bytes.size() < end) im.bytes.resize(end);
  std::memcpy(im.bytes.data() + off, data, n);
}

// The write's sectors, split at 512-byte boundaries of the file.
std::vector<std::pair<sqlite3_int64, sqlite3_int64>> sectors(const FileOp& op) {
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> out;
  const sqlite3_int64 end = op.off + static_cast<sqlite3_int64>(op.data.size());
  for (sqlite3_int64 from = op.off; from < end;) {
    // Goes to the next 512-byte boundary or the write's end, whichever is nearer. A write of 600
    // bytes at offset 500 splits into 500-512, 512-1024 and 1024-1100.
    const sqlite3_int64 to = std::min(end, (from / kSector + 1) * kSector);
    out.emplace_back(from, to);
    from = to;
  }
  return out;
}

// `lands`, for a torn write: which of its sectors reach the disk.
void apply(Images& images, const FileOp& op, const std::vector<bool>* lands = nullptr) {
  Image& im = images[op.file];
  switch (op.kind) {
    case OpKind::kWrite:
      if (lands == nullptr) {
        write_range(im, op.off, op.data.data(), op.data.size());
      } else {
        const auto parts = sectors(op);
        // lands needs one entry per sector, in the order sectors() gives them. Sectors that do not
        // land keep their earlier content.
        for (std::size_t i = 0; i < parts.size(); ++i)
          if ((*lands)[i])
            write_range(im, parts[i].first, op.data.data() + (parts[i].first - op.off),
                        static_cast<std::size_t>(parts[i].second - parts[i].first));
      }
      break;
    case OpKind::kTruncate:
      im.exists = true;
      // For a truncation, off holds the new size.
      im.bytes.resize(static_cast<std::size_t>(op.off));
      break;
    case OpKind::kDelete:
      im = Image{};
      break;
    default:
      break;
  }
}

// One state at a crash point: which of the operations left unsynced reach the disk, in what order, and
// which one of them, if any, is torn.
struct Variant {
  const char* name;
  std::vector<std::size_t> chosen;  // in the order they land
  std::size_t torn = SIZE_MAX;
  std::vector<bool> lands;          // the torn write's sectors that land
};

// The variants at crash point `k`, the same whichever other points are visited.
std::vector<Variant> variants_at(std::size_t k, const std::vector<FileOp>& ops,
                                 const std::map<std::string, std::vector<std::size_t>>& pending, int count,
                                 unsigned seed) {
  static const char* kNames[] = {"synced", "written", "subset", "torn", "reordered"};
  std::vector<std::size_t> waiting, writes;
  for (const auto& [file, list] : pending) waiting.insert(waiting.end(), list.begin(), list.end());
  // pending is grouped by file, so the positions are sorted to restore the order in which the
  // operations were issued across files.
  std::sort(waiting.begin(), waiting.end());
  for (std::size_t i : waiting)
    if (ops[i].kind == OpKind::kWrite) writes.push_back(i);
  // The generator is seeded afresh from the seed and k, so the states counted while choosing the
  // points are the same ones that are built later.
  std::mt19937 rng(seed * 7919u + static_cast<unsigned>(k));
  std::bernoulli_distribution half(0.5);
  std::vector<Variant> out;
  for (int v = 0; v < count; ++v) {
    // The first five variants take each kind once, and further ones cycle through the random
    // kinds: v = 5 gives 2 + 2 = 4 (reordered), v = 6 gives 2 (subset), v = 7 gives 3 (torn).
    const int kind = v < 5 ? v : 2 + v % 3;
    Variant var{kNames[kind], {}, SIZE_MAX, {}};
    if (kind == 1 || kind == 3) var.chosen = waiting;
    if (kind == 2 || kind == 4)
      for (std::size_t i : waiting)
        if (half(rng)) var.chosen.push_back(i);
    if (kind == 4) std::reverse(var.chosen.begin(), var.chosen.end());
    // Without a waiting write nothing can be torn, and the variant then equals "written" and is
    // dropped later by its key.
    if (kind == 3 && !writes.empty()) {
      var.torn = writes[rng() % writes.size()];
      for (std::size_t i = 0; i < sectors(ops[var.torn]).size(); ++i) var.lands.push_back(half(rng));
    }
    out.push_back(std::move(var));
  }
  return out;
}

// Tells states apart without building them: what is on disk for sure (`durable`, a digest of the syncs
// that applied something), what lands on top, and what the check expects.
std::uint64_t variant_key(std::uint64_t durable, const Variant& v, int last_ack,
                          const std::map<std::string, sqlite3_int64>& shm) {
  std::uint64_t h = fnv(kFnvStart, &durable, sizeof durable);
  for (std::size_t i : v.chosen) {
    h = fnv(h, &i, sizeof i);
    if (i == v.torn)
      for (bool b : v.lands) h = fnv(h, &b, 1);
  }
  h = fnv(h, &last_ack, sizeof last_ack);
  for (const auto& [name, bytes] : shm) h = fnv(fnv(h, name.data(), name.size()), &bytes, sizeof bytes);
  return h;
}

void put_file(const fs::path& p, std::span<const unsigned char> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Walks the recording, keeping what is on disk for sure and what waits for a sync, and calls `visit`
// at each crash point in `points` (sorted) with the variants there and what each would be keyed by.
struct Walk {
  Images durable;
  std::map<std::string, std::vector<std::size_t>> pending;
  std::map<std::string, sqlite3_int64> shm;
  std::uint64_t durable_key = kFnvStart;
  int last_ack = -1;
};

// points must be sorted, because one cursor moves through them. With build false nothing is
// applied to durable, but the keys come out the same, which makes counting cheap.
void walk(const std::vector<FileOp>& ops, const std::vector<std::size_t>& points, bool build,
          const std::function<void(std::size_t k, const Walk&)>& visit) {
  Walk w;
  std::size_t next = 0;
  for (std::size_t k = 0; k <= ops.size(); ++k) {
    // Point k is visited before operation k is replayed, so it stands for a crash after the first
    // k operations. The loop runs to ops.size() to allow a crash after the last one.
    while (next < points.size() && points[next] == k) {
      visit(k, w);
      ++next;
    }
    if (k == ops.size()) break;
    const FileOp& op = ops[k];
    auto settle = [&](std::size_t i) {
      // The key takes in the positions that settle, in order, which identifies the durable content
      // without hashing the files.
      if (build) apply(w.durable, ops[i]);
      w.durable_key = fnv(w.durable_key, &i, sizeof i);
    };
    switch (op.kind) {
      case OpKind::kWrite:
      case OpKind::kTruncate:
        w.pending[op.file].push_back(k);
        break;
      case OpKind::kDelete:
        w.pending[kFolder].push_back(k);
        break;
      case OpKind::kSync:
        // A sync settles the waiting operations of its own file; those of other files and the
        // deletions keep waiting.
        for (std::size_t i : w.pending[op.file]) settle(i);
        w.pending[op.file].clear();
        break;
      case OpKind::kDirSync:
        // A deletion on disk takes with it what was left unsynced of the file before it.
        for (std::size_t d : w.pending[kFolder]) {
          settle(d);
          std::erase_if(w.pending[ops[d].file], [d](std::size_t i) { return i < d; });
        }
        w.pending[kFolder].clear();
        break;
      case OpKind::kShmMap:
        w.shm[op.file] = op.off;
        break;
      case OpKind::kShmUnmap:
        w.shm.erase(op.file);
        break;
      case OpKind::kAck:
        w.last_ack = op.step;
        break;
    }
  }
}

}  // namespace

bool Recorder::install() {
  RecorderState& r = rec();
  std::lock_guard lock(r.mu);
  if (r.base != nullptr) return true;
  // Passing null asks SQLite for the default VFS, to which the methods above forward.
  r.base = sqlite3_vfs_find(nullptr);
  if (r.base == nullptr) return false;
  sqlite3_vfs& v = r.vfs;
  v.iVersion = 3;
  // SQLite allocates this many bytes per open file: the padded RecFile followed by the base VFS's
  // own file object, which r_open sets up at that offset.
  v.szOsFile = static_cast<int>(rec_size()) + r.base->szOsFile;
  v.mxPathname = r.base->mxPathname;
  v.zName = kVfsName;
  v.xOpen = r_open;
  v.xDelete = r_delete;
  v.xAccess = r_access;
  v.xFullPathname = r_full_pathname;
  v.xDlOpen = r_dl_open;
  v.xDlError = r_dl_error;
  v.xDlSym = r_dl_sym;
  v.xDlClose = r_dl_close;
  v.xRandomness = r_randomness;
  v.xSleep = r_sleep;
  v.xCurrentTime = r_current_time;
  v.xGetLastError = r_last_error;
  v.xCurrentTimeInt64 = r_current_time64;
  // The 0 keeps this VFS from becoming the default, so it is reached by name, through the cipher
  // layer set on top of it below.
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return false;
  return cipher::use_base_vfs(kVfsName);
}

Recorder& Recorder::get() {
  static Recorder recorder;
  return recorder;
}

// Call it before the store creates its files: the replay starts from an empty disk, so content
// written earlier would be absent from the rebuilt states.
void Recorder::start(const fs::path& dir) {
  RecorderState& r = rec();
  std::error_code ec;
  // Recorded names are matched as text against the full paths SQLite opens, so the folder is
  // resolved first. If that fails, the path is used as given.
  const fs::path canonical = fs::weakly_canonical(dir, ec);
  std::lock_guard lock(r.mu);
  r.dir = (ec ? dir : canonical).string() + "/";
  r.ops.clear();
  r.steps = 0;
}

std::vector<FileOp> Recorder::stop() {
  RecorderState& r = rec();
  std::lock_guard lock(r.mu);
  // An empty dir switches recording off, so files still open after this add nothing. The moved-out
  // list is cleared again by start().
  r.dir.clear();
  return std::move(r.ops);
}

void Recorder::ack(int step) {
  RecorderState& r = rec();
  std::lock_guard lock(r.mu);
  // The acknowledgement takes its place among the file operations, so the replay knows which step
  // had returned at each crash point.
  if (!r.dir.empty()) r.ops.push_back(FileOp{OpKind::kAck, {}, 0, {}, step});
}

void Recorder::drop_syncs(const std::string& suffix) {
  RecorderState& r = rec();
  std::lock_guard lock(r.mu);
  r.drop_suffix = suffix;
}

// Rebuilds crash states from the recording and passes each one's folder to check, which returns an
// empty text when the state is acceptable. The fixed files are written into each state as they
// are.
Exploration explore(const std::vector<FileOp>& ops, const std::map<std::string, std::vector<unsigned char>>& fixed,
                    const fs::path& scratch, const Options& options, const Check& check) {
  Exploration result;
  result.ops = ops.size();
  // Crash points: right before each sync (the most left unsynced) and right after each acknowledgement
  // first, then the others, each group spread evenly over the recording.
  std::vector<std::size_t> interesting, others;
  bool acked = false;
  for (std::size_t k = 1; k <= ops.size(); ++k) {
    acked = acked || ops[k - 1].kind == OpKind::kAck;
    // Points before the first acknowledgement are left out, so check gets a real step number
    // rather than -1.
    if (!acked) continue;
    const bool before_sync = k < ops.size() && ops[k].kind == OpKind::kSync;
    (before_sync || ops[k - 1].kind == OpKind::kAck || k == ops.size() ? interesting : others).push_back(k);
  }
  auto spread = [](const std::vector<std::size_t>& from, std::size_t n) {
    if (n >= from.size()) return from;
    std::vector<std::size_t> out;
    // Takes evenly spaced elements: 4 out of 10 gives the indexes 0, 2, 5 and 7.
    for (std::size_t i = 0; i < n; ++i) out.push_back(from[i * from.size() / n]);
    return out;
  };
  auto pick = [&](std::size_t n) {
    std::vector<std::size_t> points = spread(interesting, n);
    // The other points are used once the interesting ones are exhausted, and the sort afterwards
    // gives walk() the order it needs.
    if (points.size() < n) {
      auto more = spread(others, n - points.size());
      points.insert(points.end(), more.begin(), more.end());
    }
    std::sort(points.begin(), points.end());
    return points;
  };
  // How many distinct states a choice of points gives (keys only, nothing built).
  auto distinct = [&](const std::vector<std::size_t>& points) {
    std::set<std::uint64_t> keys;
    walk(ops, points, false, [&](std::size_t k, const Walk& w) {
      for (const Variant& v : variants_at(k, ops, w.pending, options.variants, options.seed))
        keys.insert(variant_key(w.durable_key, v, w.last_ack, w.shm));
    });
    return keys.size();
  };
  // The most points whose states stay within the bound.
  std::size_t lo = 1, hi = interesting.size() + others.size();
  while (lo < hi) {
    // Rounding up lets the search end: with lo 1 and hi 2 it tries 2, whereas rounding down would
    // try 1 again and again.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (distinct(pick(mid)) <= options.max_states) lo = mid;
    else hi = mid - 1;
  }
  const std::vector<std::size_t> points = pick(lo);

  std::set<std::uint64_t> seen;
  std::size_t counter = 0;
  walk(ops, points, true, [&](std::size_t k, const Walk& w) {
    ++result.points;
    for (const Variant& v : variants_at(k, ops, w.pending, options.variants, options.seed)) {
      // States already built under the same key are skipped, so check runs once per distinct key.
      if (!seen.insert(variant_key(w.durable_key, v, w.last_ack, w.shm)).second) continue;
      Images state = w.durable;
      std::vector<std::size_t> chosen = v.chosen;
      // A deletion that lands takes the file's earlier unsynced operations with it (they went to the
      // file it removed), and comes before its later ones (which made the file again).
      if (auto it = w.pending.find(kFolder); it != w.pending.end())
        for (std::size_t d : it->second) {
          if (std::find(chosen.begin(), chosen.end(), d) == chosen.end()) continue;
          // With a write at 3, a deletion at 5 and a write at 7 of one file all chosen, 3 and 5
          // leave the list, the deletion is applied at once, and 7 then lands on the fresh file.
          std::erase_if(chosen, [&](std::size_t i) { return ops[i].file == ops[d].file && i <= d; });
          apply(state, ops[d]);
        }
      for (std::size_t i : chosen) apply(state, ops[i], i == v.torn ? &v.lands : nullptr);
      ++result.states;
      const fs::path dir = scratch / ("state-" + std::to_string(counter++));
      fs::create_directories(dir);
      for (const auto& [name, im] : state)
        if (im.exists) put_file(dir / name, im.bytes);
      // Whatever the shared memory held: noise.
      std::mt19937 noise_rng(static_cast<unsigned>(k));
      for (const auto& [name, bytes] : w.shm) {
        std::vector<unsigned char> noise(static_cast<std::size_t>(bytes));
        for (auto& b : noise) b = static_cast<unsigned char>(noise_rng());
        put_file(dir / name, noise);
      }
      for (const auto& [name, bytes] : fixed) put_file(dir / name, bytes);
      if (std::string what = check(dir, w.last_ack); !what.empty())
        result.violations.push_back(Violation{k, v.name, std::move(what)});
      std::error_code ec;
      // Each state is removed after its check, so the scratch folder holds one at a time. An error
      // while removing is ignored.
      fs::remove_all(dir, ec);
    }
  });
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// The store's workload and its check

namespace {

constexpr const char* kUser = "crash.test@example.com";

// What the store holds, as the workload changes it: the mails (every column a step changes, the
// content by its hash) and the workload's settings. Counts first, for readable reports.
Result<std::string> digest(DatabaseManager& db) {
  auto conn = db.get_connection();
  std::uint64_t h = 1469598103934665603ull;
  std::size_t mails = 0, settings = 0;
  const std::pair<const char*, std::size_t*> reads[] = {
      {"SELECT id, subject, unread != 0, mailbox_type, ai_sensitive != 0, content FROM mails ORDER BY id", &mails},
      {"SELECT key, value FROM config WHERE key LIKE 'crash.%' ORDER BY key", &settings}};
  for (const auto& [text, count] : reads) {
    auto stmt = sql::Stmt::prepare(conn.get(), text);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      ++*count;
      for (int c = 0; c < sqlite3_column_count(stmt->get()); ++c) {
        // The text is fetched before its length, because the fetch may convert the value and so
        // change the byte count.
        const auto* t = sqlite3_column_text(stmt->get(), c);
        const int n = sqlite3_column_bytes(stmt->get(), c);
        // The separator byte keeps column borders in the hash: "ab" with "c" would otherwise equal
        // "a" with "bc".
        h = fnv(fnv(h, t, static_cast<std::size_t>(n)), "\x1f", 1);
      }
    }
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "mails " + std::to_string(mails) + ", settings " + std::to_string(settings) + ", " + hex;
}

// Every mail has its index row (same rowid, same id) and the index has no other row.
std::string index_disagreements(DatabaseManager& db) {
  auto missing = query_column(db,
                              "SELECT count(*) FROM mails m WHERE NOT EXISTS "
                              "(SELECT 1 FROM mails_fts f WHERE f.rowid = m.rowid AND f.id = m.id)");
  auto orphans = query_column(db,
                              "SELECT count(*) FROM mails_fts f WHERE NOT EXISTS "
                              "(SELECT 1 FROM mails m WHERE m.rowid = f.rowid)");
  if (!missing || !orphans) return "index unreadable: " + (missing ? orphans.error() : missing.error()) + "\n";
  std::string out;
  if (missing->front() != "0") out += missing->front() + " mails without their index row\n";
  if (orphans->front() != "0") out += orphans->front() + " index rows without their mail\n";
  return out;
}

// Produces repeatable text of at least size bytes, ending after the word that reaches it. For i =
// 0 and size 20 it takes words 0, 5 and 10: "invoice ticket harbour ", 23 bytes.
std::string words(int i, std::size_t size) {
  static const char* kWords[] = {"invoice", "meeting", "żubrowisko", "garden", "quarterly", "ticket",
                                 "holiday", "łódka", "report", "kanban", "harbour", "violin"};
  std::string out;
  for (std::size_t n = 0; out.size() < size; ++n) {
    out += kWords[(static_cast<std::size_t>(i) * 7 + n * 5) % std::size(kWords)];
    // A line break follows every 13th word. The 20-byte text used in subjects ends after at most
    // three words, so no break gets into the header line.
    out += n % 13 == 12 ? "\r\n" : " ";
  }
  return out;
}

MailRecord mail(int i, std::size_t body = 600) {
  MailRecord m = sample_mail("crash-" + std::to_string(i));
  m.subject = "Mail " + std::to_string(i) + " " + words(i, 20);
  m.content = "From: sender" + std::to_string(i % 5) + "@example.com\r\nTo: crash.test@example.com\r\nSubject: " +
              m.subject + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
              words(i, body) + "\r\n";
  return m;
}

// Builds the mails from..to-1, so mails(0, 30) holds crash-0 to crash-29.
std::vector<MailRecord> mails(int from, int to, std::size_t body = 600) {
  std::vector<MailRecord> out;
  for (int i = from; i < to; ++i) out.push_back(mail(i, body));
  return out;
}

// A busy database also counts as an error here, which stops the workload.
Result<void> checkpoint(DatabaseManager& db, int mode) {
  auto conn = db.get_connection();
  const int rc = sqlite3_wal_checkpoint_v2(conn.get(), "main", mode, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("checkpoint: ") + sqlite3_errstr(rc));
  return {};
}

// Drops a result's value and keeps its error, so calls with different return types fit the one
// signature run() expects.
template <class T>
Result<void> done(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

std::vector<unsigned char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Runs a fixed list of store calls through two handles on the same database and returns the
// recording with one digest per step. When a step fails, error is set and the remaining steps are
// skipped, but the cleanup still runs.
Recording record_store_workload(const fs::path& config_dir) {
  Recording out;
  out.user_id = kUser;
  fs::create_directories(config_dir);
  AppHandle app;
  app.config_dir_override = config_dir;
  // Nothing closes an idle connection (and checkpoints) by itself meanwhile.
  kept_connections::set_idle_limit(std::chrono::hours(1));
  Recorder& recorder = Recorder::get();
  recorder.start(config_dir);
  std::optional<DatabaseManager> sync, page;
  int step = 0;
  // Each step is one call of the store (one commit at most); its acknowledgement is recorded when it
  // returns, and what the store then holds is read for the states' checks.
  auto run = [&](const char* what, const std::function<Result<void>()>& body) {
    if (!out.error.empty()) return;
    if (auto r = body(); !r) {
      out.error = std::string(what) + ": " + r.error();
      return;
    }
    // The acknowledgement comes after the call has returned and before the digest is read, and
    // step numbers match positions in digests. The digest reads through sync, so the first step
    // has to open it.
    recorder.ack(step++);
    auto d = digest(*sync);
    if (!d) out.error = std::string(what) + ": digest: " + d.error();
    else out.digests.push_back(*d);
  };
  run("open", [&]() -> Result<void> {
    auto db = DatabaseManager::open(app, kUser);
    if (!db) return fail(db.error());
    sync.emplace(std::move(*db));
    return {};
  });
  run("open the page's connection", [&]() -> Result<void> {
    auto db = DatabaseManager::open(app, kUser);
    if (!db) return fail(db.error());
    page.emplace(std::move(*db));
    return {};
  });
  run("fetched mails", [&] { return done(sync->save_fetched_mails(mails(0, 30))); });
  run("read flag", [&] { return page->mark_mail_as_read("crash-3"); });
  run("setting", [&] { return page->save_config({"crash-1", "crash.signature", "Pozdrawiam, Jan", "", ""}); });
  run("one mail", [&] { return sync->save_mail(mail(100, 3000)); });
  run("checkpoint", [&] { return checkpoint(*page, SQLITE_CHECKPOINT_PASSIVE); });
  // A mail the engine refuses makes the batch roll back and go again one mail at a time, the refused
  // one rolled back to its savepoint.
  run("refusing trigger", [&] {
    return exec_sql(*sync, "CREATE TRIGGER crash_refuse BEFORE INSERT ON mails WHEN NEW.id = 'crash-refused' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  run("fetched mails with a refused one", [&] {
    auto batch = mails(30, 40);
    MailRecord refused = mail(41);
    // The mail built from 41 gets the id the trigger refuses, so crash-41 itself is still new when
    // a later batch saves it.
    refused.id = "crash-refused";
    batch.insert(batch.begin() + 4, refused);
    batch.push_back(mail(2, 900));  // stored before: updated
    return done(sync->save_fetched_mails(batch));
  });
  run("deletion", [&] { return page->delete_mail("crash-5"); });
  run("truncating checkpoint", [&] { return checkpoint(*page, SQLITE_CHECKPOINT_TRUNCATE); });
  run("unread flag", [&] { return page->mark_mail_as_unread("crash-3"); });
  run("withheld from the AI", [&] { return page->set_mail_ai_sensitive("crash-7", true); });
  // A batch larger than the connection's page cache: its pages go to the log while it is written.
  run("fetched mails past the page cache", [&]() -> Result<void> {
    // A limit of 20 pages is far too small for 60 mails with bodies of 4000 bytes or more. The
    // save's result is held back until the cache is enlarged again; a negative value counts in
    // KiB, so -16384 is 16 MiB.
    if (auto r = exec_sql(*sync, "PRAGMA cache_size = 20"); !r) return r;
    auto saved = sync->save_fetched_mails(mails(200, 260, 4000));
    if (auto r = exec_sql(*sync, "PRAGMA cache_size = -16384"); !r) return r;
    return done(saved);
  });
  run("deletions", [&] {
    // The last id was not stored, so the call also covers a deletion that finds no row.
    const std::vector<std::string> ids = {"crash-1", "crash-10", "crash-201", "crash-missing"};
    return done(page->delete_mails(ids));
  });
  run("setting changed", [&] { return page->save_config({"crash-1", "crash.signature", "Jan K.", "", ""}); });
  run("fetched mails after the restart", [&] { return done(sync->save_fetched_mails(mails(40, 50))); });
  run("checkpoint again", [&] { return checkpoint(*sync, SQLITE_CHECKPOINT_PASSIVE); });
  run("moved", [&] { return sync->update_mailbox_type("crash-8", "archive"); });
  run("mail saved again", [&] { return page->save_mail(mail(8, 2000)); });
  run("another setting", [&] { return page->save_config({"crash-2", "crash.theme", "dark", "", ""}); });
  // Recording stops before the connections close, so the checkpoint and file removal of a normal
  // shutdown do not become part of the crash history.
  out.ops = recorder.stop();
  // The key file is not among the files SQLite writes, so the recording lacks it. It is copied
  // into each state, which could not be decrypted without it.
  out.fixed[(std::string("encryption_") + sanitize_user_id(kUser) + ".key")] =
      bytes_of(config_dir / ("encryption_" + sanitize_user_id(kUser) + ".key"));
  // Both handles are released first, so their connections are idle and close_idle can close them.
  // The idle limit raised at the start is then put back.
  page.reset();
  sync.reset();
  kept_connections::close_idle(config_dir / ("velmora_" + sanitize_user_id(kUser) + ".db"));
  kept_connections::set_idle_limit(kept_connections::kIdleLimit);
  return out;
}

// Opens a rebuilt folder as the store would after a restart and returns the problems found, or an
// empty text. last_ack must be a valid index into digests.
std::string check_store_state(const fs::path& dir, const std::string& user_id, const std::vector<std::string>& digests,
                              int last_ack) {
  AppHandle app;
  app.config_dir_override = dir;
  std::string problems;
  {
    auto db = DatabaseManager::open(app, user_id);
    if (!db) return "does not open: " + db.error();
    problems += store_consistency_problems(*db);
    problems += index_disagreements(*db);
    auto held = digest(*db);
    const auto acked = static_cast<std::size_t>(last_ack);
    if (!held) {
      problems += "unreadable: " + held.error() + "\n";
    } else if (*held != digests[acked] && (acked + 1 >= digests.size() || *held != digests[acked + 1])) {
      // Steps that change no mail or setting, such as a checkpoint, repeat the previous digest, so
      // the report names the earliest step that matches.
      auto match = std::find(digests.begin(), digests.end(), *held);
      problems += "holds " + *held +
                  (match == digests.end() ? std::string(" (no step's)")
                                          : " (step " + std::to_string(match - digests.begin()) + "'s)") +
                  " where step " + std::to_string(last_ack) + " was acknowledged: " + digests[acked] + "\n";
    }
  }
  // The handle's scope has ended by now, so its connection is idle and gets closed before explore
  // removes the folder.
  kept_connections::close_idle(dir / ("velmora_" + sanitize_user_id(user_id) + ".db"));
  return problems;
}

}  // namespace velmora::testing::crash
