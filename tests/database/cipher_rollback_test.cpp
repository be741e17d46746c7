// Two connections on one encrypted store, one of them rolling back a transaction whose pages went to
// the log before the rollback: the other one's commit, written over the same places of the log, must
// be what every connection reads, before and after the store is opened again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "database/cipher_test_util.h"

namespace {

using namespace cipher_test;

const std::string kKey = "Rb7kN2qW9xZ4vC1mT6yH3pL8dF5sJ0eU2iO7nM4bV9cX1zQ6wE8rT3yG5hK0aP2s";
constexpr int kFrame = 24 + 4096;

enum class Undo { kWhole, kToSavepoint };
enum class Log { kAfterTruncatingCheckpoint, kNotReset };
// How much of the rolled-back change went to the log before the rollback: nothing (it fit the page
// cache), frames the log still held back, or more than it holds back (the first ones written out).
enum class Spill { kNone, kHeldBack, kPastTheBatch };

using Case = std::tuple<Undo, Log, Spill>;

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const auto [undo, log, spill] = info.param;
  return std::string(undo == Undo::kWhole ? "Whole" : "ToSavepoint") +
         (log == Log::kAfterTruncatingCheckpoint ? "AfterTruncate" : "LogNotReset") +
         (spill == Spill::kNone ? "InCache" : spill == Spill::kHeldBack ? "Spilled" : "SpilledPastTheBatch");
}

// Frames in the log after each commit of a connection, as SQLite reports them.
int on_commit(void* frames, sqlite3*, const char*, int n) {
  *static_cast<int*>(frames) = n;
  return SQLITE_OK;
}

std::uintmax_t log_size(const fs::path& db) {
  std::error_code ec;
  const auto n = fs::file_size(fs::path(db.string() + "-wal"), ec);
  return ec ? 0 : n;
}

// The log's bytes that a reader or a recovery may take: its header and the frames up to the last commit.
std::uintmax_t committed_size(int frames) { return frames == 0 ? 0 : 32 + std::uintmax_t{kFrame} * frames; }

class LogRollback : public testing::TestWithParam<Case> {
 protected:
  Outcome open(Conn& c) { return open_keyed(c, db_, Profile::kV4, kKey); }
  Dir dir_;
  fs::path db_ = dir_ / "store.db";
};

TEST_P(LogRollback, TheOtherConnectionsCommitStaysReadable) {
  const auto [undo, log, spill] = GetParam();
  Conn a, b;
  ASSERT_TRUE(open(a).ok());
  ASSERT_TRUE(open(b).ok());
  int frames = 0;
  for (Conn* c : {&a, &b}) {
    ASSERT_TRUE((*c)("PRAGMA wal_autocheckpoint = 0").ok());
    sqlite3_wal_hook(c->get(), on_commit, &frames);
  }
  ASSERT_TRUE(a("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT); CREATE INDEX tv ON t(v);"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) "
                "INSERT INTO t SELECT x, 'start ' || hex(randomblob(100)) FROM n;")
                  .ok());
  if (log == Log::kAfterTruncatingCheckpoint) {
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(b.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(log_size(db_), 0u);
    frames = 0;
  }
  ASSERT_EQ(log_size(db_), committed_size(frames));

  // With a page cache of ten pages the change goes to the log while it is made: a row longer than a
  // page, whose pages (in the table and in the index) are written once and not read again before the
  // rollback. About 60 of them, fewer than the log holds back at most, or about 300.
  ASSERT_TRUE(a(spill == Spill::kNone ? "PRAGMA cache_size = 1000" : "PRAGMA cache_size = 10").ok());
  const std::string change = "INSERT INTO t VALUES (1000, 'gone ' || hex(randomblob(" +
                             std::string(spill == Spill::kPastTheBatch ? "300000" : "60000") + ")));";
  if (undo == Undo::kWhole) {
    ASSERT_TRUE(a("BEGIN;" + change + "ROLLBACK;").ok());
  } else {
    ASSERT_TRUE(a("BEGIN; UPDATE t SET v = 'kept by a' WHERE x = 1; SAVEPOINT s;" + change +
                  "ROLLBACK TO s; RELEASE s; COMMIT;")
                    .ok());
  }
  // Nothing of what was rolled back lies in the log past its last commit (the log's header aside),
  // unless it had to be written out before the rollback.
  const bool written_out = spill == Spill::kPastTheBatch;
  if (!written_out) {
    EXPECT_LE(log_size(db_), std::max<std::uintmax_t>(committed_size(frames), 32));
  }

  // The other connection commits at the places of the log the rolled-back frames were meant for, before
  // the first connection touches the log again.
  ASSERT_TRUE(b("UPDATE t SET v = 'written by b' WHERE x = 2").ok());
  const int after_b = frames;
  const std::string want_a = undo == Undo::kWhole ? "start" : "kept by a";
  const std::string check = "SELECT count(*) || ' ' || (SELECT v FROM t WHERE x = 2) || ' ' || "
                            "(SELECT substr(v, 1, length('" + want_a + "')) FROM t WHERE x = 1) FROM t";
  const std::string want = "100 written by b " + want_a;
  // The rolled-back connection touches the log first, then the others read.
  EXPECT_EQ(a(check).text, want);
  EXPECT_EQ(a("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(b(check).text, want);
  Conn c;
  ASSERT_TRUE(open(c).ok());
  EXPECT_EQ(c(check).text, want);
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  if (!written_out) {
    EXPECT_EQ(log_size(db_), committed_size(after_b));
  }

  // Opened again, after a crash (the log as it is) and after a clean close (checkpointed).
  const fs::path copy = dir_ / "copy.db";
  fs::copy_file(db_, copy);
  fs::copy_file(fs::path(db_.string() + "-wal"), fs::path(copy.string() + "-wal"));
  a.close();
  b.close();
  c.close();
  for (const fs::path& file : {copy, db_}) {
    SCOPED_TRACE(file.filename().string());
    Conn again;
    ASSERT_TRUE(open_keyed(again, file, Profile::kV4, kKey).ok());
    EXPECT_EQ(again("PRAGMA integrity_check").text, "ok");
    EXPECT_EQ(again(check).text, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRollback,
                         testing::Combine(testing::Values(Undo::kWhole, Undo::kToSavepoint),
                                          testing::Values(Log::kAfterTruncatingCheckpoint, Log::kNotReset),
                                          testing::Values(Spill::kHeldBack, Spill::kNone, Spill::kPastTheBatch)),
                         case_name);

}  // namespace
