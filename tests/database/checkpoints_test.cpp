// The log's checkpoint after a large commit runs in the background: the pages still reach the database
// file, what was committed survives a process killed before they did, and closing a store waits for a
// checkpoint in progress so that its files really close.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "database/checkpoints.h"
#include "database/cipher_test_util.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "database/maintenance.h"
#include "database/open_registry.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempStore;

// A mail whose body fills about `mb` MB of pages: far more than the log holds before a checkpoint.
std::string large_message(std::size_t mb, unsigned seed) {
  std::mt19937 rng(seed);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text =
      "From: anna@example.pl\r\nSubject: Skany\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
      "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nW załączniku.\r\n--b\r\nContent-Type: "
      "application/pdf; name=\"s.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::size_t lines = mb * (1u << 20) / 78;
  text.reserve(text.size() + lines * 78 + 16);
  for (std::size_t i = 0; i < lines; ++i) {
    for (int j = 0; j < 76; ++j) text.push_back(kAlphabet[rng() % 64]);
    text += "\r\n";
  }
  return text + "--b--\r\n";
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

fs::path wal_of(const fs::path& db) { return fs::path(db.string() + "-wal"); }

// Stores a header-only mail and then its large body, as opening a mail does.
void store_large_body(DatabaseManager& db, const std::string& id, const std::string& body) {
  MailRecord m = testing::sample_mail(id);
  m.content.clear();
  ASSERT_TRUE(db.save_mail(m));
  auto updated = db.update_mail_content(id, body);
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_TRUE(*updated);
}

void expect_body(DatabaseManager& db, const std::string& id, const std::string& body) {
  auto found = db.get_mail_by_id(id);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_TRUE((*found)->content == body) << "the body read back differs (" << (*found)->content.size() << " bytes)";
}

TEST(Checkpoints, ALargeCommitReachesTheDatabaseFileWhileTheStoreStaysOpen) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  const std::string body = large_message(6, 1);
  const auto before = size_of(store.db_path());
  store_large_body(store.db(), "big", body);
  checkpoints::wait_idle();
  // The connection is still open, so only a checkpoint can have put the pages into the file.
  EXPECT_GT(size_of(store.db_path()), before + body.size()) << "the log was not copied into the database";
  expect_body(store.db(), "big", body);

  // A fresh connection reads the file as checkpointed, the log gone with the last close.
  store.close();
  EXPECT_FALSE(fs::exists(wal_of(store.db_path())));
  ASSERT_TRUE(store.reopen()) << store.open_error();
  expect_body(store.db(), "big", body);
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// Committed but not yet copied when the process dies: the next opening replays the log.
TEST(Checkpoints, ACommitSurvivesAProcessKilledBeforeItsCheckpoint) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("small")));
  store.close();
  checkpoints::wait_idle();  // nothing of the parent's worker is half-way when the child is forked
  const std::string body = large_message(6, 2);
  cipher_test::kill_midway([&](int ready) {
    // A reader from before the commit: no checkpoint can copy the commit's pages until the kill.
    auto reader = DatabaseManager::open(store.app(), store.user_id());
    if (!reader) _exit(4);
    auto snapshot = reader->get_connection();
    if (sqlite3_exec(snapshot.get(), "BEGIN; SELECT count(*) FROM mails", nullptr, nullptr, nullptr) != SQLITE_OK)
      _exit(5);
    auto db = DatabaseManager::open(store.app(), store.user_id());
    if (!db) _exit(6);
    MailRecord m = testing::sample_mail("big");
    m.content.clear();
    if (!db->save_mail(m)) _exit(7);
    auto updated = db->update_mail_content("big", body);
    if (!updated || !*updated) _exit(8);
    if (write(ready, "r", 1) != 1) _exit(9);
    pause();
  });
  if (HasFatalFailure()) return;
  ASSERT_LT(size_of(store.db_path()), body.size()) << "the child checkpointed before it was killed";
  ASSERT_GT(size_of(wal_of(store.db_path())), body.size());
  ASSERT_TRUE(store.reopen()) << store.open_error();
  expect_body(store.db(), "big", body);
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// Closing the store's idle connections right after a large commit, as a user switch or a deletion does,
// leaves no connection open, whatever point the checkpoint had reached.
TEST(Checkpoints, ClosingRightAfterALargeCommitLeavesNoConnectionOpen) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  for (unsigned round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      auto db = store.open_again();
      ASSERT_TRUE(db) << db.error();
      store_large_body(*db, "big-" + std::to_string(round), large_message(5, 10 + round));
    }
    store.close();
    EXPECT_FALSE(is_database_file_open(store.db_path()));
    EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u);
    EXPECT_FALSE(fs::exists(wal_of(store.db_path()))) << "a connection stayed open on the log";
    ASSERT_TRUE(store.reopen()) << store.open_error();
  }
  checkpoints::wait_idle();
  auto ids = testing::query_column(store.db(), "SELECT count(*) FROM mails WHERE length(content) > 5000000");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::string>{"4"});
}

