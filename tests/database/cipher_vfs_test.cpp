// The encrypted engine against its own files and the independent v4 fixture: format, errors, crash
// recovery and that no plaintext reaches the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/cipher_codec.h"
#include "database/cipher_readahead.h"
#include "database/cipher_test_util.h"

namespace {

using namespace cipher_test;

const std::string kFixtureKey = "Kq7ZpR2mXv9TcL4bWn8YdH3sFj6GaE1uNo5QiVy0Mt2Pr8Bk4Xw7Zc3Ls9Jd6Hf1";
const std::string kKey = "Tg4mN8qZ2xW6vB0cR5yK9hJ3pL7dF1sA4eU8iO2nM6bV0cX5zQ9wE3rT7yH1gJ5k";

fs::path copy_fixture(const Dir& dir) {
  const fs::path src = fs::path(VELMORA_FIXTURES) / "sqlcipher4" / "sample-v4.db";
  const fs::path dst = dir / "sample.db";
  fs::copy_file(src, dst);
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
  return dst;
}

std::string profile_name(const testing::TestParamInfo<Profile>& info) {
  return info.param == Profile::kV4 ? "v4" : "v3";
}

// ---------------------------------------------------------------------------------------------------------

// The store's own PBKDF2-HMAC-SHA512 against OpenSSL's, around the places where HMAC treats a key
// differently (empty, one block of 128 bytes, longer keys hashed first) and where the rounds start.
TEST(CipherKdf, OwnPbkdf2EqualsOpenssl) {
  const std::string salt_text = "0123456789abcdef";
  const std::vector<unsigned char> salt(salt_text.begin(), salt_text.end());
  struct Case {
    std::string passphrase;
    int rounds;
    std::size_t out;
  };
  const Case cases[] = {
      {kKey, 1, 32},  {kKey, 2, 32},   {kKey, 1000, 32}, {"", 3, 32},  {std::string(127, 'k'), 5, 32},
      {std::string(128, 'k'), 5, 32}, {std::string(129, 'k'), 5, 32}, {"zażółć gęślą jaźń", 7, 64}, {kKey, 4, 1},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> ours(c.out), theirs(c.out);
    ASSERT_TRUE(velmora::cipher::pbkdf2_hmac_sha512(c.passphrase, salt, c.rounds, ours));
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.passphrase.data(), static_cast<int>(c.passphrase.size()), salt.data(),
                                static_cast<int>(salt.size()), c.rounds, EVP_sha512(), static_cast<int>(c.out),
                                theirs.data()),
              1);
    EXPECT_EQ(ours, theirs) << "passphrase of " << c.passphrase.size() << " bytes, " << c.rounds << " rounds";
  }
  std::vector<unsigned char> too_long(65);
  EXPECT_FALSE(velmora::cipher::pbkdf2_hmac_sha512(kKey, salt, 1, too_long));
  std::vector<unsigned char> out(32);
  EXPECT_FALSE(velmora::cipher::pbkdf2_hmac_sha512(kKey, salt, 0, out));
}

// The codec draws its pages' IVs from the generator in blocks: no IV may come out twice, not across a
// block's end, not between a codec and its copy for another thread, not between a process and its
// forked child; and every page decrypts under the other codec of the same key.
TEST(CipherCodec, EveryPageGetsAnIvOfItsOwn) {
  using namespace velmora::cipher;
  for (Profile profile : {Profile::kV4, Profile::kV3}) {
    SCOPED_TRACE(profile == Profile::kV4 ? "v4" : "v3");
    const CodecParams& params = params_for(profile);
    DerivedKeys keys;
    for (int i = 0; i < kKeySize; ++i) {
      keys.enc[i] = static_cast<unsigned char>(i * 7 + 1);
      keys.mac[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    const unsigned char salt[kSaltSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    auto codec = PageCodec::create(params, keys, salt);
    ASSERT_TRUE(codec);
    auto copy = (*codec)->clone();
    ASSERT_TRUE(copy);
    const auto page = static_cast<std::size_t>(params.page_size);
    std::vector<unsigned char> plain(page), sealed(page), opened(page);
    for (std::size_t i = 0; i < page; ++i) plain[i] = static_cast<unsigned char>(i * 31);
    auto iv_of = [&](PageCodec& c, std::uint32_t pgno) {
      EXPECT_TRUE(c.encrypt(pgno, plain.data(), sealed.data()));
      return std::string(reinterpret_cast<const char*>(sealed.data() + page - params.reserve), kIvSize);
    };
    std::set<std::string> seen;
    for (int i = 0; i < 1200; ++i) {
      PageCodec& writer = i % 3 == 0 ? *copy : **codec;
      PageCodec& reader = i % 3 == 0 ? **codec : *copy;
      const auto pgno = static_cast<std::uint32_t>(2 + i % 50);
      EXPECT_TRUE(seen.insert(iv_of(writer, pgno)).second) << "IV repeated at page " << i;
      ASSERT_TRUE(reader.decrypt(pgno, sealed.data(), opened.data()));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end() - params.reserve, opened.begin()));
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const std::string child_iv = iv_of(**codec, 7);
      _exit(write(fds[1], child_iv.data(), child_iv.size()) == static_cast<ssize_t>(child_iv.size()) ? 0 : 1);
    }
    close(fds[1]);
    const std::string parent_iv = iv_of(**codec, 7);
    std::string child_iv(kIvSize, '\0');
    EXPECT_EQ(read(fds[0], child_iv.data(), child_iv.size()), static_cast<ssize_t>(kIvSize));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent_iv, child_iv);
    EXPECT_TRUE(seen.insert(parent_iv).second);
    EXPECT_TRUE(seen.insert(child_iv).second);
  }
}

