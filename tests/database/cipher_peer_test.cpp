// The engine's v3 profile against a real peer, Debian's sqlcipher 3.4.1 command-line tool: each reads what
// the other wrote, including the WAL and the hot journal a killed writer leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "database/cipher_test_util.h"

namespace {

using namespace cipher_test;

constexpr const char* kCli = "/usr/bin/sqlcipher";
const std::string kKey = "Zp3Lr8Qw1Xn6Vb4Km9Tc2Hs7Jd5Gf0Ay3Ue8Io1Wq6Er4Ty9Ui2Op7As5Df0Gh3Jk";

// The range is inclusive: the recursion starts at from and goes on while x < to, so rows_sql(1,
// 700) inserts 700 rows. x is the primary key, so ranges put into one table must not overlap.
std::string rows_sql(int from, int to) {
  return "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(to) + ") INSERT INTO t SELECT x, 'zażółć ' || x || ' ' || hex(randomblob(150)) FROM n;";
}

// Runs the tool on the database with the script on its standard input; its standard output and errors.
std::string cli(const Dir& dir, const fs::path& db, const std::string& script) {
  const fs::path file = dir / "script.sql";
  {
    // The end of this block closes the stream, which flushes the script before the shell opens it.
    std::ofstream out(file, std::ios::trunc);
    out << script;
  }
  const std::string cmd = std::string(kCli) + " -batch '" + db.string() + "' < '" + file.string() + "' 2>&1";
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Waits for the tool to exit, so it has let go of the database when the caller goes on. Its exit
  // status is dropped; callers judge by the text.
  pclose(p);
  return text;
}

// Starts the tool on the script and kills it once the script has created `ready` (so every statement
// before that has run, the last transaction left open).
void cli_killed_midway(const Dir& dir, const fs::path& db, const std::string& script) {
  const fs::path ready = dir / "cli.ready";
  fs::remove(ready);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    close(in[1]);
    execl(kCli, kCli, "-batch", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  const std::string full = script + "\n.once '" + ready.string() + "'\nSELECT 'ready';\n";
  ASSERT_EQ(write(in[1], full.data(), full.size()), static_cast<ssize_t>(full.size()));
  bool seen = false;
  // 600 tries 50 ms apart give the tool about 30 seconds. The file can exist before its row is
  // written, hence the size check.
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = fs::exists(ready) && fs::file_size(ready) > 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be caught, so the tool gets no chance to roll back. Killing before the check of
  // seen means a script that timed out leaves no process behind.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The write end stays open until the tool is dead: an end of input would let it exit normally
  // and roll back the open transaction.
  close(in[1]);
  ASSERT_TRUE(seen) << "the tool never got through its script";
  ASSERT_TRUE(WIFSIGNALED(status));
}

class CipherPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kCli, X_OK) != 0) GTEST_SKIP() << "sqlcipher command-line tool not installed";
  }
  Outcome open(Conn& c, const fs::path& db, const std::string& mode, const std::string& key = kKey) {
    return open_keyed(c, db, Profile::kV3, key, mode);
  }
  // Must come first in a script: the key has to be set before a statement reads the database.
  std::string key_sql(const std::string& key = kKey) { return "PRAGMA key = " + quoted(key) + ";\n"; }
  Dir dir_;
};

TEST_F(CipherPeer, ToolReadsWhatTheEngineWrote) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const fs::path db = dir_ / (std::string("engine-") + mode + ".db");
    std::string expected;
    {
      Conn c;
      ASSERT_TRUE(open(c, db, mode).ok());
      ASSERT_TRUE(c("CREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);" + rows_sql(1, 700)).ok());
      // The 100 multiples of 7 go, leaving 600 rows with sum(x) = 245350 - 35350 = 210000. VACUUM
      // then rebuilds the database, so the tool reads rewritten pages.
      ASSERT_TRUE(c("DELETE FROM t WHERE x % 7 = 0; VACUUM;").ok());
      // run() returns just the first column, so the three values are joined here with the bar the
      // tool prints between columns.
      expected = c("SELECT count(*) || '|' || sum(x) || '|' || sum(length(b)) FROM t").text;
    }
    EXPECT_EQ(cli(dir_, db, key_sql() + "SELECT count(*), sum(x), sum(length(b)) FROM t;\nPRAGMA integrity_check;\n"),
              expected + "\nok\n");
    // The tool's own wording for SQLITE_NOTADB.
    EXPECT_NE(cli(dir_, db, key_sql("another key") + "SELECT count(*) FROM t;\n").find("is not a database"),
              std::string::npos);
  }
}

