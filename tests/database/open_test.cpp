// Opening a user's database: file names, the key file and its life, connection settings, and first
// openings racing each other in threads and in processes.
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"
#include "platform/key_protection.h"

// Opens databases in temporary directories, mostly by pointing an AppHandle at one through
// config_dir_override, and judges the result by the returned error text and the files left on
// disk. Error texts are the Polish messages a caller gets and are mostly compared whole, so a
// change of wording shows up here. The refused read (as root) and the process race start this same
// test program again through posix_spawn, with a gtest filter choosing the child test and
// environment variables carrying its input. Those child tests skip themselves in an ordinary run,
// and report back by a result file or by their exit code.
extern char** environ;

namespace velmora {
namespace {

using testing::TempDir;
using testing::TempStore;

constexpr const char* kNoUser =
    "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";

// Replaces the whole content, and binary mode keeps line breaks as given, which matters because
// one trailing byte makes a different key. An empty view leaves a file of zero bytes.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The explicit ASCII ranges keep the check independent of the locale, unlike isalnum. Length is
// counted in bytes.
bool is_key_text(const std::string& key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Counts the entries directly inside the directory, subdirectories included, without descending. A
// missing directory throws.
std::size_t count_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(SanitizeUserId, KeepsLettersDigitsUnderscoreHyphenOfAnyScript) {
  struct Case {
    std::string in, out;
  };
  // Replacement works per character, not per run: in "../etc/passwd" the two dots and the slash
  // give three underscores and the later slash one more. The NUL case passes its length, or the
  // string would end after "a". The literal with \xFE is split before "b" because b is a hex digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {"jan.kowalski@example.com", "jan_kowalski_example_com"},
      {"", ""},
      {"user_name-1", "user_name-1"},
      {"zażółć.gęślą@jaźń.pl", "zażółć_gęślą_jaźń_pl"},
      {"日本語@例え.jp", "日本語_例え_jp"},
      {"Ⅻ½²٣", "Ⅻ½²٣"},                // letter number, other numbers, Arabic-Indic digit
      {"a  b", "a__b"},                 // runs are not merged
      {"../etc/passwd", "___etc_passwd"},
      {"a\\b:c*d", "a_b_c_d"},
      {"x😀y", "x_y"},                   // four bytes, one underscore
      {"e\xCC\x81", "e_"},              // a combining accent is no letter of its own
      {std::string("a\0b", 3), "a_b"},
      {"a\xFF\xFE" "b", "a__b"},        // each invalid byte gives one underscore
      {"a\xE2\x82", "a__"},             // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_user_id(c.in), c.out) << "input: " << c.in;
}

TEST(OpenDatabase, WithoutUserIdFailsAndTouchesNothing) {
  TempDir tmp;
  AppHandle app;
  app.config_dir_override = tmp.path() / "config";
  // No id at all is refused, while an empty id is accepted (see the empty case of the next test),
  // so the two must not be folded together.
  auto db = DatabaseManager::open(app, std::nullopt);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), kNoUser);
  // The refusal has to come before the data directory is created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config"));
}

TEST(OpenDatabase, CreatesFilesNamedAfterTheSanitisedId) {
  struct Case {
    std::string user_id, stem;
  };
  // The empty id gives "velmora_.db" and "encryption_.key". In the last case the slash and the
  // emoji become one underscore apiece, while ł and ß stay.
  const Case cases[] = {
      {"jan.kowalski@example.com", "jan_kowalski_example_com"},
      {"", ""},
      {"łucja/ß😀", "łucja_ß_"},
  };
  for (const auto& c : cases) {
    TempStore store(c.user_id);
    ASSERT_TRUE(store.ok()) << store.open_error();
    EXPECT_TRUE(std::filesystem::is_regular_file(store.dir() / ("velmora_" + c.stem + ".db"))) << c.user_id;
    EXPECT_TRUE(std::filesystem::is_regular_file(store.dir() / ("encryption_" + c.stem + ".key"))) << c.user_id;
    // The manager reports the id as it was given; only the file names use the sanitised form.
    EXPECT_EQ(store.db().user_id(), c.user_id);
    auto tables = testing::query_column(store.db(), "SELECT name FROM sqlite_master WHERE name = 'mails'");
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(tables->size(), 1u);
  }
}

TEST(OpenDatabase, IdsThatSanitiseAlikeShareOneDatabase) {
  TempStore store("jan.kowalski@example.com");
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  // The dot and the @ have swapped places, yet both ids become jan_kowalski_example_com. The first
  // store is still open, so this is a second connection to the same file.
  auto other = DatabaseManager::open(store.app(), "jan@kowalski.example.com");
  ASSERT_TRUE(other) << other.error();
  auto mail = other->get_mail_by_id("m1");
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_TRUE(mail->has_value());
  // The count relies on both connections being open, since SQLite normally removes -wal and -shm
  // when the last one closes. A second database or key file would raise it above 4.
  EXPECT_EQ(count_files(store.dir()), 4u) << "db, -wal, -shm and one key file";
}

TEST(OpenDatabase, ReopeningReadsTheSameKeyAndData) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  // These are the raw bytes on disk, sealed or not, so the later comparison also fails if
  // reopening merely rewrites the same key in another form.
  auto key_before = testing::read_bytes(store.key_path());
  store.close();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  EXPECT_EQ(testing::read_bytes(store.key_path()), key_before);
  auto mail = store.db().get_mail_by_id("m1");
  ASSERT_TRUE(mail && mail->has_value());
  EXPECT_EQ((*mail)->subject, "Subject of m1");
}

