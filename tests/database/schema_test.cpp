// The schema of a new database, the migrations of older shapes, stores of every earlier schema mark, the
// rewrite of the stored flags, and the integrity rules (cascades, foreign keys, uniqueness).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/search/mail_index.h"
#include "database/sql.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::TempStore;

// Every schema object as "-- type name on tbl_name" and its SQL, sorted by type and name.
std::string dump_schema(DatabaseManager& db) {
  auto conn = db.get_connection();
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn.get(),
                               "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master "
                               "ORDER BY type, name",
                               -1, &raw, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::string out;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i))); };
    out += "-- " + col(0) + " " + col(1) + " on " + col(2) + "\n" + col(3) + ";\n\n";
  }
  return out;
}

// Column names per ordinary table, and the index names, of the schema.
struct Shape {
  std::map<std::string, std::vector<std::string>> columns;
  std::set<std::string> indexes;
};

Shape shape_of(DatabaseManager& db) {
  Shape s;
  auto tables = testing::query_column(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'mails_fts%' ORDER BY name");
  EXPECT_TRUE(tables) << tables.error();
  for (const auto& t : *tables) {
    auto cols = testing::query_column(db, "SELECT name FROM pragma_table_info('" + t + "')");
    EXPECT_TRUE(cols) << cols.error();
    s.columns[t] = *cols;
  }
  auto idx = testing::query_column(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_TRUE(idx) << idx.error();
  s.indexes.insert(idx->begin(), idx->end());
  return s;
}

std::string value_of(DatabaseManager& db, const std::string& sql) {
  auto rows = testing::query_column(db, sql);
  EXPECT_TRUE(rows) << rows.error() << " in " << sql;
  if (!rows || rows->empty()) return "<no row>";
  return rows->front();
}

// Every row of the statement, its columns joined by "|", one row to a line.
std::string rows_text(DatabaseManager& db, const std::string& sql) {
  auto conn = db.get_connection();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return "<" + std::string(sqlite3_errmsg(conn.get())) + ">\n";
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::string out;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      const auto* text = sqlite3_column_text(stmt.get(), i);
      out += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
    }
    out += '\n';
  }
  return out;
}

// A store in the form of the files under schema/marks: every schema object but the full-text index's
// own tables, in the order the engine holds them, then the index's settings and the mark.
std::string fixture_text(DatabaseManager& db) {
  std::string out = value_of(db, "SELECT group_concat(sql || ';', char(10) || char(10)) FROM (SELECT sql FROM "
                                 "sqlite_master WHERE sql IS NOT NULL AND name NOT IN (SELECT name FROM "
                                 "pragma_table_list WHERE type = 'shadow') ORDER BY rowid)") +
                    "\n\n";
  out += rows_text(db, "SELECT CASE k WHEN 'pgsz' THEN 'INSERT INTO mails_fts(mails_fts, rank) VALUES (''pgsz'', ' "
                       "|| v || ');' ELSE 'INSERT INTO mails_fts_config(k, v) VALUES (' || quote(k) || ', ' || v "
                       "|| ');' END || char(10) FROM mails_fts_config WHERE k != 'version' ORDER BY k");
  return out + "PRAGMA user_version = " + value_of(db, "PRAGMA user_version") + ";\n";
}

// The fixture of this schema's mark holds what a new database holds, so that the stores of this mark are
// brought up to date by the next one (StoresOfEveryEarlierMarkEndAsANewStore).
TEST(Schema, NewDatabaseMatchesTheExpectedSchema) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  const std::string file = value_of(store.db(), "PRAGMA user_version") + ".sql";
  const std::string actual = fixture_text(store.db());
  const auto path = std::filesystem::path(VELMORA_FIXTURES) / "schema/marks" / file;
  ASSERT_TRUE(std::filesystem::exists(path)) << "no fixture of this schema's mark: save as " << path
                                             << ", after a comment saying what changed, the text\n"
                                             << actual;
  std::string expected = testing::read_fixture("schema/marks/" + file);
  while (expected.starts_with("--")) expected.erase(0, expected.find('\n') + 1);
  EXPECT_EQ(actual, expected);
  // The mail columns added by migration come last, also in a new table.
  auto cols = shape_of(store.db()).columns["mails"];
  ASSERT_GE(cols.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()),
            (std::vector<std::string>{"sender_type", "ai_sensitive", "date_utc", "thread_key"}));
}

