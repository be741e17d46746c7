// Cost of the encrypted engine against plain SQLite in one run:
// - open to first query (open, key, WAL, one SELECT) with a cold and a warm derived-key cache;
// - insert of 50,000 rows of 2 KB (transactions of 1,000 rows, WAL) and a full scan of them.
// Usage: cipher_bench [directory]   (default: a fresh folder under the system temp directory)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database/cipher_vfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kRows must stay a multiple of kBatch, because a COMMIT is issued only at the end of a full
// batch. These values give 50 transactions and 102,400,000 bytes of text.
constexpr int kRows = 50000;
constexpr int kRowBytes = 2048;
constexpr int kBatch = 1000;
const char* kKey = "Bq8Wn3Xr6Tz1Lm4Kv9Pd2Hs7Yc5Jf0Ga3Ue8Io1Nq6Er4Ty9Ui2Op7As5Df0Gh3J";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    // The message is allocated by SQLite and must be released with its own function, which accepts
    // null.
    sqlite3_free(err);
    return false;
  }
  return true;
}

// The store's opening steps, then one query. Null on failure.
sqlite3* open_db(const fs::path& file, bool encrypted) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // Both kinds name their VFS explicitly, so the plain case does not depend on which one is the
  // default.
  if (sqlite3_open_v2(file.c_str(), &db, flags, encrypted ? velmora::cipher::vfs_name() : "unix") != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it still has to be closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // The key has to be set before the journal mode, which is the first statement that needs to read
  // the file.
  if (encrypted && !exec(db, (std::string("PRAGMA key = '") + kKey + "'").c_str())) return sqlite3_close(db), nullptr;
  if (!exec(db, "PRAGMA journal_mode = WAL")) return sqlite3_close(db), nullptr;
  return db;
}

double open_to_first_query(const fs::path& file, bool encrypted) {
  const auto t = Clock::now();
  sqlite3* db = open_db(file, encrypted);
  if (db == nullptr) return -1;
  // Opening alone reads little, so this query makes SQLite load the schema from the file. The time
  // is taken before the close, which is not part of the figure.
  exec(db, "SELECT count(*) FROM sqlite_schema");
  const double ms = ms_since(t);
  sqlite3_close(db);
  return ms;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: index 100 of 200.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A time stays 0 when its phase was not reached.
struct Run {
  double insert_ms = 0;
  double scan_ms = 0;
};

Run insert_and_scan(const fs::path& file, bool encrypted, const std::vector<std::string>& bodies) {
  Run r;
  sqlite3* db = open_db(file, encrypted);
  if (db == nullptr || !exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)")) return r;
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES (?)", -1, &ins, nullptr);
  auto t = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    // Rows 0 to 999 form the first transaction: BEGIN comes before row 0, COMMIT after row 999,
    // and row 1000 begins the next.
    if (i % kBatch == 0) exec(db, "BEGIN");
    const std::string& b = bodies[static_cast<std::size_t>(i) % bodies.size()];
    // SQLITE_STATIC makes SQLite read the string in place without a copy, so the bodies must stay
    // unchanged while the statement uses them.
    sqlite3_bind_text(ins, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(ins);
    if (i % kBatch == kBatch - 1) exec(db, "COMMIT");
  }
  // Must come before the close: sqlite3_close refuses a connection that still has an unfinalized
  // statement.
  sqlite3_finalize(ins);
  sqlite3_close(db);  // includes the final checkpoint
  r.insert_ms = ms_since(t);

  std::vector<double> scans;
  for (int i = 0; i < 3; ++i) {
    // A new connection per scan starts with an empty SQLite page cache. The clock starts after it
    // is open, so key setup is not counted as scanning.
    sqlite3* s = open_db(file, encrypted);
    if (s == nullptr) return r;
    t = Clock::now();
    sqlite3_stmt* q = nullptr;
    // length() of a TEXT value counts its characters, so the bodies themselves have to be read.
    // They hold only ASCII letters, so the sum equals the byte count checked below.
    sqlite3_prepare_v2(s, "SELECT sum(length(body)) FROM t", -1, &q, nullptr);
    sqlite3_step(q);
    const sqlite3_int64 total = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    scans.push_back(ms_since(t));
    sqlite3_close(s);
    if (total != sqlite3_int64{kRows} * kRowBytes) std::fprintf(stderr, "scan saw %lld bytes\n", (long long)total);
  }
  r.scan_ms = median(scans);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "velmora-cipher-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  const fs::path plain = dir / "plain.db";
  const fs::path enc = dir / "enc.db";
  for (const auto& p : {plain, enc}) {
    // A named folder may hold files from an earlier run, and a leftover log must not be paired
    // with a new database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  }

  // The fixed seed gives the same bodies in each run, and both engines store the same ones.
  std::mt19937 rng(7);
  std::vector<std::string> bodies(64);
  for (auto& b : bodies) {
    b.resize(kRowBytes);
    for (auto& c : b) c = static_cast<char>('a' + rng() % 26);
  }

  // Opening: a small database of each kind.
  for (const auto& [p, e] : {std::pair{plain, false}, std::pair{enc, true}}) {
    // Creates the file and its schema first, so that the timed opens below find an existing
    // database.
    sqlite3* db = open_db(p, e);
    exec(db, "CREATE TABLE IF NOT EXISTS seed(x)");
    sqlite3_close(db);
  }
  std::vector<double> cold, warm, plain_open;
  for (int i = 0; i < 5; ++i) {
    // Wiped before each of the five opens, so none of them can reuse a derived key. The warm runs
    // below do not wipe it.
    velmora::cipher::wipe_key_cache();
    cold.push_back(open_to_first_query(enc, true));
  }
  for (int i = 0; i < 200; ++i) warm.push_back(open_to_first_query(enc, true));
  for (int i = 0; i < 200; ++i) plain_open.push_back(open_to_first_query(plain, false));
  // Sorted for the 95th percentile, index 190 of 200; median() sorts a copy of its own.
  std::sort(warm.begin(), warm.end());
  std::printf("open to first query (median of runs)\n");
  std::printf("  engine, cold key cache   %8.3f ms\n", median(cold));
  std::printf("  engine, warm key cache   %8.3f ms   (p95 %.3f ms)   target < 2 ms\n", median(warm),
              warm[warm.size() * 95 / 100]);
  std::printf("  plain SQLite             %8.3f ms\n", median(plain_open));

  for (const auto& p : {plain, enc}) fs::remove(p);
  const Run base = insert_and_scan(plain, false, bodies);
  const Run cipher = insert_and_scan(enc, true, bodies);
  std::printf("%d rows of %d bytes, WAL, %d rows per transaction\n", kRows, kRowBytes, kBatch);
  // The ratio is engine time over plain time: 600 ms against 400 ms prints 1.50x.
  std::printf("  insert  plain %8.1f ms   engine %8.1f ms   ratio %.2fx   target <= 1.5x\n", base.insert_ms,
              cipher.insert_ms, cipher.insert_ms / base.insert_ms);
  std::printf("  scan    plain %8.1f ms   engine %8.1f ms   ratio %.2fx   target <= 1.5x\n", base.scan_ms,
              cipher.scan_ms, cipher.scan_ms / base.scan_ms);
  // Only the folder made by this run is deleted; a folder named on the command line keeps its
  // databases.
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
