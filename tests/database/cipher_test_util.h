#pragma once
// Small helpers shared by the encrypted engine's tests: a temp directory, a connection on the engine, SQL
// that reports the engine's code and message, and raw file access.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "database/cipher_vfs.h"

namespace cipher_test {

namespace fs = std::filesystem;
using velmora::cipher::Profile;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-cipher-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Outcome {
  int code = SQLITE_OK;  // primary result code
  std::string message;
  std::string text;      // first column of the rows, joined with "|"
  bool ok() const { return code == SQLITE_OK; }
};

inline Outcome run(sqlite3* db, const std::string& sql) {
  Outcome out;
  const char* tail = sql.c_str();
  while (tail != nullptr && *tail != 0) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      out.code = rc & 0xff;
      out.message = sqlite3_errmsg(db);
      return out;
    }
    if (stmt == nullptr) continue;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!out.text.empty()) out.text += "|";
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out.text += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    if (rc != SQLITE_DONE) {
      out.code = rc & 0xff;
      out.message = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      return out;
    }
    sqlite3_finalize(stmt);
  }
  return out;
}

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// A connection opened the way the store opens one.
class Conn {
 public:
  Conn() = default;
  Conn(const fs::path& file, Profile profile) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    rc_ = sqlite3_open_v2(file.c_str(), &db_, flags, velmora::cipher::vfs_name(profile));
    if (db_ != nullptr) {
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~Conn() { close(); }
  Conn(Conn&& o) noexcept : db_(o.db_), rc_(o.rc_) { o.db_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept {
    close();
    db_ = o.db_;
    rc_ = o.rc_;
    o.db_ = nullptr;
    return *this;
  }
  void close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }
  int open_rc() const { return rc_; }
  Outcome operator()(const std::string& sql) const { return run(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Open, key, WAL: the store's opening steps. The outcome is that of the journal-mode step.
inline Outcome open_keyed(Conn& conn, const fs::path& file, Profile profile, const std::string& key,
                          const std::string& journal_mode = "WAL") {
  conn = Conn(file, profile);
  if (conn.open_rc() != SQLITE_OK) return Outcome{conn.open_rc(), "open failed", ""};
  Outcome k = conn("PRAGMA key = " + quoted(key));
  if (!k.ok()) return k;
  return conn("PRAGMA journal_mode = " + journal_mode);
}

inline std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool contains(const std::vector<unsigned char>& hay, const std::string& needle) {
  if (needle.empty() || hay.size() < needle.size()) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Every regular file in the directory whose bytes contain the text.
inline std::vector<std::string> files_containing(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && contains(read_file(e.path()), needle)) hits.push_back(e.path().filename().string());
  }
  return hits;
}

// Runs `child` in a forked process and kills it with SIGKILL once it has written "ready" to the pipe.
inline void kill_midway(const std::function<void(int ready_fd)>& child) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(3);  // the child should have been killed before it gets here
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1) << "child did not get ready";
  usleep(20000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited on its own: " << status;
}

inline int page_size_of(Profile p) { return p == Profile::kV4 ? 4096 : 1024; }
inline int reserve_of(Profile p) { return p == Profile::kV4 ? 80 : 48; }

}  // namespace cipher_test