TEST(Schema, OpeningAgainChangesNothing) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  const std::string before = dump_schema(store.db());
  for (int i = 0; i < 2; ++i) {
    store.close();
    ASSERT_TRUE(store.reopen()) << store.open_error();
  }
  EXPECT_EQ(dump_schema(store.db()), before);
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// The steps run for a store not marked with this schema (older versions leave the mark 0, another
// schema leaves its own) and mark it; a marked store skips them, so an index dropped from it stays gone.
TEST(Schema, OnlyAStoreMarkedWithThisSchemaSkipsTheSteps) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  const std::string mark = value_of(store.db(), "PRAGMA user_version");
  const char* kIndex = "SELECT count(*) FROM sqlite_master WHERE name = 'idx_mails_date'";
  EXPECT_NE(mark, "0");

  ASSERT_TRUE(testing::exec_sql(store.db(), "DROP INDEX idx_mails_date"));
  ASSERT_TRUE(store.reopen()) << store.open_error();
  EXPECT_EQ(value_of(store.db(), kIndex), "0");

  for (const long long other : {0LL, std::stoll(mark) - 1}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(testing::exec_sql(store.db(), "PRAGMA user_version = " + std::to_string(other)));
    ASSERT_TRUE(testing::exec_sql(store.db(), "DROP INDEX IF EXISTS idx_mails_date"));
    ASSERT_TRUE(store.reopen()) << store.open_error();
    EXPECT_EQ(value_of(store.db(), kIndex), "1");
    EXPECT_EQ(value_of(store.db(), "PRAGMA user_version"), mark);
  }
}

TEST(Schema, OpeningWithNothingToMendNeedsNoWriteLock) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  ASSERT_TRUE(store.db().save_mail(testing::sample_mail("m1")));
  // Another connection writes for longer than the busy wait would allow.
  ASSERT_TRUE(testing::exec_sql(store.db(), "BEGIN IMMEDIATE"));
  const auto start = std::chrono::steady_clock::now();
  auto second = store.open_again();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(second) << second.error();
  EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "the opening waited for the writer";
  ASSERT_TRUE(testing::exec_sql(store.db(), "ROLLBACK"));
}

TEST(Schema, OldestShapeIsMigrated) {
  TempStore store("old@x.pl", TempStore::Deferred{});
  auto built = testing::create_database_from_sql(store.dir(), store.user_id(),
                                                 testing::read_fixture("schema/oldest.sql"));
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  DatabaseManager& db = store.db();

  // Same tables, columns and indexes as a new database; added columns land at the end.
  TempStore fresh;
  ASSERT_TRUE(fresh.ok()) << fresh.open_error();
  const Shape migrated = shape_of(db), expected = shape_of(fresh.db());
  EXPECT_EQ(migrated.indexes, expected.indexes);
  ASSERT_EQ(migrated.columns.size(), expected.columns.size());
  for (const auto& [table, cols] : expected.columns) {
    auto got = migrated.columns.at(table);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(cols.begin(), cols.end()))
        << table;
  }
  EXPECT_EQ(value_of(db, "PRAGMA user_version"), value_of(fresh.db(), "PRAGMA user_version"));
  EXPECT_EQ(migrated.columns.at("contacts").back(), "default_agent_id");
  EXPECT_EQ(migrated.columns.at("agents").back(), "role");
  EXPECT_EQ(migrated.columns.at("accounts").back(), "auth_method");

  // Existing rows read the new columns' defaults.
  EXPECT_EQ(value_of(db, "SELECT role FROM agents WHERE id = 'a1'"), "Asystent");
  EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM agent_prompts"), "1") << "dropping prompt keeps the prompts";
  EXPECT_EQ(value_of(db, "SELECT auth_method FROM accounts WHERE id = 'acc1'"), "password");
  EXPECT_EQ(value_of(db, "SELECT COALESCE(default_agent_id, 'NULL') FROM contacts"), "NULL");
  EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM mails WHERE sender_type IS NULL AND ai_sensitive = 0"), "14");
  auto mail = db.get_mail_by_id("u-int1");
  ASSERT_TRUE(mail && mail->has_value());
  EXPECT_FALSE((*mail)->sender_type.has_value()) << "NULL reads back absent";
  EXPECT_FALSE((*mail)->ai_sensitive);

  // The sortable time: from the date where it parses, from the first-stored time where it does not.
  EXPECT_EQ(value_of(db, "SELECT date_utc FROM mails WHERE id = 'u-int1'"), "2024-03-04 09:00:00");
  EXPECT_EQ(value_of(db, "SELECT date_utc FROM mails WHERE id = 'u-int0'"), "2024-03-05 08:00:00");
  EXPECT_EQ(value_of(db, "SELECT date_utc FROM mails WHERE id = 'u-yes'"), "2020-01-01 00:00:00");
  EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM mails WHERE date_utc IS NULL"), "0");

  // `unread` holds the tolerant reading of what was stored, as an integer.
  const std::map<std::string, std::string> unread = {
      {"u-int1", "1"}, {"u-int0", "0"},  {"u-yes", "1"},   {"u-TRUE", "1"},  {"u-t", "1"},
      {"u-no", "0"},   {"u-false", "0"}, {"u-empty", "0"}, {"u-2", "1"},     {"u-half", "1"},
      {"u-minus", "1"}, {"u-nbsp", "1"}, {"u-on", "0"},    {"u-blob", "0"}};
  for (const auto& [id, want] : unread) {
    EXPECT_EQ(value_of(db, "SELECT typeof(unread) || ':' || unread FROM mails WHERE id = '" + id + "'"),
              "integer:" + want)
        << id;
  }

  // The index built by the old version keeps working with the migrated rows.
  EXPECT_EQ(testing::store_consistency_problems(db), "");
  auto found = db.search_mails("gamma", 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "u-yes");
  ASSERT_TRUE(db.save_mail(testing::sample_mail("u-yes")));
  EXPECT_EQ(testing::store_consistency_problems(db), "");
}