TEST(OpenDatabase, NewKeyFileIsPrivateAndHoldsTheKeyOnlyWhenUnsealed) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  struct stat st {};
  ASSERT_EQ(::stat(store.key_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file already exists here, so this call reads the key back in its unsealed form instead
  // of making one.
  auto key = DatabaseManager::get_or_create_encryption_key(store.dir(), store.user_id());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(is_key_text(*key));
  const auto bytes = testing::read_bytes(store.key_path());
  const std::string file(bytes.begin(), bytes.end());
  // Whether the key is sealed depends on the machine running the test, so both outcomes are
  // accepted, each with its own rule.
  if (platform::is_sealed(bytes)) {
    EXPECT_EQ(file.find(*key), std::string::npos) << "a sealed key file must not show the key";
  } else {
    EXPECT_EQ(file, *key) << "without sealing the file holds the plain key";
  }
  if (testing::encryption_active()) {
    const auto db_bytes = testing::read_bytes(store.db_path());
    EXPECT_EQ(std::string(db_bytes.begin(), db_bytes.end()).find(*key), std::string::npos);
  }
}

TEST(OpenDatabase, PlainKeyFileOfEarlierVersionsIsTakenWhole) {
  const std::string key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMnOpQrStUvWxYz01";
  // Two runs of 26 letters, ten digits between them and two at the end make 64, the length of a
  // generated key.
  ASSERT_EQ(key.size(), 64u);
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  // The store is closed before its files are removed, so no connection goes on using them. The
  // -wal and -shm files may already be gone by then; remove() just returns false for a missing
  // path.
  store.close();
  // Start over with a database made under a plain key file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store.db_path().string() + suffix);
  write_file(store.key_path(), key);
  ASSERT_TRUE(store.reopen()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  store.close();
  auto read = DatabaseManager::get_or_create_encryption_key(store.dir(), store.user_id());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, key);

  // A line break at the end is part of the key, which then no longer opens the database.
  write_file(store.key_path(), key + "\n");
  read = DatabaseManager::get_or_create_encryption_key(store.dir(), store.user_id());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, key + "\n");
  // Reading the 65-character key succeeds, so the mismatch appears only when the database is first
  // used with it, at the switch to WAL mode. Without encryption there is no such failure to
  // expect.
  if (testing::encryption_active()) {
    EXPECT_FALSE(store.reopen());
    EXPECT_EQ(store.open_error(), "Błąd ustawiania WAL mode: file is not a database");
  }
  // With the 64-character key back, the mail must still be there: the failed opening may not have
  // damaged the database.
  write_file(store.key_path(), key);
  ASSERT_TRUE(store.reopen()) << store.open_error();
  auto mail = store.db().get_mail_by_id("m1");
  ASSERT_TRUE(mail && mail->has_value());
}

