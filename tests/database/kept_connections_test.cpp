// Connections kept between openings: reuse, one manager per connection, never a stale one (files
// deleted or replaced, the key file changed or gone), the state a manager leaves behind, the idle time
// limit, and one key derivation for openings that race.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/cipher_codec.h"
#include "database/cipher_vfs.h"
#include "database/connection_settings.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempStore;

// Drives the pool of idle connections through TempStore: close_manager_only drops the manager and
// lets its connection go idle, while open_again asks for another manager on the same files.
// idle_count shows whether a connection is waiting, and the mail ids read afterwards show which
// state of the store the new manager sees. The idle limit, the key cache and the count of key
// derivations are not tied to one store, so tests that use them restore them or measure a
// difference.
std::vector<std::string> mail_ids(DatabaseManager& db) {
  auto ids = testing::query_column(db, "SELECT id FROM mails ORDER BY id");
  EXPECT_TRUE(ids) << ids.error();
  return ids ? *ids : std::vector<std::string>{};
}

TEST(KeptConnections, ADroppedManagersConnectionServesTheNextOpening) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  // Kept only to compare addresses later; no SQL runs through it.
  sqlite3* first = store.db().get_connection().get();
  store.close_manager_only();
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 1u);

  auto again = store.open_again();
  ASSERT_TRUE(again) << again.error();
  // The same address shows that the connection itself was handed on, not just a new one opened on
  // the same file.
  EXPECT_EQ(again->get_connection().get(), first);
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u) << "a connection in use is not idle";
  EXPECT_EQ(mail_ids(*again), std::vector<std::string>{"m1"});

  // Managers in use at the same time never share a connection.
  auto other = store.open_again();
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->get_connection().get(), first);
  ASSERT_TRUE(other->save_mail(testing::sample_mail("m2")));
  // The mail was committed through the other connection, so this also checks that one open
  // connection sees what another has written.
  EXPECT_EQ(mail_ids(*again), (std::vector<std::string>{"m1", "m2"}));
}

TEST(KeptConnections, IdleConnectionsAreBoundedPerStore) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  store.close_manager_only();
  std::vector<DatabaseManager> many;
  // The managers are all held at once, so none can take over a connection from an earlier round.
  // The first may take the idle one; the rest need their own.
  for (std::size_t i = 0; i < kept_connections::kIdlePerStore + 2; ++i) {
    auto db = store.open_again();
    ASSERT_TRUE(db) << db.error();
    many.push_back(std::move(*db));
  }
  // Gives back kIdlePerStore + 2 connections together, two more than may stay idle.
  many.clear();
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), kept_connections::kIdlePerStore);
}

// What happens to the files between two openings; the next opening must not use the kept connection.
struct Change {
  const char* name;
  // Runs while the old connection is idle and no manager is open on the store.
  std::function<void(TempStore&)> apply;
  bool opens;                    // whether the next opening succeeds
  std::vector<std::string> ids;  // the mails it then finds
};

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Takes the log and shared memory along with the database, so nothing of the old one lies beside a
// new file. fs::remove just returns false for a file that is absent.
void remove_store_files(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix));
}