TEST(Schema, MailsWithoutSortableTimeAreFilledAndOrdered) {
  TempStore store("b@x.pl", TempStore::Deferred{});
  auto built = testing::create_database_from_sql(store.dir(), store.user_id(),
                                                 testing::read_fixture("schema/before_date_utc.sql"));
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  const std::map<std::string, std::string> expected = {
      {"d-2822-early", "2024-01-03 01:30:00"},
      {"d-3339-mid", "2024-01-03 01:00:00"},
      {"d-2822-late", "2024-01-05 12:00:00"},
      {"d-none", "2023-12-31 10:00:00"},
  };
  for (const auto& [id, utc] : expected)
    EXPECT_EQ(value_of(store.db(), "SELECT date_utc FROM mails WHERE id = '" + id + "'"), utc) << id;
  auto list = store.db().get_mails("inbox", "b@x.pl", 10);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d-2822-late", "d-2822-early", "d-3339-mid", "d-none"}));
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// Mails stored before the thread key existed (or by a writer that does not set it) get it at the next
// opening: the subject without its reply prefixes, lower-cased, blanks collapsed. Older shapes gain the
// column and its indexes.
TEST(Schema, MailsWithoutThreadKeyAreGivenOne) {
  TempStore store("k@x.pl", TempStore::Deferred{});
  auto built = testing::create_database_from_sql(store.dir(), store.user_id(),
                                                 testing::read_fixture("schema/before_date_utc.sql"));
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  EXPECT_EQ(value_of(store.db(), "SELECT group_concat(thread_key, '|') FROM mails"), "s|s|s|s");
  EXPECT_EQ(value_of(store.db(), "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_mails_thread', "
                                 "'idx_mails_thread_window')"),
            "2");

  const std::pair<const char*, const char*> subjects[] = {
      {"Re: Plan", "plan"},
      {"FWD: odp:  Budżet\t 2024 ", "budżet 2024"},
      {"Re:", ""},
      {"ŻÓŁW", "żółw"},
  };
  for (const auto& [subject, key] : subjects) {
    MailRecord m = testing::sample_mail(std::string("k-") + key);
    m.subject = subject;
    ASSERT_TRUE(store.db().save_mail(m));
    EXPECT_EQ(value_of(store.db(), "SELECT thread_key FROM mails WHERE id = '" + m.id + "'"), key) << subject;
  }
  ASSERT_TRUE(testing::exec_sql(store.db(), "UPDATE mails SET thread_key = NULL"));
  ASSERT_TRUE(store.reopen()) << store.open_error();
  for (const auto& [subject, key] : subjects)
    EXPECT_EQ(value_of(store.db(), std::string("SELECT thread_key FROM mails WHERE id = 'k-") + key + "'"), key)
        << subject;
  EXPECT_EQ(value_of(store.db(), "SELECT count(*) FROM mails WHERE thread_key IS NULL"), "0");
  EXPECT_EQ(testing::store_consistency_problems(store.db()), "");
}

// What a store holds besides its mails' own texts: the mark, every schema object as the engine stores
// it (compared as it is, no text normalised), the counters and statistics its triggers keep, the columns
// the opening fills, and the full-text index's settings and per-row counts.
std::string kept_state(DatabaseManager& db) {
  std::string out = "-- mark " + value_of(db, "PRAGMA user_version") + "\n" + dump_schema(db);
  for (const char* sql : {
           "SELECT * FROM mail_counts ORDER BY mailbox_type, account_email, unread, scope",
           "SELECT * FROM mail_stats_senders ORDER BY from_email",
           "SELECT * FROM mail_stats_days ORDER BY day",
           "SELECT id, typeof(unread), unread, typeof(ai_sensitive), ai_sensitive, sender_type, date_utc, thread_key "
           "FROM mails ORDER BY id",
           "SELECT k, v FROM mails_fts_config ORDER BY k",
           "SELECT block, hex(sizes) FROM mails_fts_lengths ORDER BY block",
           "SELECT id, hex(sz) FROM mails_fts_docsize ORDER BY id",
       })
    out += std::string("-- ") + sql + "\n" + rows_text(db, sql);
  return out;
}

// The mails both stores are given: several mailboxes, accounts and folder scopes (a trailing UID, or
// none), read and unread, withheld from the AI or not, RFC 2822 and RFC 3339 dates, reply prefixes.
std::vector<MailRecord> given_mails() {
  struct Given {
    const char* id;
    const char* subject;
    const char* from;
    const char* date;
    bool unread;
    const char* mailbox;
    const char* account;
    const char* sender_type;
    bool ai_sensitive;
  };
  const Given given[] = {
      {"jan@x.pl-inbox-101", "Plan", "Anna <anna@x.pl>", "Tue, 2 Jan 2024 23:30:00 -0200", true, "inbox", "jan@x.pl",
       "human", false},
      {"jan@x.pl-inbox-102", "Re: Plan", "anna@x.pl", "2024-01-03T02:00:00+01:00", false, "inbox", "jan@x.pl", "",
       false},
      {"jan@x.pl-inbox-103", "Faktura", "sklep@x.pl", "5 Jan 2024 12:00 GMT", true, "inbox", "jan@x.pl", "automated",
       true},
      {"jan@x.pl-inbox-104", "Zebranie", "anna@x.pl", "2024-01-05T08:00:00Z", true, "inbox", "jan@x.pl", "", false},
      {"jan@x.pl-sent-7", "FWD: Plan", "jan@x.pl", "Sat, 6 Jan 2024 09:15:00 +0100", false, "sent", "jan@x.pl", "",
       false},
      {"szkic", "Notatka", "jan@x.pl", "2024-01-07T10:00:00Z", false, "drafts", "jan@x.pl", "", false},
      {"ewa@y.pl-inbox-5", "Plan", "anna@x.pl", "2024-01-03T02:00:00+01:00", true, "inbox", "ewa@y.pl", "", false},
  };
  std::vector<MailRecord> out;
  for (const Given& g : given) {
    MailRecord m;
    m.id = g.id;
    m.subject = g.subject;
    m.from_email = g.from;
    m.to_email = g.account;
    m.date = g.date;
    m.content = std::string("Treść: ") + g.subject;
    m.preview = g.subject;
    m.unread = g.unread;
    m.mailbox_type = g.mailbox;
    m.account_email = g.account;
    m.original_mailbox = "";
    m.sender_type = g.sender_type;
    m.ai_sensitive = g.ai_sensitive;
    out.push_back(std::move(m));
  }
  return out;
}

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A store made from the fixture, with the mails written as that version wrote them: the rows through
// their triggers, each row's index entry after it. The columns an older version did not have stay for
// the opening to fill.
Result<void> build_store(const TempStore& store, const std::string& fixture, const std::vector<MailRecord>& mails) {
  std::string text = fixture;
  for (const MailRecord& m : mails)
    text += "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, "
           "account_email, original_mailbox, sender_type, ai_sensitive) VALUES (" +
           sql_text(m.id) + ", " + sql_text(m.subject) + ", " + sql_text(m.from_email) + ", " + sql_text(m.to_email) +
           ", " + sql_text(m.date) + ", " + sql_text(m.content) + ", " + sql_text(m.preview) + ", " +
           (m.unread ? "1" : "0") + ", " + sql_text(m.mailbox_type) + ", " + sql_text(m.account_email) + ", " +
           sql_text(m.original_mailbox.value_or("")) + ", " + sql_text(m.sender_type.value_or("")) + ", " +
           (m.ai_sensitive ? "1" : "0") + ");\n";
  if (auto r = testing::create_database_from_sql(store.dir(), store.user_id(), text); !r) return r;
  auto conn = open_plain_connection(store.db_path(), store.key_path());
  if (!conn) return fail(conn.error());
  auto form = mail_index::form(conn->get());
  if (!form) return fail(form.error());
  if (*form == mail_index::Form::kRawColumns)
    return sql::exec(conn->get(), "INSERT INTO mails_fts(mails_fts) VALUES('rebuild')");
  for (const MailRecord& m : mails)
    if (auto r = mail_index::add(conn->get(), *form, m.id); !r) return r;
  return {};
}

// The same changes on any store, each through the store's own operation; the first failure.
std::string change_mails(DatabaseManager& db, const std::vector<MailRecord>& mails) {
  MailRecord read = mails[0];
  read.unread = !read.unread;  // the re-save of a mail whose read state changed
  MailRecord arrived = testing::sample_mail("jan@x.pl-inbox-105");
  arrived.account_email = "jan@x.pl";
  const std::pair<const char*, Result<void>> steps[] = {
      {"save again", db.save_mail(read)},
      {"save new", db.save_mail(arrived)},
      {"read", db.mark_mail_as_read(mails[3].id)},
      {"unread", db.mark_mail_as_unread(mails[1].id)},
      {"withhold", db.set_mail_ai_sensitive(mails[1].id, true)},
      {"move", db.update_mailbox_type(mails[4].id, "trash")},
      {"delete", db.delete_mail(mails[5].id)},
  };
  for (const auto& [what, r] : steps)
    if (!r) return std::string(what) + ": " + r.error();
  auto rekeyed = db.rekey_mail(mails[6].id, "ewa@y.pl-archive-9", "archive");
  return rekeyed ? "" : "rekey: " + rekeyed.error();
}

// The fixtures of the schema marks, by file name.
std::map<std::string, std::string> mark_fixtures() {
  std::map<std::string, std::string> out;
  const auto dir = std::filesystem::path(VELMORA_FIXTURES) / "schema/marks";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    out[name] = testing::read_fixture("schema/marks/" + name);
  }
  return out;
}