TEST(OpenDatabase, MissingKeyBesideStoredDataFailsWithoutMakingANewKey) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  store.close();
  const auto key_bytes = testing::read_bytes(store.key_path());
  const auto moved = store.dir() / "saved.key";
  std::filesystem::rename(store.key_path(), moved);

  // A new key could not decrypt the stored data, and once written it would stand where the real
  // one belongs. The opening must therefore stop, and leave that path empty so that the saved file
  // can be put back.
  EXPECT_FALSE(store.reopen());
  EXPECT_EQ(store.open_error(), "Błąd odczytu klucza szyfrowania: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(store.key_path()));

  std::filesystem::rename(moved, store.key_path());
  ASSERT_TRUE(store.reopen()) << store.open_error();
  auto mail = store.db().get_mail_by_id("m1");
  ASSERT_TRUE(mail && mail->has_value()) << "the data survives";
  EXPECT_EQ(testing::read_bytes(store.key_path()), key_bytes);
}

TEST(OpenDatabase, EmptyDatabaseFileBesideMissingKeyGetsANewKey) {
  TempDir tmp;
  AppHandle app;
  app.config_dir_override = tmp.path();
  // A file of zero bytes holds nothing that an old key would be needed for, so here, unlike beside
  // stored data, a missing key may be generated.
  write_file(tmp.path() / "velmora_u.db", "");
  auto db = DatabaseManager::open(app, "u");
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "encryption_u.key"));
}

// The names in the directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make comparisons with a
  // fixed list stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OpenDatabase, KeyFileThatGivesNoKeyFailsAndCreatesNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(const std::filesystem::path&);
    const char* error;
  };
  // White space alone counts as an empty key file, although white space after a key is kept as
  // part of the key. Byte 0xFF cannot occur in UTF-8, so the second case fails at its first byte.
  const Case cases[] = {
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "Błąd odczytu klucza szyfrowania: Is a directory"},
      {"invalid UTF-8", [](const std::filesystem::path& p) { write_file(p, "\xff\xfe\xfd"); },
       "Błąd odczytu klucza szyfrowania: nieprawidłowy UTF-8 w pliku klucza"},
      // The engine would take an empty passphrase as "no encryption" and write the store in the clear.
      {"empty", [](const std::filesystem::path& p) { write_file(p, ""); },
       "Błąd odczytu klucza szyfrowania: pusty plik klucza"},
      {"white space only", [](const std::filesystem::path& p) { write_file(p, " \t\r\n\n"); },
       "Błąd odczytu klucza szyfrowania: pusty plik klucza"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    AppHandle app;
    app.config_dir_override = tmp.path();
    const auto key_path = tmp.path() / "encryption_u.key";
    c.make(key_path);
    // The directory case has no bytes to read and yields an empty vector before and after; for it,
    // the check of names below is the one that counts.
    auto contents = [&] {
      return std::filesystem::is_regular_file(key_path) ? testing::read_bytes(key_path) : std::vector<std::uint8_t>{};
    };
    const auto key_before = contents();
    auto db = DatabaseManager::open(app, "u");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), c.error);
    // No database, plain or not, and the key file as it was.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"encryption_u.key"});
    EXPECT_EQ(contents(), key_before);
    // Asking for the key directly must give the same text, which shows that open() passes the
    // error on without adding a prefix of its own.
    auto key = DatabaseManager::get_or_create_encryption_key(tmp.path(), "u");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.error);
  }
}

TEST(OpenDatabase, EmptyKeyFileBesideStoredDataFailsAndKeepsBoth) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  store.close();
  const auto key_bytes = testing::read_bytes(store.key_path());
  const auto db_bytes = testing::read_bytes(store.db_path());
  // An empty key file is a different case from a missing one: the path exists, and neither file
  // may be replaced or changed.
  write_file(store.key_path(), "");
  EXPECT_FALSE(store.reopen());
  EXPECT_EQ(store.open_error(), "Błąd odczytu klucza szyfrowania: pusty plik klucza");
  EXPECT_TRUE(testing::read_bytes(store.key_path()).empty());
  EXPECT_EQ(testing::read_bytes(store.db_path()), db_bytes);

  // The bytes go back exactly as they were read, sealed or plain. Building the string from
  // iterators keeps any NUL bytes inside.
  write_file(store.key_path(), std::string(key_bytes.begin(), key_bytes.end()));
  ASSERT_TRUE(store.reopen()) << store.open_error();
  auto mail = store.db().get_mail_by_id("m1");
  ASSERT_TRUE(mail && mail->has_value());
}