// Seen right after a VACUUM (which writes the whole store into the log): a truncating checkpoint found
// SQLite's checkpoint lock held by the background one (SQLite answers busy at once to a second
// checkpoint, it does not wait for the first), and the background checkpoint, which only copied, left
// the log at the size of the whole store until the store closed. A log copied whole is now emptied too.
TEST(Checkpoints, TheLogOfAVacuumIsEmptiedOnceItIsCopied) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  const std::string body = large_message(6, 3);
  store_large_body(store.db(), "big", body);
  checkpoints::wait_idle();
  for (bool truncate_at_once : {false, true}) {
    SCOPED_TRACE(truncate_at_once ? "with a truncating checkpoint asked for at once" : "left to the background");
    ASSERT_TRUE(testing::exec_sql(store.db(), "VACUUM"));
    if (truncate_at_once) {
      auto r = testing::query_column(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)");  // busy or not, as it meets the other
      ASSERT_TRUE(r) << r.error();
    }
    checkpoints::wait_idle();
    EXPECT_EQ(size_of(wal_of(store.db_path())), 0u) << "the log kept its size";
    auto busy = testing::query_column(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(*busy, std::vector<std::string>{"0"}) << "the log is still in use";
  }
  expect_body(store.db(), "big", body);
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// The background checkpoint works on a plain connection of its own: it takes no kept connection that
// a command could use, and leaves none behind.
TEST(Checkpoints, TheBackgroundCheckpointLeavesNoKeptConnection) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  store_large_body(store.db(), "big", large_message(5, 4));
  checkpoints::wait_idle();
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u);
  EXPECT_EQ(size_of(wal_of(store.db_path())), 0u) << "the checkpoint did not run";
}

// With the maintenance thread held up (by another store's checkpoint, say), the log still stays bounded:
// past the ceiling the connection that committed checkpoints it itself.
TEST(Checkpoints, TheLogStaysBoundedWhileTheMaintenanceThreadIsHeldUp) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  // The task shares its latches: it may still be waking from the last one when the test has ended.
  auto inside = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  ASSERT_TRUE(maintenance::schedule("test: held up", maintenance::Clock::now(), [inside, release] {
    inside->count_down();
    release->wait();
  }));
  inside->wait();
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }
  } let_go{*release};
  constexpr unsigned kCommits = 12;  // 3 MB each: far past the ceiling together
  std::uintmax_t largest = 0;
  for (unsigned i = 0; i < kCommits; ++i) {
    store_large_body(store.db(), "big-" + std::to_string(i), large_message(3, 20 + i));
    largest = std::max(largest, size_of(wal_of(store.db_path())));
  }
  constexpr std::uintmax_t kFrame = 24 + 4096;
  EXPECT_LT(largest, (checkpoints::kCeilingPages + 1500) * kFrame) << "the log grew past its ceiling";
  EXPECT_GT(size_of(store.db_path()), 2 * kCommits * (1u << 20)) << "nothing reached the database file";
  auto big = testing::query_column(store.db(), "SELECT count(*) FROM mails WHERE length(content) > 3000000");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big, std::vector<std::string>{std::to_string(kCommits)});
}
}  // namespace
}  // namespace velmora