// A store that any earlier version made and filled ends, at its first opening here, as a new store given
// the same mails: the same schema objects (triggers and indexes whose definition changed are made anew,
// those no longer defined dropped), the same kept tables, and the same after the same changes.
TEST(Schema, StoresOfEveryEarlierMarkEndAsANewStore) {
  const std::vector<MailRecord> mails = given_mails();
  TempStore fresh;
  ASSERT_TRUE(fresh.ok()) << fresh.open_error();
  for (const MailRecord& m : mails) ASSERT_TRUE(fresh.db().save_mail(m)) << m.id;
  const std::string opened = kept_state(fresh.db());
  ASSERT_EQ(change_mails(fresh.db(), mails), "");
  const std::string changed = kept_state(fresh.db());

  const auto fixtures = mark_fixtures();
  ASSERT_GE(fixtures.size(), 2u);
  for (const auto& [name, fixture] : fixtures) {
    SCOPED_TRACE(name);
    TempStore old("old@x.pl", TempStore::Deferred{});
    auto built = build_store(old, fixture, mails);
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(old.reopen()) << old.open_error();
    EXPECT_EQ(kept_state(old.db()), opened);
    EXPECT_EQ(change_mails(old.db(), mails), "");
    EXPECT_EQ(kept_state(old.db()), changed);
    EXPECT_EQ(testing::store_consistency_problems(old.db()), "");
  }
}