TEST(CipherFixture, OpensIndependentV4DatabaseWithItsContent) {
  Dir dir;
  const fs::path db = copy_fixture(dir);
  Conn c;
  Outcome wal = open_keyed(c, db, Profile::kV4, kFixtureKey);
  ASSERT_TRUE(wal.ok()) << wal.message;
  EXPECT_EQ(wal.text, "wal");
  EXPECT_EQ(c("SELECT count(*) FROM notes").text, "300");
  EXPECT_EQ(c("SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'uniquemarker'").text, "123");
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(c("SELECT title FROM notes WHERE id = 1").text.rfind("note 1 ", 0), 0u);
  EXPECT_EQ(c("PRAGMA page_size").text, "4096");
}

TEST(CipherFixture, OtherPassphraseIsNotADatabaseAndChangesNothing) {
  Dir dir;
  const fs::path db = copy_fixture(dir);
  const auto before = read_file(db);
  for (const std::string& key : {std::string("wrong"), kFixtureKey + "\n", kFixtureKey.substr(1)}) {
    Conn c;
    Outcome wal = open_keyed(c, db, Profile::kV4, key);
    EXPECT_EQ(wal.code, SQLITE_NOTADB);
    EXPECT_EQ(wal.message, "file is not a database");
    EXPECT_FALSE(c("SELECT count(*) FROM notes").ok());
  }
  EXPECT_EQ(read_file(db), before);
  EXPECT_FALSE(fs::exists(dir / "sample.db-wal"));
  // The v3 parameters do not open a v4 file either.
  Conn c;
  EXPECT_EQ(open_keyed(c, db, Profile::kV3, kFixtureKey).code, SQLITE_NOTADB);
}

// ---------------------------------------------------------------------------------------------------------

class CipherEngine : public testing::TestWithParam<Profile> {
 protected:
  Profile profile() const { return GetParam(); }
  Outcome open(Conn& c, const fs::path& file, const std::string& key = kKey, const std::string& mode = "WAL") {
    return open_keyed(c, file, profile(), key, mode);
  }
  Dir dir_;
};

INSTANTIATE_TEST_SUITE_P(Profiles, CipherEngine, testing::Values(Profile::kV4, Profile::kV3), profile_name);