TEST_F(CipherPeer, EngineReadsWhatTheToolWroteAndBack) {
  const fs::path db = dir_ / "tool.db";
  ASSERT_EQ(cli(dir_, db, key_sql() + "CREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT);\n" + rows_sql(1, 600) +
                              "CREATE INDEX tb ON t(b);\nSELECT count(*) FROM t;\n"),
            "600\n");
  {
    Conn c;
    Outcome o = open(c, db, "WAL");
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(c("SELECT count(*) FROM t").text, "600");
    EXPECT_EQ(c("SELECT b FROM t WHERE x = 17").text.rfind("zażółć 17 ", 0), 0u);
    EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
    ASSERT_TRUE(c(rows_sql(601, 900) + "UPDATE t SET b = 'changed' WHERE x = 1;").ok());
  }
  EXPECT_EQ(cli(dir_, db, key_sql() + "SELECT count(*) FROM t;\nSELECT b FROM t WHERE x = 1;\nPRAGMA integrity_check;\n"),
            "900\nchanged\nok\n");
  Conn wrong;
  Outcome o = open(wrong, db, "WAL", "not this one");
  EXPECT_EQ(o.code, SQLITE_NOTADB);
  EXPECT_EQ(o.message, "file is not a database");
}

struct Leftover {
  const char* mode;
  const char* file;
};
// Recovery differs by mode: a WAL counts up to its last commit and later frames are ignored, while
// a rollback journal holds original pages that are copied back over the changed ones.
const Leftover kLeftovers[] = {{"WAL", "-wal"}, {"DELETE", "-journal"}};

TEST_F(CipherPeer, EngineRecoversWhatAKilledToolLeftBehind) {
  for (const Leftover& l : kLeftovers) {
    SCOPED_TRACE(l.mode);
    const fs::path db = dir_ / (std::string("tool-crash-") + l.mode + ".db");
    // Rows 1 to 300 are committed. The open transaction then changes 150 of them and adds 3000,
    // far more than ten cached pages hold, so pages spill to disk before the kill. Recovery must
    // give 300 rows, none of them marked uncommitted.
    cli_killed_midway(dir_, db,
                      key_sql() + "PRAGMA journal_mode = " + l.mode + ";\nPRAGMA wal_autocheckpoint = 0;\n" +
                          "PRAGMA cache_size = 10;\nCREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT);\n" + rows_sql(1, 300) +
                          "\nBEGIN;\nUPDATE t SET b = 'uncommitted' WHERE x % 2 = 0;\n" + rows_sql(1001, 4000));
    // A fatal assertion in the helper returns from the helper alone, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(db.string() + l.file));
    Conn c;
    Outcome o = open(c, db, l.mode);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(c("PRAGMA integrity_check").text, "ok");
    EXPECT_EQ(c("SELECT count(*) FROM t").text, "300");
    EXPECT_EQ(c("SELECT count(*) FROM t WHERE b = 'uncommitted'").text, "0");
  }
}

TEST_F(CipherPeer, ToolRecoversWhatAKilledEngineLeftBehind) {
  for (const Leftover& l : kLeftovers) {
    SCOPED_TRACE(l.mode);
    const fs::path db = dir_ / (std::string("engine-crash-") + l.mode + ".db");
    // The child reports trouble by exiting early, which closes the pipe without a byte and makes
    // the read in kill_midway fail. A gtest failure recorded in the child's memory would not reach
    // the parent.
    kill_midway([&](int ready) {
      Conn c;
      if (!open(c, db, l.mode).ok()) _exit(4);
      if (!c("PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 10; CREATE TABLE t(x INTEGER PRIMARY KEY, b TEXT);" +
             rows_sql(1, 300))
               .ok()) {
        _exit(5);
      }
      if (!c("BEGIN; UPDATE t SET b = 'uncommitted' WHERE x % 2 = 0;" + rows_sql(1001, 4000)).ok()) _exit(6);
      if (write(ready, "r", 1) != 1) _exit(7);
      // These inserts join the transaction still open, so the kill lands amid uncommitted writes.
      for (int i = 0; i < 1000000; ++i) c("INSERT INTO t(b) VALUES (hex(randomblob(500)))");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(db.string() + l.file));
    EXPECT_EQ(cli(dir_, db,
                  key_sql() + "PRAGMA integrity_check;\nSELECT count(*) FROM t;\n"
                              "SELECT count(*) FROM t WHERE b = 'uncommitted';\n"),
              "ok\n300\n0\n");
  }
}

}  // namespace