// A mending step that fails leaves the store readable and its mark where it was; the next opening does
// it all again and moves the mark.
TEST(Schema, AFailedMendingStepIsTriedAgainAtTheNextOpening) {
  struct Case {
    const char* name;
    const char* obstacle;  // SQL, after the fixture and the mails
    const char* mend;      // SQL on the opened store, before the next opening; may be empty
  };
  const Case cases[] = {
      // The fill of the thread keys fails; the trigger goes with the definitions brought up to date.
      {"fill",
       "CREATE TRIGGER obstacle BEFORE UPDATE OF thread_key ON mails BEGIN SELECT RAISE(ABORT, 'obstacle'); END;", ""},
      // The recount fails on a counters' table of another layout, which the steps leave as it is.
      {"recount",
       "CREATE TABLE mail_counts (mailbox_type TEXT NOT NULL, account_email TEXT NOT NULL, unread BOOLEAN NOT NULL, "
       "scope TEXT NOT NULL, total INTEGER NOT NULL, other NOT NULL);",
       "DROP TABLE mail_counts"},
  };
  const std::string fixture = testing::read_fixture("schema/marks/0-last.sql");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store("old@x.pl", TempStore::Deferred{});
    auto built = build_store(store, fixture + c.obstacle, given_mails());
    ASSERT_TRUE(built) << built.error();
    ::testing::internal::CaptureStderr();
    const bool opened = store.reopen();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << store.open_error();
    EXPECT_EQ(value_of(store.db(), "PRAGMA user_version"), "0");
    EXPECT_NE(log.find(": błąd (ponowna próba przy następnym otwarciu): "), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    auto mails = store.db().get_mails("inbox", "jan@x.pl", 10);
    ASSERT_TRUE(mails) << mails.error();
    EXPECT_FALSE(mails->empty());
    if (*c.mend) {
      ASSERT_TRUE(testing::exec_sql(store.db(), c.mend));
    }
    ASSERT_TRUE(store.reopen()) << store.open_error();
    EXPECT_NE(value_of(store.db(), "PRAGMA user_version"), "0");
    EXPECT_EQ(value_of(store.db(), "SELECT count(*) FROM mails WHERE thread_key IS NULL"), "0");
    EXPECT_EQ(value_of(store.db(), "SELECT sum(total) FROM mail_counts"), std::to_string(given_mails().size()));
  }
}