TEST_P(CipherEngine, Fts5RoundTripInWalAcrossReopen) {
  const fs::path db = dir_ / "round.db";
  {
    Conn c;
    Outcome wal = open(c, db);
    ASSERT_TRUE(wal.ok()) << wal.message;
    ASSERT_EQ(wal.text, "wal");
    ASSERT_TRUE(c("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                  "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id');"
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 500) "
                  "INSERT INTO notes SELECT x, 'zażółć gęślą jaźń note ' || x || CASE WHEN x = 321 THEN "
                  "' needleword' ELSE '' END || ' ' || hex(randomblob(200)) FROM n;"
                  "INSERT INTO notes_fts(rowid, body) SELECT id, body FROM notes;")
                    .ok());
    // A second connection sees the committed data through the shared WAL, and writes in turn.
    Conn other;
    ASSERT_TRUE(open(other, db).ok());
    EXPECT_EQ(other("SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'needleword'").text, "321");
    ASSERT_TRUE(other("INSERT INTO notes VALUES (501, 'from the other connection')").ok());
    EXPECT_EQ(c("SELECT body FROM notes WHERE id = 501").text, "from the other connection");
    EXPECT_TRUE(fs::exists(dir_ / "round.db-wal"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "round.db-wal"));  // checkpointed and removed at the last close
  const auto bytes = read_file(db);
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes.size() % static_cast<std::size_t>(page_size_of(profile())), 0u);
  EXPECT_NE(std::memcmp(bytes.data(), "SQLite format 3", 15), 0);

  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("SELECT count(*) FROM notes").text, "501");
  EXPECT_EQ(c("SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'needleword'").text, "321");
  EXPECT_EQ(c("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'gęślą'").text, "500");
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(c("INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')").code, SQLITE_OK);
  EXPECT_EQ(c("PRAGMA page_size").text, std::to_string(page_size_of(profile())));
  int reserve = -1;
  ASSERT_EQ(sqlite3_file_control(c.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
  EXPECT_EQ(reserve, reserve_of(profile()));
  EXPECT_EQ(c("PRAGMA temp_store").text, "2");
}

TEST_P(CipherEngine, RollbackJournalModeRoundTripAndRollback) {
  const fs::path db = dir_ / "journal.db";
  Conn c;
  ASSERT_TRUE(open(c, db, kKey, "DELETE").ok());
  ASSERT_TRUE(c("PRAGMA cache_size = 5; CREATE TABLE t(x INTEGER, b BLOB);"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                "INSERT INTO t SELECT x, randomblob(700) FROM n;")
                  .ok());
  const std::string kDigest = "SELECT sum(x) || ',' || sum(length(b)) || ',' || group_concat(hex(substr(b, 1, 4))) FROM t";
  const std::string sum = c(kDigest).text;
  // A rolled-back transaction that spilled pages into the file restores them from the journal.
  ASSERT_TRUE(c("BEGIN; UPDATE t SET b = randomblob(900); DELETE FROM t WHERE x % 3 = 0;").ok());
  ASSERT_TRUE(c("ROLLBACK").ok());
  EXPECT_EQ(c(kDigest).text, sum);
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  // Statement rollback inside a transaction (statement journal).
  ASSERT_TRUE(c("CREATE UNIQUE INDEX tx ON t(x)").ok());
  EXPECT_FALSE(c("INSERT INTO t SELECT x + 1000, randomblob(10) FROM t UNION ALL SELECT 5, NULL").ok());
  EXPECT_EQ(c("SELECT count(*) FROM t").text, "300");
  c.close();
  Conn again;
  ASSERT_TRUE(open(again, db, kKey, "DELETE").ok());
  EXPECT_EQ(again("SELECT count(*) FROM t").text, "300");
  EXPECT_EQ(again("PRAGMA integrity_check").text, "ok");
}

TEST_P(CipherEngine, WrongKeyFailsAtFirstReadAndWritesNothing) {
  const fs::path db = dir_ / "keyed.db";
  {
    Conn c;
    ASSERT_TRUE(open(c, db).ok());
    ASSERT_TRUE(c("CREATE TABLE t(x); INSERT INTO t VALUES (42);").ok());
  }
  const auto before = read_file(db);
  for (const std::string& key : {std::string("other"), kKey + "\n", std::string("x")}) {
    Conn c;
    Outcome wal = open(c, db, key);
    EXPECT_EQ(wal.code, SQLITE_NOTADB) << key;
    EXPECT_EQ(wal.message, "file is not a database");
  }
  {
    // No key at all reads the encrypted file as garbage, as plain SQLite would.
    Conn c(db, profile());
    EXPECT_EQ(c("SELECT count(*) FROM t").code, SQLITE_NOTADB);
  }
  EXPECT_EQ(read_file(db), before);
  EXPECT_FALSE(fs::exists(dir_ / "keyed.db-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "keyed.db-journal"));
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("SELECT x FROM t").text, "42");
}

TEST_P(CipherEngine, WrongKeyLeavesAPendingWalAlone) {
  // Committed data only in the WAL (its writer died): closing a wrong-key connection must not checkpoint.
  const fs::path db = dir_ / "pending.db";
  const fs::path wal = dir_ / "pending.db-wal";
  kill_midway([&](int ready) {
    Conn c;
    if (!open(c, db).ok() || !c("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x, b);"
                                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50) "
                                "INSERT INTO t SELECT x, randomblob(900) FROM n;")
                                 .ok()) {
      _exit(4);
    }
    if (write(ready, "r", 1) != 1) _exit(5);
    pause();
  });
  if (HasFatalFailure()) return;
  const auto db_before = read_file(db);
  const auto wal_before = read_file(wal);
  ASSERT_FALSE(wal_before.empty());
  {
    Conn c;
    Outcome o = open(c, db, "a wrong key");
    EXPECT_EQ(o.code, SQLITE_NOTADB);
    EXPECT_EQ(o.message, "file is not a database");
  }
  EXPECT_EQ(read_file(db), db_before);
  EXPECT_EQ(read_file(wal), wal_before);
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("SELECT count(*) FROM t").text, "50");
  c.close();
  EXPECT_FALSE(fs::exists(wal));  // the right key checkpoints it
  Conn again;
  ASSERT_TRUE(open(again, db).ok());
  EXPECT_EQ(again("SELECT count(*), sum(length(b)) FROM t").text, "50");
  EXPECT_EQ(again("PRAGMA integrity_check").text, "ok");
}

