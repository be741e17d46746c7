// The log's checkpoint after a large commit runs in the background: the pages still reach the database
// file, what was committed survives a process killed before they did, and closing a store waits for a
// checkpoint in progress so that its files really close.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// A store's files are deleted under a hold: a checkpoint asked for meanwhile (by a connection that
// closed just before the deletion looked) must not open them, or it opens them half-deleted, fails on
// what is gone and makes the log again. Let go, checkpoints run as before.
TEST(Checkpoints, NoCheckpointOpensAStoreWhileItIsHeld) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  const auto before = size_of(store.db_path());
  const fs::path key_aside = store.key_path().string() + ".aside";
  {
    const checkpoints::Hold hold(store.db_path());
    // The deletion has begun: an opening of the store would now fail, and say so.
    fs::rename(store.key_path(), key_aside);
    ::testing::internal::CaptureStderr();
    store_large_body(store.db(), "held", large_message(5, 6));  // asks for a checkpoint
    checkpoints::wait_idle();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    fs::rename(key_aside, store.key_path());
    EXPECT_EQ(logged.find("Checkpoint"), std::string::npos) << "a checkpoint opened the store: " << logged;
    EXPECT_LT(size_of(store.db_path()), before + (1u << 20)) << "a checkpoint ran under the hold";
  }
  store_large_body(store.db(), "after", large_message(5, 7));
  checkpoints::wait_idle();
  EXPECT_GT(size_of(store.db_path()), before + 9 * (1u << 20)) << "the log was not copied once let go";
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// Openings of the store beside a writer whose large batches are checkpointed in the background, as a
// sync stores mail while commands open the store: every opening and every read succeeds and sees at
// least what was committed before it began. Each round waits until every reader has opened and read
// the store since the last commit and that commit's checkpoint has run, with the readers still
// opening, so the openings meet commits, checkpoints copying and emptying the log, and the log
// started again from its beginning.
TEST(Checkpoints, OpeningsBesideAWriterAndItsCheckpointsAlwaysReadTheStore) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  constexpr int kRounds = 4;
  constexpr int kSmall = 10;  // small mails per batch, beside one of a few MB: past the log's limit
  auto small_id = [](int round, int i) { return "r" + std::to_string(round) + "-" + std::to_string(i); };
  auto small_body = [](int round, int i) { return "Treść " + std::to_string(round * 100 + i) + std::string(3000, 'w'); };

  std::mutex mu;
  std::condition_variable changed;
  int committed = 0;            // rounds whose batch is stored
  bool stop = false;
  std::vector<int> read_after;  // per reader: the latest round after whose commit it began and finished a read
  std::vector<std::string> failures;

  // A reader reads what the latest round stored before it opened, on a connection of its own.
  using Read = std::function<std::string(int round)>;
  auto plain_read = [&](int round) -> std::string {
    auto db = open_plain_connection(store.db_path(), store.key_path());
    if (!db) return "opening: " + db.error();
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*), (SELECT content FROM mails WHERE id = '" + small_id(round, kSmall - 1) +
                            "') FROM mails";
    if (sqlite3_prepare_v2(db->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      return std::string("reading: ") + sqlite3_errmsg(db->get());
    std::string problem;
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      problem = std::string("reading: ") + sqlite3_errmsg(db->get());
    } else if (sqlite3_column_int(stmt, 0) < round * (kSmall + 1)) {
      problem = "a commit from before the opening is missing";
    } else if (round > 0) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (text == nullptr || text != small_body(round, kSmall - 1)) problem = "the latest mail reads otherwise";
    }
    sqlite3_finalize(stmt);
    return problem;
  };
  auto manager_read = [&](int round) -> std::string {
    auto db = DatabaseManager::open(store.app(), store.user_id());
    if (!db) return "opening: " + db.error();
    if (round == 0) return "";
    auto found = db->get_mail_by_id(small_id(round, 0));
    if (!found) return "reading: " + found.error();
    if (!*found || (*found)->content != small_body(round, 0)) return "the latest mail reads otherwise";
    return "";
  };
  const std::vector<Read> reads = {plain_read, plain_read, manager_read};
  read_after.assign(reads.size(), -1);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < reads.size(); ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        int round = 0;
        {
          std::lock_guard lock(mu);
          if (stop) return;
          round = committed;
        }
        std::string problem = reads[r](round);
        std::lock_guard lock(mu);
        if (!problem.empty()) failures.push_back(problem);
        read_after[r] = std::max(read_after[r], round);
        changed.notify_all();
      }
    });
  }
  auto all_read_after = [&](int round) {
    return std::all_of(read_after.begin(), read_after.end(), [&](int seen) { return seen >= round; });
  };
  const std::string large_body = large_message(5, 40);
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<MailRecord> batch;
    for (int i = 0; i < kSmall; ++i) {
      MailRecord m = testing::sample_mail(small_id(round, i));
      m.content = small_body(round, i);
      batch.push_back(std::move(m));
    }
    MailRecord big = testing::sample_mail("big-" + std::to_string(round));
    big.content = std::to_string(round) + large_body;
    batch.push_back(std::move(big));
    auto saved = store.db().save_fetched_mails(batch);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& one : *saved) ASSERT_TRUE(one) << one.error();
    {
      std::lock_guard lock(mu);
      committed = round;
    }
    checkpoints::wait_idle();  // the checkpoint this commit asked for has run, the readers going on
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return all_read_after(round); });
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  for (auto& t : readers) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  // A round's checkpoint copies at least the round before: every reader in the log then began after it.
  EXPECT_GT(size_of(store.db_path()), static_cast<std::uintmax_t>(kRounds - 1) * 5 * (1u << 20))
      << "the checkpoints did not copy the log";
  auto count = testing::query_column(store.db(), "SELECT count(*) FROM mails");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, std::vector<std::string>{std::to_string(kRounds * (kSmall + 1))});
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}
}  // namespace
}  // namespace velmora