TEST(Schema, UnreadRewriteAtOpeningFollowsTheTolerantReading) {
  struct Case {
    const char* stored;  // SQL expression
    const char* after;
  };
  const Case cases[] = {
      {"1", "integer:1"},        {"0", "integer:0"},         {"'yes'", "integer:1"},
      {"'TRUE'", "integer:1"},   {"' t '", "integer:1"},     {"'Y'", "integer:1"},
      {"'no'", "integer:0"},     {"'false'", "integer:0"},   {"''", "integer:0"},
      {"2", "integer:1"},        {"0.5", "integer:1"},       {"'2'", "integer:1"},
      {"'0.0'", "integer:0"},    {"-3", "integer:1"},        {"X'31'", "integer:0"},
      {"'on'", "integer:0"},     {"char(12288) || 'true'", "integer:1"},
  };
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  int n = 0;
  for (const auto& c : cases) {
    auto mail = testing::sample_mail("m" + std::to_string(n++));
    ASSERT_TRUE(store.db().save_mail(mail));
    ASSERT_TRUE(testing::exec_sql(store.db(), std::string("UPDATE mails SET unread = ") + c.stored +
                                                  " WHERE id = '" + mail.id + "'"));
  }
  store.close();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(store.db(), "SELECT typeof(unread) || ':' || unread FROM mails WHERE id = 'm" +
                                       std::to_string(n++) + "'"),
              c.after)
        << c.stored;
  }
}