TEST_P(CipherEngine, HotJournalMeetingAWrongKeyStillRollsBackIntact) {
  // As SQLCipher does, a hot journal is played back as ciphertext whatever the key; the wrong key then
  // fails at page 1 and the right one finds the last committed state.
  const fs::path db = dir_ / "hot.db";
  const fs::path journal = dir_ / "hot.db-journal";
  kill_midway([&](int ready) {
    Conn c;
    if (!open(c, db, kKey, "DELETE").ok() ||
        !c("PRAGMA cache_size = 5; CREATE TABLE t(x INTEGER PRIMARY KEY, b BLOB);"
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 120) "
           "INSERT INTO t SELECT x, randomblob(600) FROM n;"
           "BEGIN; UPDATE t SET b = zeroblob(700);"
           "WITH RECURSIVE n(x) AS (SELECT 1000 UNION ALL SELECT x + 1 FROM n WHERE x < 1400) "
           "INSERT INTO t SELECT x, randomblob(600) FROM n;")
             .ok()) {
      _exit(4);
    }
    if (write(ready, "r", 1) != 1) _exit(5);
    pause();
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(journal));
  {
    Conn c;
    Outcome o = open(c, db, "some other key", "DELETE");
    EXPECT_EQ(o.code, SQLITE_NOTADB);
    EXPECT_EQ(o.message, "file is not a database");
  }
  EXPECT_FALSE(fs::exists(journal));  // played back
  Conn c;
  ASSERT_TRUE(open(c, db, kKey, "DELETE").ok());
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(c("SELECT count(*) FROM t").text, "120");
  EXPECT_EQ(c("SELECT count(*) FROM t WHERE b = zeroblob(700)").text, "0");
}

TEST_P(CipherEngine, KeyChangesThatCannotHappenAreRefused) {
  Conn c;
  ASSERT_TRUE(open(c, dir_ / "rekey.db").ok());
  Outcome r = c("PRAGMA rekey = 'new'");
  EXPECT_EQ(r.code, SQLITE_ERROR);
  EXPECT_NE(r.message.find("rekey is not supported"), std::string::npos) << r.message;
}

struct Tamper {
  const char* name;
  std::function<void(std::vector<unsigned char>&, int page, int reserve)> damage;
  int code;
  const char* message;
};

TEST_P(CipherEngine, DamagedFilesFailAsSqlcipherDoes) {
  const int page = page_size_of(profile());
  const int reserve = reserve_of(profile());
  const std::vector<Tamper> cases = {
      {"page 1 body", [](auto& b, int, int) { b[200] ^= 0x01; }, SQLITE_NOTADB, "file is not a database"},
      {"page 1 salt", [](auto& b, int, int) { b[3] ^= 0x80; }, SQLITE_NOTADB, "file is not a database"},
      {"page 1 IV", [](auto& b, int p, int r) { b[p - r + 2] ^= 0x01; }, SQLITE_NOTADB, "file is not a database"},
      {"page 1 HMAC", [](auto& b, int p, int r) { b[p - r + 20] ^= 0x01; }, SQLITE_NOTADB, "file is not a database"},
      {"data page body", [](auto& b, int p, int) { b[3 * p + 100] ^= 0x01; }, SQLITE_CORRUPT,
       "database disk image is malformed"},
      {"data page IV", [](auto& b, int p, int r) { b[4 * p - r + 5] ^= 0x40; }, SQLITE_CORRUPT,
       "database disk image is malformed"},
      {"data page HMAC", [](auto& b, int p, int r) { b[4 * p - r + 16 + 7] ^= 0x02; }, SQLITE_CORRUPT,
       "database disk image is malformed"},
      // Far into the table's pages, which a scan reads ahead of SQLite: never held, failed when read.
      {"data page read ahead", [](auto& b, int p, int) { b[150 * p + 300] ^= 0x01; }, SQLITE_CORRUPT,
       "database disk image is malformed"},
      {"data page read ahead, HMAC", [](auto& b, int p, int r) { b[151 * p - r + 16 + 3] ^= 0x10; }, SQLITE_CORRUPT,
       "database disk image is malformed"},
      {"last page truncated", [](auto& b, int p, int) { b.resize(b.size() - static_cast<std::size_t>(p / 2)); },
       SQLITE_CORRUPT, "database disk image is malformed"},
  };
  const fs::path good = dir_ / "good.db";
  {
    Conn c;
    ASSERT_TRUE(open(c, good, kKey, "DELETE").ok());
    ASSERT_TRUE(c("CREATE TABLE t(x INTEGER, body TEXT);"
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                  "INSERT INTO t SELECT x, hex(randomblob(1500)) FROM n;")
                    .ok());
  }
  const auto clean = read_file(good);
  ASSERT_GE(clean.size(), static_cast<std::size_t>(152 * page));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path db = dir_ / (std::string("t-") + std::to_string(&tc - cases.data()) + ".db");
    auto bytes = clean;
    tc.damage(bytes, page, reserve);
    write_file(db, bytes);
    Conn c;
    Outcome out = open(c, db, kKey, "DELETE");
    if (out.ok()) out = c("SELECT count(*), sum(length(body)) FROM t");
    EXPECT_EQ(out.code, tc.code);
    EXPECT_EQ(out.message, tc.message);
    EXPECT_EQ(read_file(db), bytes);
  }
}