TEST(KeptConnections, NeverUsedWhenTheFilesChanged) {
  // The last case depends on who runs the tests: mode 0 does not stop root from reading the key
  // file, so the opening succeeds for root, with both mails, and fails for other users.
  const std::vector<Change> changes = {
      {"database deleted", [](TempStore& s) { remove_store_files(s.db_path()); }, true, {}},
      {"database replaced by an older copy",
       [](TempStore& s) {
         const fs::path copy = s.db_path().string() + ".copy";
         // A failed ASSERT in a lambda leaves only the lambda; the test body goes on to its own
         // checks.
         ASSERT_TRUE(fs::exists(copy));
         // The rename puts a different file under the same path. A connection opened earlier would
         // go on reading the old file, which no longer has that name.
         fs::rename(copy, s.db_path());
       },
       true,
       {"m1"}},
      {"key file holds another key", [](TempStore& s) { write_text(s.key_path(), std::string(64, 'Z')); }, false, {}},
      {"key file deleted", [](TempStore& s) { fs::remove(s.key_path()); }, false, {}},
      {"key file made unreadable", [](TempStore& s) { ::chmod(s.key_path().c_str(), 0); }, geteuid() == 0,
       {"m1", "m2"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
    {
      // An older copy of the file, made through a connection of its own.
      ASSERT_TRUE(testing::exec_sql(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
      // Only the database file is copied, so the checkpoint before it must first move m1 out of
      // the log. m2 is saved afterwards, which lets the ids tell the copy ({"m1"}) from the
      // current file ({"m1", "m2"}).
      fs::copy_file(store.db_path(), store.db_path().string() + ".copy");
    }
    ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m2")));
    // Empties the log again, so that the older copy does not end up beside log entries that hold
    // m2.
    ASSERT_TRUE(testing::exec_sql(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
    store.close_manager_only();
    ASSERT_EQ(kept_connections::idle_count(store.db_path()), 1u);

    change.apply(store);
    auto next = store.open_again();
    // Checked before the result of the opening, because the stale connection must be gone even
    // when the opening fails.
    EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u) << "the stale connection was closed";
    ASSERT_EQ(next.has_value(), change.opens) << (next ? "opened" : next.error());
    if (!next) continue;
    EXPECT_EQ(mail_ids(*next), change.ids);
    EXPECT_EQ(testing::store_consistency_problems(*next), "");
  }
}

// State a manager may leave on its connection; the next opening finds the connection as an opening
// leaves it, or a new one.
TEST(KeptConnections, ComeBackAsAnOpeningLeavesThem) {
  const std::vector<std::pair<const char*, const char*>> leftovers = {
      {"transaction left open", "BEGIN IMMEDIATE; INSERT INTO config(id, key, value) VALUES ('c', 'k', 'v')"},
      {"foreign keys off", "PRAGMA foreign_keys = OFF"},
      {"another database attached", "ATTACH DATABASE ':memory:' AS extra"},
      {"another busy time-out", "PRAGMA busy_timeout = 10"},
      {"another page cache", "PRAGMA cache_size = 100"},
      {"temporary tables in files", "PRAGMA temp_store = FILE"},
  };
  for (const auto& [name, sql] : leftovers) {
    SCOPED_TRACE(name);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    {
      // The inner block gives this handle back before the manager is dropped.
      auto conn = store.db().get_connection();
      ASSERT_EQ(sqlite3_exec(conn.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn.get());
    }
    store.close_manager_only();
    auto next = store.open_again();
    ASSERT_TRUE(next) << next.error();
    auto conn = next->get_connection();
    // Non-zero means that no transaction is open.
    EXPECT_NE(sqlite3_get_autocommit(conn.get()), 0);
    // Index 0 is main and 1 is temp, so 2 would be the first attached database; null means there
    // is none.
    EXPECT_EQ(sqlite3_db_name(conn.get(), 2), nullptr);
    sqlite3_stmt* raw = nullptr;
    for (const auto& setting : connection_settings::kSettings) {
      ASSERT_EQ(sqlite3_prepare_v2(conn.get(), setting.read, -1, &raw, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
      // The text belongs to the statement and is valid only until it is stepped again or
      // finalized, so the comparison comes first.
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), setting.value) << setting.read;
      sqlite3_finalize(raw);
    }
    ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT count(*) FROM config", -1, &raw, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(raw, 0), 0) << "the unfinished transaction was rolled back";
    sqlite3_finalize(raw);
  }
}

// A statement stepped and never finished keeps its read of the store: a connection handed on with it
// would show the next command the store as it was then. Such a connection is not kept.
TEST(KeptConnections, AConnectionWithAStatementLeftOpenIsNotKept) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  // Declared outside the block so that the statement outlives both the handle and the manager it
  // came from.
  sqlite3_stmt* left = nullptr;
  {
    auto conn = store.db().get_connection();
    ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT id FROM mails", -1, &left, nullptr), SQLITE_OK);
    // One step returns the only row but not the end of the result, so the statement still holds
    // its view of the store with m1 alone.
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
  }
  store.close_manager_only();
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u);
  auto next = store.open_again();
  ASSERT_TRUE(next) << next.error();
  {
    auto writer = store.open_again();
    ASSERT_TRUE(writer) << writer.error();
    // Written after the open statement took its view. Had next been given that connection, it
    // would list m1 and miss m2.
    ASSERT_TRUE(writer->save_mail(testing::sample_mail("m2")));
  }
  EXPECT_EQ(mail_ids(*next), (std::vector<std::string>{"m1", "m2"}));
  sqlite3_finalize(left);  // the connection it kept open closes with it
}

TEST(KeptConnections, IdleOnesCloseAfterTheTimeLimit) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  // Set before the manager is dropped, so the connection goes idle under the short limit.
  kept_connections::set_idle_limit(std::chrono::milliseconds(100));
  store.close_manager_only();
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the file itself, since a count of 0 would not show that the connection let go of it. The
  // loop ends as soon as the file is closed, or after ten seconds.
  while (is_database_file_open(store.db_path()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(is_database_file_open(store.db_path())) << "the connection itself closed";
  EXPECT_EQ(kept_connections::idle_count(store.db_path()), 0u);
  // The limit holds for later tests too. Only EXPECT checks stand between the change and this
  // line, so a failed check cannot skip the reset.
  kept_connections::set_idle_limit(kept_connections::kIdleLimit);
}

TEST(KeptConnections, ClosingIdleOnesOfAUserLeavesOthersAndThoseInUse) {
  TempStore a("user-a");
  TempStore b("user-b");
  ASSERT_TRUE(a.ok() && b.ok());
  // Opened while the first manager is still in use, so user-a has two connections: one goes idle
  // below, the other stays in use.
  auto a_in_use = a.open_again();
  ASSERT_TRUE(a_in_use) << a_in_use.error();
  a.close_manager_only();
  b.close_manager_only();
  kept_connections::close_idle(a.db_path());
  EXPECT_EQ(kept_connections::idle_count(a.db_path()), 0u);
  EXPECT_EQ(kept_connections::idle_count(b.db_path()), 1u);
  EXPECT_TRUE(a_in_use->save_mail(testing::sample_mail("still-works")));
}

// Openings of one store racing in threads, with nothing kept and no key derived yet, derive the key once.
TEST(KeptConnections, RacingOpeningsDeriveTheKeyOnce) {
  if (!testing::encryption_active()) GTEST_SKIP() << "no page codec in this build";
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  // A full close, not close_manager_only: a kept connection would serve an opening without any
  // need for the key.
  store.close();
  // The opening above may have left its key in the cache; with it there, the race would need no
  // derivation at all.
  cipher::wipe_key_cache();
  // The counter is not reset, so only the difference counts.
  const std::size_t before = cipher::kdf_runs();
  constexpr std::size_t kOpenings = 6;
  std::latch start(kOpenings);
  // Both vectors have their full size before the threads start, and each thread writes only to its
  // own index, so they need no lock.
  std::vector<std::optional<DatabaseManager>> opened(kOpenings);
  std::vector<std::string> errors(kOpenings);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kOpenings; ++i)
    threads.emplace_back([&, i] {
      // Each thread counts the latch down and waits for the rest, so all six openings start
      // together.
      start.arrive_and_wait();
      auto r = store.open_again();
      if (r) opened[i].emplace(std::move(*r));
      else errors[i] = r.error();
    });
  // Joining first makes every slot complete before the checks below read it.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kOpenings; ++i) EXPECT_TRUE(opened[i].has_value()) << errors[i];
  EXPECT_EQ(cipher::kdf_runs(), before + 1);
}

}  // namespace
}  // namespace velmora