// The assistant's conversation tables come with the schema; one of an earlier layout is brought up to
// date where it can be, and never keeps the store shut.
TEST(Schema, ConversationTablesOfAnEarlierLayout) {
  struct Case {
    const char* name;
    const char* sql;
    bool indexed;
  };
  const Case cases[] = {
      {"without debug_info",
       "CREATE TABLE ai_messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL, "
       "content TEXT NOT NULL, tokens INTEGER, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);",
       true},
      {"without the time column",
       "CREATE TABLE ai_messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL, "
       "content TEXT NOT NULL);",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store("c@x.pl", TempStore::Deferred{});
    auto built = testing::create_database_from_sql(store.dir(), store.user_id(), c.sql);
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(store.reopen()) << store.open_error();
    const auto shape = shape_of(store.db());
    ASSERT_TRUE(shape.columns.contains("ai_conversations"));
    EXPECT_EQ(shape.columns.at("ai_messages").back(), "debug_info");
    EXPECT_EQ(shape.indexes.contains("idx_ai_messages_conversation"), c.indexed);
  }
}

// An older store whose `ai_sensitive` took any value (the column was nullable then): every reader
// after the opening finds the stored 0 or 1 that the tolerant reading gives.
TEST(Schema, SensitiveFlagRewriteAtOpeningFollowsTheTolerantReading) {
  struct Case {
    const char* stored;  // SQL expression
    const char* after;
  };
  const Case cases[] = {
      {"'true'", "integer:1"}, {"2", "integer:1"},     {"NULL", "integer:0"},   {"'1'", "integer:1"},
      {"1", "integer:1"},      {"0", "integer:0"},     {"' Yes '", "integer:1"}, {"'no'", "integer:0"},
      {"'false'", "integer:0"}, {"0.5", "integer:1"},  {"-3", "integer:1"},    {"''", "integer:0"},
      {"'on'", "integer:0"},   {"X'31'", "integer:0"},
  };
  std::string sql =
      "CREATE TABLE mails (id TEXT PRIMARY KEY, subject TEXT NOT NULL, from_email TEXT NOT NULL, "
      "to_email TEXT NOT NULL, date TEXT NOT NULL, content TEXT NOT NULL, preview TEXT NOT NULL, "
      "unread BOOLEAN NOT NULL DEFAULT 1, mailbox_type TEXT NOT NULL, account_email TEXT NOT NULL, "
      "original_mailbox TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, sender_type TEXT DEFAULT NULL, ai_sensitive INTEGER);\n";
  for (std::size_t n = 0; n < std::size(cases); ++n)
    sql += "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, "
           "account_email, ai_sensitive) VALUES ('m" + std::to_string(n) +
           "', 's', 'a@x.pl', 'b@x.pl', '2024-03-05T10:00:00Z', 'c', 'p', 'inbox', 'b@x.pl', " +
           cases[n].stored + ");\n";
  TempStore store("b@x.pl", TempStore::Deferred{});
  auto built = testing::create_database_from_sql(store.dir(), store.user_id(), sql);
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(store.reopen()) << store.open_error();
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const std::string id = "m" + std::to_string(n);
    EXPECT_EQ(value_of(store.db(), "SELECT typeof(ai_sensitive) || ':' || ai_sensitive FROM mails WHERE id = '" +
                                       id + "'"),
              cases[n].after)
        << cases[n].stored;
    auto mail = store.db().get_mail_by_id(id);
    ASSERT_TRUE(mail && mail->has_value()) << id;
    EXPECT_EQ((*mail)->ai_sensitive, std::string(cases[n].after) == "integer:1") << cases[n].stored;
  }
  // The rewrite leaves `unread` as it was.
  EXPECT_EQ(value_of(store.db(), "SELECT COUNT(*) FROM mails WHERE unread = 1"), std::to_string(std::size(cases)));
}