// Pages read ahead of a scan (rows without overflow pages, so that its leaves are read one after the
// other, and enough of them for a scan to be read ahead) are what the file holds for the reader now: whatever another connection
// wrote and checkpointed into the file between two readings, in WAL and in rollback journal mode, and
// not what it checkpointed while the reader's transaction was open (the reader's snapshot stays).
TEST_P(CipherEngine, PagesReadAheadAreTheFilesAsTheReaderSeesIt) {
  for (const std::string mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    const fs::path db = dir_ / ("ahead-" + mode + ".db");
    Conn reader, writer;
    ASSERT_TRUE(open(reader, db, kKey, mode).ok());
    ASSERT_TRUE(open(writer, db, kKey, mode).ok());
    constexpr int kRows = 4000;
    ASSERT_TRUE(writer("CREATE TABLE t(x INTEGER PRIMARY KEY, body TEXT);"
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                       std::to_string(kRows) +
                       ") "
                       "INSERT INTO t SELECT x, 'v0 ' || x || ' ' || hex(randomblob(100)) FROM n;")
                    .ok());
    if (mode == "WAL") {
      ASSERT_TRUE(writer("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    }
    const std::string scan = "SELECT group_concat(substr(body, 1, instr(body, ' ') - 1)) FROM t";
    const std::string all_v0 = reader(scan).text;
    ASSERT_EQ(all_v0.size(), std::size_t{kRows} * 3 - 1);
    auto rewrite = [&](const std::string& tag) {
      ASSERT_TRUE(writer("UPDATE t SET body = '" + tag + " ' || x || substr(body, instr(body, ' '))").ok());
      if (mode == "WAL") {
        ASSERT_TRUE(writer("PRAGMA wal_checkpoint(TRUNCATE)").ok());
      }
    };
    auto expected = [](const std::string& tag) {
      std::string text;
      for (int i = 0; i < kRows; ++i) text += (i ? "," : "") + tag;
      return text;
    };
    for (const std::string tag : {"v1", "v2", "v3"}) {
      const std::size_t taken = velmora::cipher::detail::ReadAhead::pages_taken();
      // The first half read, the pages after it read ahead; then they change.
      reader("PRAGMA cache_size = 0");
      reader("PRAGMA cache_size = -2000");
      const std::string half = std::to_string(kRows / 2);
      ASSERT_TRUE(reader("SELECT sum(length(body)) FROM t WHERE x <= " + half).ok());
      rewrite(tag);
      reader("PRAGMA cache_size = 0");  // the reader's own cache let go: its pages come from the file
      reader("PRAGMA cache_size = -2000");
      EXPECT_EQ(reader(scan + " WHERE x > " + half).text, expected(tag).substr(0, std::size_t{kRows / 2} * 3 - 1))
          << "the second half";
      EXPECT_EQ(reader(scan).text, expected(tag));
      EXPECT_GT(velmora::cipher::detail::ReadAhead::pages_taken(), taken) << "the scan should read ahead";
    }
    if (mode == "WAL") {
      // Checkpointed while the reader's transaction is open: it goes on seeing its own snapshot.
      ASSERT_TRUE(reader("BEGIN").ok());
      EXPECT_EQ(reader(scan).text, expected("v3"));
      ASSERT_TRUE(writer("UPDATE t SET body = 'v4 ' || x || substr(body, instr(body, ' '))").ok());
      ASSERT_TRUE(writer("PRAGMA wal_checkpoint(PASSIVE)").ok());
      reader("PRAGMA cache_size = 0");
      reader("PRAGMA cache_size = -2000");
      EXPECT_EQ(reader(scan).text, expected("v3"));
      ASSERT_TRUE(reader("COMMIT").ok());
      EXPECT_EQ(reader(scan).text, expected("v4"));
    }
    EXPECT_EQ(reader("PRAGMA integrity_check").text, "ok");
  }
}

// A log cut short under an open store (its files deleted or cut outside SQLite, whose locks never let a
// reader past the log's end) holds no damaged page: a frame that is gone fails as SQLite fails it, with
// an I/O error, not as "malformed", keyed or not.
TEST_P(CipherEngine, AFrameCutFromTheLogFailsAsSqliteFailsIt) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "encrypted" : "plain");
    auto open_as = [&](Conn& c, const fs::path& file) {
      if (keyed) return open(c, file);
      c = Conn(file, profile());
      return c("PRAGMA journal_mode = WAL");
    };
    const fs::path db = dir_ / (keyed ? "cut-encrypted.db" : "cut-plain.db");
    Conn writer;  // stays open: the log and its index stay as the commits left them
    ASSERT_TRUE(open_as(writer, db).ok());
    ASSERT_TRUE(writer("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x INTEGER, body TEXT);"
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                       "INSERT INTO t SELECT x, hex(randomblob(1500)) FROM n;")
                    .ok());
    const fs::path wal = db.string() + "-wal";
    ASSERT_EQ(::truncate(wal.c_str(), static_cast<off_t>(fs::file_size(wal) / 2)), 0);
    Conn reader;
    Outcome out = open_as(reader, db);
    if (out.ok()) out = reader("SELECT count(*), sum(length(body)) FROM t");
    EXPECT_EQ(out.code, SQLITE_IOERR);
    EXPECT_EQ(out.message, "disk I/O error");
    EXPECT_EQ(sqlite3_extended_errcode(reader.get()), SQLITE_IOERR_SHORT_READ);
  }
}