// The child side of the refused-read case when the tests run as root, whom no permission bits stop: it
// gives up root for "nobody" and opens; the result goes to the file the parent named.
TEST(RefusedKeyReadChild, OpensAsNobodyWhenStartedByTheRefusedRead) {
  const char* dir = std::getenv("VELMORA_KEY_CHILD_DIR");
  const char* out = std::getenv("VELMORA_KEY_CHILD_OUT");
  const char* uid = std::getenv("VELMORA_KEY_CHILD_UID");
  // This must come before anything that changes the process, or an ordinary run as root would lose
  // its rights for the tests that follow.
  if (!dir || !out || !uid) GTEST_SKIP() << "started only by the refused-read test";
  // Opened while still root: the file lies in the parent folder, whose mode 0711 lets "nobody"
  // pass through but not create files.
  std::FILE* result = std::fopen(out, "w");
  if (!result) std::_Exit(2);
  const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
  // The order matters: clearing the groups and changing the group need root, so the user id goes
  // last.
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) std::_Exit(3);
  AppHandle app;
  app.config_dir_override = dir;
  auto db = DatabaseManager::open(app, "u");
  std::fputs(db ? "opened" : db.error().c_str(), result);
  // Closing writes out the buffered text, which _Exit would not be sure to do. _Exit then ends the
  // process without returning to gtest, and the code is 0 even when opening failed, because that
  // error is the result the parent wants.
  std::fclose(result);
  std::_Exit(0);
}

// The error of opening user "u" in `dir` as someone the key file refuses.
std::string open_error_when_refused(const std::filesystem::path& dir) {
  // An ordinary user is stopped by the mode 0000 that the caller has set, even as the file's
  // owner, so no second process is needed.
  if (::geteuid() != 0) {
    AppHandle app;
    app.config_dir_override = dir;
    auto db = DatabaseManager::open(app, "u");
    return db ? "opened" : db.error();
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return "no user nobody";
  // The folder is nobody's (and reachable), the key file root's and private to root.
  if (::chmod(dir.parent_path().c_str(), 0711) != 0 || ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
    return "chmod or chown failed";
  // Placed beside the config folder, not in it, because the caller afterwards expects the key file
  // to be the only entry there.
  const auto out = dir.parent_path() / "child-result.txt";
  std::vector<std::string> env_store = {"VELMORA_KEY_CHILD_DIR=" + dir.string(), "VELMORA_KEY_CHILD_OUT=" + out.string(),
                                        "VELMORA_KEY_CHILD_UID=" + std::to_string(nobody->pw_uid)};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since adding to it could move the strings.
  // posix_spawn needs the list to end with a null pointer.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RefusedKeyReadChild.OpensAsNobodyWhenStartedByTheRefusedRead";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "spawn failed";
  int status = 0;
  // The number reported is the raw wait status, not the exit code: on Linux a child that left with
  // code 3 shows as 768.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + std::to_string(status);
  const auto bytes = testing::read_bytes(out);
  ::chown(dir.c_str(), 0, 0);
  return std::string(bytes.begin(), bytes.end());
}

TEST(OpenDatabase, KeyFileThatRefusesReadingFailsAndCreatesNothing) {
  TempDir tmp;
  const auto dir = tmp.path() / "config";
  std::filesystem::create_directory(dir);
  const auto key_path = dir / "encryption_u.key";
  write_file(key_path, "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMnOpQrStUvWxYz01");
  // As root the file stays readable for its owner, and the child running as "nobody" is the one
  // refused. For an ordinary user all bits are cleared.
  ASSERT_EQ(::chmod(key_path.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  EXPECT_EQ(open_error_when_refused(dir), "Błąd odczytu klucza szyfrowania: Permission denied");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"encryption_u.key"});
  ::chmod(key_path.c_str(), 0600);
  EXPECT_EQ(testing::read_bytes(key_path).size(), 64u);
}

TEST(OpenDatabase, EveryNewStoreStartsWithARandomSalt) {
  if (!testing::encryption_active()) GTEST_SKIP() << "the build has no page codec";
  std::set<std::string> salts;
  for (const char* user : {"a@example.com", "b@example.com", "c@example.com"}) {
    TempStore store(user);
    ASSERT_TRUE(store.ok()) << store.open_error();
    // Closing the last connection moves the write-ahead log into the main file, so the bytes read
    // next are the whole store.
    store.close();
    const auto bytes = testing::read_bytes(store.db_path());
    ASSERT_GE(bytes.size(), 4096u) << user;
    const std::string salt(bytes.begin(), bytes.begin() + 16);
    // A plain SQLite file begins with this text, 15 characters and a NUL. The explicit length of
    // 16 keeps the NUL in the comparison.
    EXPECT_NE(salt, std::string("SQLite format 3\0", 16)) << user << ": the store is in the clear";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("CREATE TABLE"), std::string::npos) << user;
    // The set drops duplicates, so two stores sharing a salt would leave fewer than three entries.
    salts.insert(salt);
  }
  EXPECT_EQ(salts.size(), 3u) << "each store has a salt of its own";
}

TEST(OpenDatabase, KeyWithoutUserIdUsesTheSharedKeyFile) {
  TempDir tmp;
  // open() refuses a missing id, but this function accepts it and uses a file name without any id
  // in it.
  auto first = DatabaseManager::get_or_create_encryption_key(tmp.path(), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_key_text(*first));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "encryption.key"));
  auto second = DatabaseManager::get_or_create_encryption_key(tmp.path(), std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
}