TEST(Schema, ForeignKeysCascadeAndRefuseOrphans) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  DatabaseManager& db = store.db();
  ASSERT_TRUE(db.save_mail(testing::sample_mail("m1")));
  const char* setup =
      "INSERT INTO attachments (id, mail_id, filename, content_type, size, file_path) "
      "VALUES ('at1', 'm1', 'a.pdf', 'application/pdf', 3, '/tmp/a.pdf'), "
      "       ('at2', 'm1', 'b.pdf', 'application/pdf', 3, '/tmp/b.pdf');"
      "INSERT INTO accounts (id, email, password, server, port) VALUES ('acc', 'a@x.pl', 'pw', 'imap.x.pl', 993);"
      "INSERT INTO mailboxes (id, name, mailbox_type, account_id) VALUES ('acc-inbox', 'INBOX', 'inbox', 'acc');"
      "INSERT INTO agents (id, name) VALUES ('ag', 'Agent');"
      "INSERT INTO agent_prompts (id, agent_id, title, content) VALUES ('pr', 'ag', 't', 'c');";
  ASSERT_TRUE(testing::exec_sql(db, setup));

  struct Cascade {
    const char* remove_parent;
    const char* children;
  };
  const Cascade cascades[] = {
      {"DELETE FROM agents WHERE id = 'ag'", "SELECT COUNT(*) FROM agent_prompts"},
      {"DELETE FROM accounts WHERE id = 'acc'", "SELECT COUNT(*) FROM mailboxes"},
  };
  for (const auto& c : cascades) {
    ASSERT_TRUE(testing::exec_sql(db, c.remove_parent));
    EXPECT_EQ(value_of(db, c.children), "0") << c.remove_parent;
  }
  ASSERT_TRUE(db.delete_mail("m1"));
  EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM attachments"), "0");

  const char* orphans[] = {
      "INSERT INTO mailboxes (id, name, mailbox_type, account_id) VALUES ('x', 'X', 'inbox', 'nobody')",
      "INSERT INTO agent_prompts (id, agent_id, title, content) VALUES ('x', 'nobody', 't', 'c')",
      "INSERT INTO attachments (id, mail_id, filename, content_type, size, file_path) "
      "VALUES ('x', 'nobody', 'f', 't', 1, '/p')",
  };
  for (const char* sql : orphans) {
    auto r = testing::exec_sql(db, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed") << sql;
  }

  const char* duplicates[][2] = {
      {"INSERT INTO contacts (id, name, email) VALUES ('c1', 'A', 'same@x.pl')",
       "INSERT INTO contacts (id, name, email) VALUES ('c2', 'B', 'same@x.pl')"},
      {"INSERT INTO accounts (id, email, password, server, port) VALUES ('a1', 'same@x.pl', 'p', 's', 1)",
       "INSERT INTO accounts (id, email, password, server, port) VALUES ('a2', 'same@x.pl', 'p', 's', 1)"},
      {"INSERT INTO config (id, key, value) VALUES ('k1', 'same', 'v')",
       "INSERT INTO config (id, key, value) VALUES ('k2', 'same', 'v')"},
  };
  for (const auto& d : duplicates) {
    ASSERT_TRUE(testing::exec_sql(db, d[0])) << d[0];
    auto r = testing::exec_sql(db, d[1]);
    ASSERT_FALSE(r) << d[1];
    EXPECT_EQ(r.error().rfind("UNIQUE constraint failed", 0), 0u) << r.error();
  }
}

TEST(Schema, ColumnDefaults) {
  TempStore store;
  ASSERT_TRUE(store.ok()) << store.open_error();
  DatabaseManager& db = store.db();
  ASSERT_TRUE(testing::exec_sql(
      db,
      "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, account_email) "
      "VALUES ('d', 's', 'f', 't', 'x', 'c', 'p', 'inbox', 'a');"
      "INSERT INTO agents (id, name) VALUES ('ag', 'A');"
      "INSERT INTO accounts (id, email, password, server, port) VALUES ('ac', 'e', 'p', 's', 993);"));
  EXPECT_EQ(value_of(db, "SELECT unread || '|' || ai_sensitive || '|' || COALESCE(sender_type, 'NULL') FROM mails"),
            "1|0|NULL");
  EXPECT_EQ(value_of(db, "SELECT role || '|' || enabled FROM agents"), "Asystent|1");
  EXPECT_EQ(value_of(db, "SELECT auth_method || '|' || ssl || '|' || smtp_ssl || '|' || enabled FROM accounts"),
            "password|1|1|1");
  const std::string created = value_of(db, "SELECT created_at FROM mails");
  EXPECT_EQ(created.size(), 19u) << created;
  EXPECT_EQ(created[10], ' ') << created;
}

}  // namespace
}  // namespace velmora