TEST_P(CipherEngine, FilesThatAreNoDatabaseFailCleanly) {
  const int page = page_size_of(profile());
  std::vector<unsigned char> random_pages(static_cast<std::size_t>(3 * page));
  for (std::size_t i = 0; i < random_pages.size(); ++i) random_pages[i] = static_cast<unsigned char>(i * 7919 % 251);
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
      {"ten bytes", std::vector<unsigned char>(10, 0x41)},
      {"one page of zeros", std::vector<unsigned char>(static_cast<std::size_t>(page), 0)},
      {"half a page", std::vector<unsigned char>(random_pages.begin(), random_pages.begin() + page / 2)},
      {"three pages of noise", random_pages},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path db = dir_ / "noise.db";
    write_file(db, bytes);
    Conn c;
    Outcome o = open(c, db);
    EXPECT_EQ(o.code, SQLITE_NOTADB);
    EXPECT_EQ(o.message, "file is not a database");
    c.close();
    EXPECT_EQ(read_file(db), bytes);
  }
}

struct CrashCase {
  const char* mode;
  const char* leftover;  // the file a crash leaves beside the database
};

TEST_P(CipherEngine, CrashInsideWriteTransactionRecoversCommittedData) {
  for (const CrashCase& cc : {CrashCase{"WAL", "-wal"}, CrashCase{"DELETE", "-journal"}}) {
    SCOPED_TRACE(cc.mode);
    const fs::path db = dir_ / (std::string("crash-") + cc.mode + ".db");
    {
      Conn c;
      ASSERT_TRUE(open(c, db, kKey, cc.mode).ok());
      ASSERT_TRUE(c("CREATE TABLE t(x INTEGER PRIMARY KEY, b BLOB); CREATE INDEX tb ON t(b);"
                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                    "INSERT INTO t SELECT x, randomblob(300) FROM n;")
                      .ok());
    }
    kill_midway([&](int ready) {
      Conn c;
      if (!open(c, db, kKey, cc.mode).ok()) _exit(4);
      // Committed in the child: in WAL mode it lives only in the log (no checkpoint).
      if (!c("PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 8;"
             "WITH RECURSIVE n(x) AS (SELECT 201 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
             "INSERT INTO t SELECT x, randomblob(300) FROM n;")
               .ok()) {
        _exit(5);
      }
      // A large uncommitted transaction spills pages into the file (rollback mode) or the log (WAL).
      if (!c("BEGIN; UPDATE t SET b = randomblob(500) WHERE x % 2 = 0;"
             "WITH RECURSIVE n(x) AS (SELECT 1001 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
             "INSERT INTO t SELECT x, randomblob(400) FROM n;")
               .ok()) {
        _exit(6);
      }
      if (write(ready, "r", 1) != 1) _exit(7);
      for (int i = 0; i < 1000000; ++i) c("INSERT INTO t(b) VALUES (randomblob(1000))");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(fs::path(db.string() + cc.leftover)));
    EXPECT_GT(fs::file_size(fs::path(db.string() + cc.leftover)), 0u);
    Conn c;
    Outcome o = open(c, db, kKey, cc.mode);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
    EXPECT_EQ(c("SELECT count(*) FROM t").text, "400");
    EXPECT_EQ(c("SELECT max(x) FROM t").text, "400");
    EXPECT_EQ(c("SELECT sum(length(b)) FROM t").text, std::to_string(400 * 300));
  }
}

// Two connections take turns writing the log, one of them after the other restarted it over frames the
// first had written at the same places: every frame must still continue the checksum chain on disk,
// or recovery after a crash drops the commits from there on.
TEST_P(CipherEngine, CommitsOfConnectionsTakingTurnsOnARestartedLogSurviveCrash) {
  const fs::path db = dir_ / "turns.db";
  {
    Conn c;
    ASSERT_TRUE(open(c, db).ok());
    ASSERT_TRUE(c("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'start'), (2, 'start');").ok());
  }
  kill_midway([&](int ready) {
    Conn a, b;
    if (!open(a, db).ok() || !open(b, db).ok()) _exit(4);
    if (!a("PRAGMA wal_autocheckpoint = 0").ok() || !b("PRAGMA wal_autocheckpoint = 0").ok()) _exit(5);
    // One page per commit: a's first frame and, after the restart, b's sit at the same place.
    if (!a("UPDATE t SET v = 'a1' WHERE x = 1").ok()) _exit(6);
    if (!a("PRAGMA wal_checkpoint(PASSIVE)").ok()) _exit(7);
    if (!b("UPDATE t SET v = 'b1' WHERE x = 2").ok()) _exit(8);
    if (!a("UPDATE t SET v = 'a2' WHERE x = 1").ok()) _exit(9);
    if (!b("UPDATE t SET v = 'b2' WHERE x = 2").ok()) _exit(10);
    if (write(ready, "r", 1) != 1) _exit(11);
    pause();
  });
  if (HasFatalFailure()) return;
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(c("SELECT v FROM t ORDER BY x").text, "a2|b2");
}

TEST_P(CipherEngine, SpilledWalTransactionSurvivesCrash) {
  // A transaction larger than the cache overwrites its own frames in the WAL, whose checksums SQLite
  // then rewrites at commit; recovery after a crash must accept them.
  const fs::path db = dir_ / "spill.db";
  kill_midway([&](int ready) {
    Conn c;
    if (!open(c, db).ok() ||
        !c("PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 2; CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT);"
           "BEGIN;"
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
           "INSERT INTO t SELECT x, 'first ' || hex(randomblob(100)) FROM n;"
           "UPDATE t SET v = 'second ' || x; UPDATE t SET v = v || ' third';"
           "COMMIT;")
             .ok()) {
      _exit(4);
    }
    if (write(ready, "r", 1) != 1) _exit(5);
    pause();
  });
  if (HasFatalFailure()) return;
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("SELECT count(*) FROM t WHERE v = 'second ' || x || ' third'").text, "400");
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
}