TEST(OpenDatabase, DirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  // A regular file stands where a parent directory would be needed, so creating the path fails for
  // root as well.
  write_file(tmp.path() / "file", "x");
  AppHandle app;
  app.config_dir_override = tmp.path() / "file" / "config";
  auto db = DatabaseManager::open(app, "u");
  ASSERT_FALSE(db);
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(db.error().rfind("Błąd tworzenia katalogu danych: ", 0), 0u) << db.error();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "file" / "config"));
}

TEST(OpenDatabase, ConnectionSettings) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  auto mode = testing::query_column(store.db(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(mode->at(0), "wal");
  auto fk = testing::query_column(store.db(), "PRAGMA foreign_keys");
  ASSERT_TRUE(fk) << fk.error();
  EXPECT_EQ(fk->at(0), "1");
  auto timeout = testing::query_column(store.db(), "PRAGMA busy_timeout");
  ASSERT_TRUE(timeout) << timeout.error();
  // In milliseconds: a connection waits up to five seconds for a lock before it gives up.
  EXPECT_EQ(timeout->at(0), "5000");
  auto cache = testing::query_column(store.db(), "PRAGMA cache_size");
  ASSERT_TRUE(cache) << cache.error();
  // A negative cache size is counted in KiB instead of pages, so this is 16 MiB whatever the page
  // size.
  EXPECT_EQ(cache->at(0), "-16384");
}

// Every racer opens the same new id, stores one mail and checks it reads back; empty when all went well.
std::string open_and_store(const AppHandle& app, const std::string& user_id, const std::string& mail_id) {
  // Problems are returned as text, not asserted, so that a thread can store them in its slot and a
  // child process can turn them into an exit code. The prefix names the step that failed.
  auto db = DatabaseManager::open(app, user_id);
  if (!db) return "open: " + db.error();
  if (auto r = db->save_mail(testing::sample_mail(mail_id)); !r) return "save: " + r.error();
  auto back = db->get_mail_by_id(mail_id);
  if (!back) return "read: " + back.error();
  if (!back->has_value()) return "read: mail missing";
  return "";
}

void expect_one_key_opening_everything(const AppHandle& app, const std::string& user_id,
                                       const std::vector<std::string>& mail_ids) {
  // Temporary key files count as well, so one left behind by a racer that lost makes the total 2
  // and fails the check.
  std::size_t keys = 0;
  for (const auto& e : std::filesystem::directory_iterator(*app.config_dir_override))
    if (e.path().extension() == ".key" || e.path().string().find(".key.tmp") != std::string::npos) ++keys;
  EXPECT_EQ(keys, 1u);
  // One fresh opening must find all the mails. A racer that had worked under another key or in
  // another file would have its mail missing here.
  auto db = DatabaseManager::open(app, user_id);
  ASSERT_TRUE(db) << db.error();
  for (const auto& id : mail_ids) {
    auto mail = db->get_mail_by_id(id);
    ASSERT_TRUE(mail) << mail.error();
    EXPECT_TRUE(mail->has_value()) << id;
  }
}

TEST(OpenDatabase, FirstOpeningsRacingInThreadsEndWithOneKey) {
  // Only the first opening of a directory can race to create the key, so each round takes a new
  // one.
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    AppHandle app;
    app.config_dir_override = tmp.path() / "config";
    constexpr int kThreads = 8;
    // Acts as a starting gate: the threads spin until all eight have arrived, so that thread
    // start-up does not spread the openings out.
    std::atomic<int> ready{0};
    // Sized before the threads start, with one slot per thread, so the writes need no lock. The
    // results are read only after the joins.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    std::vector<std::string> ids;
    for (int i = 0; i < kThreads; ++i) ids.push_back("t" + std::to_string(i));
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        results[i] = open_and_store(app, "race@example.com", ids[i]);
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], "") << "thread " << i << " round " << round;
    expect_one_key_opening_everything(app, "race@example.com", ids);
  }
}

