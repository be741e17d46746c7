// The database, its WAL and shared-memory files, the key file and their folder are the user's alone,
// whatever the umask, from the first opening on, after checkpoints, and when an earlier version left
// them readable.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "database/support/temp_store.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The usual desktop umask for the length of a test: it lets group and others read what is made 0644.
class CommonUmask {
 public:
  CommonUmask() : old_(::umask(022)) {}
  ~CommonUmask() { ::umask(old_); }
  CommonUmask(const CommonUmask&) = delete;
  CommonUmask& operator=(const CommonUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file, or -1 when it is absent.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// Every store file that exists is 0600; the database, its WAL and its shared memory must exist.
void expect_private(const TempStore& store, const char* when) {
  SCOPED_TRACE(when);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto p = with_suffix(store.db_path(), suffix);
    EXPECT_EQ(mode_of(p), 0600) << p;
  }
  EXPECT_EQ(mode_of(store.key_path()), 0600);
  EXPECT_EQ(mode_of(store.dir()), 0700);
}

TEST(StoreFileModes, ANewStoreIsPrivateFromItsFirstOpening) {
  CommonUmask umask;
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  expect_private(store, "after the first opening");
  ASSERT_TRUE(store.db().save_mail(sample_mail("m1")));
  expect_private(store, "after the first write");
}

TEST(StoreFileModes, StayPrivateThroughCheckpointsAndReopenings) {
  CommonUmask umask;
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(sample_mail("m1")));
  // TRUNCATE empties the WAL; the next write starts it again from its header.
  ASSERT_TRUE(exec_sql(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(store.db().save_mail(sample_mail("m2")));
  expect_private(store, "after a checkpoint");

  // The last connection to close folds the WAL back and removes it and the shared memory.
  store.close();
  EXPECT_EQ(mode_of(store.db_path()), 0600);
  ASSERT_TRUE(store.reopen()) << store.open_error();
  auto second = store.open_again();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->save_mail(sample_mail("m3")));
  expect_private(store, "after reopening with two connections");
}

TEST(StoreFileModes, LooseFilesOfAnEarlierVersionAreTightened) {
  CommonUmask umask;
  for (mode_t loose : {0644u, 0666u, 0640u, 0604u}) {
    SCOPED_TRACE(loose);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    ASSERT_TRUE(store.db().save_mail(sample_mail("m1")));
    // Loosen everything while the first connection still holds its WAL and shared memory, as files of a
    // running earlier version would be; a second opening closes them all.
    for (const char* suffix : {"", "-wal", "-shm"})
      ASSERT_EQ(::chmod(with_suffix(store.db_path(), suffix).c_str(), loose), 0);
    ::chmod(store.dir().c_str(), 0755);
    {
      auto second = store.open_again();
      ASSERT_TRUE(second) << second.error();
      expect_private(store, "with the WAL in use");
    }
    // A closed database of an earlier version: only the database file is left, beside its key file.
    store.close();
    ASSERT_EQ(::chmod(store.db_path().c_str(), loose), 0);
    ASSERT_EQ(::chmod(store.key_path().c_str(), loose), 0);
    ASSERT_TRUE(store.reopen()) << store.open_error();
    expect_private(store, "a closed database");
    auto mail = store.db().get_mail_by_id("m1");
    ASSERT_TRUE(mail && mail->has_value()) << "the data survives";
  }
}

}  // namespace
}  // namespace velmora::testing