// Commits of thousands of frames: their pages are encrypted on several threads and go out a batch at a
// time, some batches in the middle of a transaction. Each commit must lie whole in the log, its checksum
// chain unbroken across the batches, so that a reader and the recovery after a crash take every one.
TEST_P(CipherEngine, CommitsOfManyFramesReadBackAndSurviveACrash) {
  const fs::path db = dir_ / "large.db";
  // Row x holds a text made from x alone, so every row can be checked, not only counted.
  auto rows = [](int from, int to) {
    return "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(to) + ") INSERT INTO t SELECT x, printf('row %d %0900d', x, x * 7919) FROM n;";
  };
  const std::string right = "SELECT count(*) FROM t WHERE b = printf('row %d %0900d', x, x * 7919)";
  kill_midway([&](int ready) {
    Conn c, reader;
    if (!open(c, db).ok()) _exit(4);
    if (!c("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);" +
           rows(1, 3000))
             .ok())
      _exit(5);
    // Another connection reads the commit from the log while the writer goes on.
    if (!open(reader, db).ok() || reader(right).text != "3000") _exit(6);
    if (!c("BEGIN; UPDATE t SET b = b || ' again' WHERE x % 3 = 0;" + rows(3001, 5000) + "COMMIT;").ok()) _exit(7);
    if (reader(right).text != "4000") _exit(8);
    // A large transaction left open spills frames into the log that no reader may take.
    if (!c("PRAGMA cache_size = 10; BEGIN; DELETE FROM t WHERE x % 2 = 0;" + rows(10001, 13000)).ok()) _exit(9);
    if (write(ready, "r", 1) != 1) _exit(10);
    pause();
  });
  if (HasFatalFailure()) return;
  ASSERT_GT(fs::file_size(fs::path(db.string() + "-wal")), 0u);
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
  EXPECT_EQ(c("SELECT count(*) FROM t").text, "5000");
  EXPECT_EQ(c(right).text, "4000");
  EXPECT_EQ(c("SELECT count(*) FROM t WHERE x % 3 = 0 AND x <= 3000 AND b LIKE '% again'").text, "1000");
}