// The child side of the process race: runs only when the parent test starts this program for it.
TEST(OpenDatabaseChild, OpensWhenStartedByTheProcessRace) {
  const char* dir = std::getenv("VELMORA_OPEN_CHILD_DIR");
  const char* start = std::getenv("VELMORA_OPEN_CHILD_START_NS");
  const char* mail_id = std::getenv("VELMORA_OPEN_CHILD_MAIL");
  if (!dir || !start || !mail_id) GTEST_SKIP() << "started only by the process race";
  // The start is passed as nanoseconds of the steady clock, which on Linux is shared by the
  // processes of one machine, so parent and children wait for the same instant.
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::strtoll(start, nullptr, 10)));
  while (std::chrono::steady_clock::now() < at) {
  }
  AppHandle app;
  app.config_dir_override = dir;
  const std::string problem = open_and_store(app, "race@example.com", mail_id);
  if (!problem.empty()) std::fprintf(stderr, "child %s: %s\n", mail_id, problem.c_str());
  // The exit code is what the parent checks; the text on stderr only helps to find the cause.
  std::_Exit(problem.empty() ? 0 : 1);
}

TEST(OpenDatabase, FirstOpeningsRacingInProcessesEndWithOneKey) {
  for (int round = 0; round < 3; ++round) {
    TempDir tmp;
    AppHandle app;
    app.config_dir_override = tmp.path() / "config";
    // The 400 ms give the children time to start and reach their wait loop. One that arrives later
    // opens at once, which weakens the race but not the checks.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    const std::string start_ns =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    std::vector<std::string> ids;
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
      ids.push_back("p" + std::to_string(i));
      std::vector<std::string> env_store = {"VELMORA_OPEN_CHILD_DIR=" + app.config_dir_override->string(),
                                            "VELMORA_OPEN_CHILD_START_NS=" + start_ns,
                                            "VELMORA_OPEN_CHILD_MAIL=" + ids.back()};
      for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
      std::vector<char*> envp;
      for (auto& s : env_store) envp.push_back(s.data());
      envp.push_back(nullptr);
      std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=OpenDatabaseChild.*";
      char* argv[] = {exe.data(), filter.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
      children.push_back(pid);
    }
    ids.push_back("parent");
    while (std::chrono::steady_clock::now() < start) {
    }
    // The parent takes part too, making four processes and four mails: p0, p1, p2 and parent.
    EXPECT_EQ(open_and_store(app, "race@example.com", "parent"), "");
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // WEXITSTATUS has a meaning only for a child that exited normally, so a crash has to be
      // ruled out first.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "child of round " << round;
    }
    // Runs only after all children have been waited for; before that, a racer's temporary key file
    // could still be present and its mail not yet stored.
    expect_one_key_opening_everything(app, "race@example.com", ids);
  }
}

}  // namespace
}  // namespace velmora