// Writers of several stores commit large transactions at the same time: they share the threads that
// encrypt the log's pages (one batch has them at a time, the others encrypt alone), and each store must
// read back whole under its own key.
TEST_P(CipherEngine, WritersOfSeveralStoresCommitSideBySide) {
  constexpr int kStores = 4;
  std::vector<std::string> failures(kStores);
  std::vector<std::thread> writers;
  for (int n = 0; n < kStores; ++n) {
    writers.emplace_back([&, n] {
      Conn c;
      const fs::path db = dir_ / ("side-" + std::to_string(n) + ".db");
      if (Outcome o = open(c, db, kKey + std::to_string(n)); !o.ok()) {
        failures[n] = "open: " + o.message;
        return;
      }
      if (!c("CREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT)").ok()) failures[n] = "create";
      for (int round = 0; round < 6 && failures[n].empty(); ++round) {
        const std::string from = std::to_string(round * 400 + 1), to = std::to_string(round * 400 + 400);
        if (!c("WITH RECURSIVE n(x) AS (SELECT " + from + " UNION ALL SELECT x + 1 FROM n WHERE x < " + to +
               ") INSERT INTO t SELECT x, printf('store %d row %d %01500d', " + std::to_string(n) + ", x, x) FROM n")
                 .ok())
          failures[n] = "insert in round " + std::to_string(round);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  for (int n = 0; n < kStores; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(failures[n], "");
    Conn c;
    ASSERT_TRUE(open(c, dir_ / ("side-" + std::to_string(n) + ".db"), kKey + std::to_string(n)).ok());
    EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
    EXPECT_EQ(c("SELECT count(*) FROM t WHERE b = printf('store %d row %d %01500d', " + std::to_string(n) +
                ", x, x)")
                  .text,
              "2400");
  }
}

TEST_P(CipherEngine, NoPlaintextReachesTheDirectory) {
  const std::string marker = "PLAINTEXT-MARKER-5b2e9c";
  const fs::path db = dir_ / "secret.db";
  setenv("SQLITE_TMPDIR", dir_.path().c_str(), 1);
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  ASSERT_TRUE(c("PRAGMA cache_size = 20; CREATE TABLE t(k TEXT, body TEXT); CREATE INDEX tk ON t(k);"
                "CREATE VIRTUAL TABLE f USING fts5(body);"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 8000) "
                "INSERT INTO t SELECT hex(randomblob(8)), '" + marker + " ' || x || ' ' || hex(randomblob(300)) FROM n;"
                "INSERT INTO f SELECT body FROM t WHERE rowid % 10 = 0;")
                  .ok());
  EXPECT_EQ(files_containing(dir_.path(), marker), std::vector<std::string>{});
  // A sort far larger than the cache, a rolled-back change, and a VACUUM.
  EXPECT_EQ(c("SELECT count(*) FROM (SELECT body FROM t ORDER BY substr(body, 30) DESC, k)").text, "8000");
  ASSERT_TRUE(c("BEGIN; UPDATE t SET body = body || '" + marker + "'; ROLLBACK;").ok());
  EXPECT_EQ(files_containing(dir_.path(), marker), std::vector<std::string>{});
  ASSERT_TRUE(c("PRAGMA journal_mode = DELETE").ok());
  ASSERT_TRUE(c("VACUUM").ok());
  ASSERT_TRUE(c("PRAGMA journal_mode = WAL").ok());
  EXPECT_EQ(files_containing(dir_.path(), marker), std::vector<std::string>{});
  EXPECT_EQ(c("SELECT count(*) FROM f WHERE f MATCH '\"" + marker + "\"'").text, "800");
  c.close();
  EXPECT_EQ(files_containing(dir_.path(), marker), std::vector<std::string>{});
  unsetenv("SQLITE_TMPDIR");
  Conn again;
  ASSERT_TRUE(open(again, db).ok());
  EXPECT_EQ(again("PRAGMA integrity_check").text, "ok");
  int reserve = -1;
  ASSERT_EQ(sqlite3_file_control(again.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
  EXPECT_EQ(reserve, reserve_of(profile()));
}

TEST_P(CipherEngine, TempFilesOnDiskAreUnreadable) {
  // Temp storage stays in memory; a temp file that is opened anyway holds only ciphertext.
  sqlite3_vfs* vfs = sqlite3_vfs_find(velmora::cipher::vfs_name(profile()));
  ASSERT_NE(vfs, nullptr);
  const std::string path = (dir_ / "spill.tmp").string();
  std::vector<char> mem(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(mem.data());
  int out_flags = 0;
  ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), file,
                       SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out_flags),
            SQLITE_OK);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "SORTER-RUN-MARKER-" + std::to_string(i) + ";";
  ASSERT_EQ(file->pMethods->xWrite(file, text.data(), static_cast<int>(text.size()), 7), SQLITE_OK);
  std::string back(text.size(), '\0');
  ASSERT_EQ(file->pMethods->xRead(file, back.data(), static_cast<int>(back.size()), 7), SQLITE_OK);
  EXPECT_EQ(back, text);
  std::string tail(40, 'x');
  EXPECT_EQ(file->pMethods->xRead(file, tail.data(), 40, static_cast<sqlite3_int64>(text.size()) + 7 - 10),
            SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(tail.substr(0, 10), text.substr(text.size() - 10));
  EXPECT_EQ(tail.substr(10), std::string(30, '\0'));
  EXPECT_FALSE(contains(read_file(path), "SORTER-RUN-MARKER"));
  EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);
}

TEST_P(CipherEngine, DerivedKeysAreCachedUntilWiped) {
  const fs::path db = dir_ / "cache.db";
  {
    Conn c;
    ASSERT_TRUE(open(c, db).ok());
    ASSERT_TRUE(c("CREATE TABLE t(x)").ok());
  }
  const std::size_t runs = velmora::cipher::kdf_runs();
  for (int i = 0; i < 3; ++i) {
    Conn c;
    ASSERT_TRUE(open(c, db).ok());
    EXPECT_EQ(c("SELECT count(*) FROM t").text, "0");
  }
  EXPECT_EQ(velmora::cipher::kdf_runs(), runs);
  velmora::cipher::wipe_key_cache();
  Conn c;
  ASSERT_TRUE(open(c, db).ok());
  EXPECT_EQ(c("SELECT count(*) FROM t").text, "0");
  EXPECT_EQ(velmora::cipher::kdf_runs(), runs + 1);
  // A wrong passphrase derives once too, and still fails.
  Conn wrong;
  EXPECT_EQ(open(wrong, db, "not the key").code, SQLITE_NOTADB);
}

TEST_P(CipherEngine, WithoutKeyTheFileIsPlainSqlite) {
  const fs::path db = dir_ / "plain.db";
  {
    Conn c(db, profile());
    ASSERT_TRUE(c("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('visible');").ok());
  }
  const auto bytes = read_file(db);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(bytes.data(), "SQLite format 3", 16), 0);
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &plain, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
  EXPECT_EQ(run(plain, "SELECT x FROM t").text, "visible");
  sqlite3_close(plain);
  // And a key on a plain file does not open it.
  Conn keyed;
  EXPECT_EQ(open(keyed, db).code, SQLITE_NOTADB);
}

}  // namespace
