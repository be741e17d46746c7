// The schema of a user database and the migrations that bring older databases up to date. Every
// statement is safe to repeat; a store marked as holding this very schema skips them. A store of
// another mark ends up as a new store would be: its triggers and indexes as defined here, its kept
// tables counted under them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"
#include "database/conversation_tables.h"
#include "database/database.h"
#include "database/database_texts.h"
#include "database/mail_time.h"
#include "database/search/mail_index.h"
#include "database/search/mail_search.h"
#include "database/sql.h"
#include "database/thread_key.h"

namespace velmora {
namespace {

// The mailbox counters per mailbox type, address, read state and scope: the mail id without its
// trailing UID when it ends in digits (the "{address}-{scope}-" that names a mail's folder), else the
// empty text, which names none. Kept by triggers, so that every writer of the file, an older version
// of the program included, keeps them right.
#define MAIL_COUNTS_SCOPE(row) "CASE WHEN " row ".id GLOB '*[0-9]' THEN rtrim(" row ".id, '0123456789') ELSE '' END"
#define MAIL_COUNTS_KEY(row)                                                                            \
  "mailbox_type = " row ".mailbox_type AND account_email = " row ".account_email AND unread = " row \
  ".unread AND scope = " MAIL_COUNTS_SCOPE(row)
// (No INSERT OR IGNORE: a trigger's statements take the conflict handling of the statement that fired
// it, and the store's upsert of a mail would turn IGNORE into a failure.)
#define MAIL_COUNTS_ADD(row)                                                                              \
  "INSERT INTO mail_counts (mailbox_type, account_email, unread, scope, total) SELECT " row              \
  ".mailbox_type, " row ".account_email, " row ".unread, " MAIL_COUNTS_SCOPE(row) ", 0 "                \
  "WHERE NOT EXISTS (SELECT 1 FROM mail_counts WHERE " MAIL_COUNTS_KEY(row) "); "                        \
  "UPDATE mail_counts SET total = total + 1 WHERE " MAIL_COUNTS_KEY(row) ";"
#define MAIL_COUNTS_REMOVE(row)                                                      \
  "UPDATE mail_counts SET total = total - 1 WHERE " MAIL_COUNTS_KEY(row) "; "        \
  "DELETE FROM mail_counts WHERE " MAIL_COUNTS_KEY(row) " AND total <= 0;"

// The assistant's statistics of the mails it may read (the sensitivity flag stored as 0), per sender
// and per day, kept by triggers as the counters are: the statistics of a large store then read a few
// rows instead of every mail. A day is the label the statistics give a mail: its sortable time's UTC
// day, else its date's, else the date's first ten characters. A label that the engine would take from
// the current time (a date of "now") would go stale once stored, so such mails are kept under 'now',
// which no other label can be, and given the day when the statistics are read.
#define MAIL_STATS_ELIGIBLE(row) "+" row ".ai_sensitive = 0"
#define MAIL_STATS_DAY(row)                                                                               \
  "CASE WHEN " row ".date_utc LIKE 'now' OR (DATE(" row ".date_utc) IS NULL AND " row ".date LIKE 'now') " \
  "THEN 'now' ELSE COALESCE(DATE(" row ".date_utc), DATE(" row ".date), SUBSTR(" row ".date, 1, 10), "     \
  "'unknown') END"
#define MAIL_STATS_ADD(row)                                                                                    \
  "INSERT INTO mail_stats_senders (from_email, total) SELECT " row ".from_email, 0 WHERE " MAIL_STATS_ELIGIBLE( \
      row) " AND NOT EXISTS (SELECT 1 FROM mail_stats_senders WHERE from_email = " row ".from_email); "        \
  "UPDATE mail_stats_senders SET total = total + 1 WHERE " MAIL_STATS_ELIGIBLE(                               \
      row) " AND from_email = " row ".from_email; "                                                            \
  "INSERT INTO mail_stats_days (day, total, unread) SELECT " MAIL_STATS_DAY(row) ", 0, 0 WHERE "               \
      MAIL_STATS_ELIGIBLE(row) " AND NOT EXISTS (SELECT 1 FROM mail_stats_days WHERE day = " MAIL_STATS_DAY(   \
          row) "); "                                                                                           \
  "UPDATE mail_stats_days SET total = total + 1, unread = unread + (" row ".unread = 1) WHERE "                \
      MAIL_STATS_ELIGIBLE(row) " AND day = " MAIL_STATS_DAY(row) ";"
#define MAIL_STATS_REMOVE(row)                                                                           \
  "UPDATE mail_stats_senders SET total = total - 1 WHERE " MAIL_STATS_ELIGIBLE(                         \
      row) " AND from_email = " row ".from_email; "                                                      \
  "DELETE FROM mail_stats_senders WHERE " MAIL_STATS_ELIGIBLE(row) " AND from_email = " row             \
      ".from_email AND total <= 0; "                                                                     \
  "UPDATE mail_stats_days SET total = total - 1, unread = unread - (" row ".unread = 1) WHERE "          \
      MAIL_STATS_ELIGIBLE(row) " AND day = " MAIL_STATS_DAY(row) "; "                                    \
  "DELETE FROM mail_stats_days WHERE " MAIL_STATS_ELIGIBLE(row) " AND day = " MAIL_STATS_DAY(row)       \
      " AND total <= 0;"

// Counts every stored mail afresh, under the write lock, so that no writer comes between the counting
// and the triggers that keep the numbers from then on. The list's index covers the columns read.
constexpr const char* kRecountMails =
    "INSERT INTO mail_counts (mailbox_type, account_email, unread, scope, total) "
    "SELECT mailbox_type, account_email, unread, " MAIL_COUNTS_SCOPE("mails") ", COUNT(*) FROM mails "
    "GROUP BY 1, 2, 3, 4";
constexpr const char* kRecountSenders =
    "INSERT INTO mail_stats_senders (from_email, total) SELECT from_email, COUNT(*) FROM mails WHERE "
    MAIL_STATS_ELIGIBLE("mails") " GROUP BY 1";
constexpr const char* kRecountDays =
    "INSERT INTO mail_stats_days (day, total, unread) SELECT " MAIL_STATS_DAY("mails") ", COUNT(*), "
    "SUM(mails.unread = 1) FROM mails WHERE " MAIL_STATS_ELIGIBLE("mails") " GROUP BY 1";

struct SchemaStep {
  const char* sql;
  const Text* error;           // nullptr: a migration whose failure (column exists, column gone) is expected
  const char* name = nullptr;  // the table or index the error names
};

using database_texts::kCreateIndex;
using database_texts::kCreateTable;

constexpr SchemaStep kSteps[] = {
    {"CREATE TABLE IF NOT EXISTS mails (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    subject TEXT NOT NULL,\n"
     "    from_email TEXT NOT NULL,\n"
     "    to_email TEXT NOT NULL,\n"
     "    date TEXT NOT NULL,\n"
     "    content TEXT NOT NULL,\n"
     "    preview TEXT NOT NULL,\n"
     "    unread BOOLEAN NOT NULL DEFAULT 1,\n"
     "    mailbox_type TEXT NOT NULL,\n"
     "    account_email TEXT NOT NULL,\n"
     "    original_mailbox TEXT,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "mails"},
    {"CREATE INDEX IF NOT EXISTS idx_mails_mailbox_type ON mails(mailbox_type)",
     &kCreateIndex, "mailbox_type"},
    {"CREATE INDEX IF NOT EXISTS idx_mails_account_email ON mails(account_email)",
     &kCreateIndex, "account_email"},
    {"CREATE INDEX IF NOT EXISTS idx_mails_unread ON mails(unread)", &kCreateIndex, "unread"},
    {"CREATE INDEX IF NOT EXISTS idx_mails_mailbox_account ON mails(mailbox_type, account_email)",
     &kCreateIndex, "mailbox_account"},
    {"CREATE INDEX IF NOT EXISTS idx_mails_date ON mails(date DESC)", &kCreateIndex, "date"},
    {"ALTER TABLE mails ADD COLUMN sender_type TEXT DEFAULT NULL", nullptr},
    {"ALTER TABLE mails ADD COLUMN ai_sensitive INTEGER NOT NULL DEFAULT 0", nullptr},
    // The sortable UTC time of the mail's date; filled at save, and below for rows stored before it.
    {"ALTER TABLE mails ADD COLUMN date_utc TEXT", nullptr},
    {"CREATE INDEX IF NOT EXISTS idx_mails_sender_type ON mails(sender_type)", nullptr},
    {"CREATE INDEX IF NOT EXISTS idx_mails_ai_sensitive ON mails(ai_sensitive)", nullptr},
    {"CREATE INDEX IF NOT EXISTS idx_mails_date_utc ON mails(date_utc DESC)", nullptr},
    // Serves a mailbox's list, newest first, from the index alone: in the row every column after
    // `content` lies behind the content's overflow pages, so reading the row would read the mail whole.
    {"CREATE INDEX IF NOT EXISTS idx_mails_mailbox_list ON mails(mailbox_type, account_email, date_utc DESC, "
     "created_at DESC, id, subject, from_email, to_email, date, preview, unread, original_mailbox, sender_type, "
     "ai_sensitive, updated_at)",
     nullptr},
    // The places of a mailbox's list alone (its order and the id that names a mail's folder): a read far
    // into a long list walks the rows it passes here, some fifty to a page, not in the list's own index.
    {"CREATE INDEX IF NOT EXISTS idx_mails_list_place ON mails(mailbox_type, account_email, date_utc DESC, id)",
     nullptr},
    // The assistant's mail search, newest first, from the index alone (walked from its end): a match is
    // found within the first entries and the walk stops there, and a search that matches little reads no
    // mail row. Kept oldest first, a new mail's entry goes at the index's end and its pages fill; kept
    // newest first, every entry went in at its start, and the pages it split stayed half empty (a search
    // that matches nothing reads them all).
    {"CREATE INDEX IF NOT EXISTS idx_mails_recent ON mails(date_utc, ai_sensitive, unread, subject, "
     "from_email, preview, to_email, id, date, mailbox_type)",
     nullptr},
    // The assistant's mail statistics read every counted mail once: only these columns, in a narrow
    // index whose date order also serves the date bounds.
    {"CREATE INDEX IF NOT EXISTS idx_mails_stats ON mails(date_utc, from_email, date, unread, ai_sensitive)", nullptr},
    // The mailbox counters, kept up to date by the store itself instead of counted from an index at
    // every reading.
    {"CREATE TABLE IF NOT EXISTS mail_counts (\n"
     "    mailbox_type TEXT NOT NULL,\n"
     "    account_email TEXT NOT NULL,\n"
     "    unread BOOLEAN NOT NULL,\n"
     "    scope TEXT NOT NULL,\n"
     "    total INTEGER NOT NULL,\n"
     "    UNIQUE (mailbox_type, account_email, unread, scope)\n"
     ")",
     &kCreateTable, "mail_counts"},
    {"CREATE TRIGGER IF NOT EXISTS mail_counts_insert AFTER INSERT ON mails BEGIN " MAIL_COUNTS_ADD("NEW") " END",
     &kCreateTable, "mail_counts"},
    {"CREATE TRIGGER IF NOT EXISTS mail_counts_delete AFTER DELETE ON mails BEGIN " MAIL_COUNTS_REMOVE("OLD") " END",
     &kCreateTable, "mail_counts"},
    {"CREATE TRIGGER IF NOT EXISTS mail_counts_update AFTER UPDATE OF id, mailbox_type, account_email, unread ON mails "
     "WHEN OLD.id IS NOT NEW.id OR OLD.mailbox_type IS NOT NEW.mailbox_type OR "
     "OLD.account_email IS NOT NEW.account_email OR OLD.unread IS NOT NEW.unread "
     "BEGIN " MAIL_COUNTS_REMOVE("OLD") " " MAIL_COUNTS_ADD("NEW") " END",
     &kCreateTable, "mail_counts"},
    {"CREATE TABLE IF NOT EXISTS mail_stats_senders (from_email NOT NULL, total INTEGER NOT NULL, "
     "UNIQUE (from_email))",
     &kCreateTable, "mail_stats_senders"},
    // The statistics' most frequent senders, in their order (equal counts: the greater sender first).
    {"CREATE INDEX IF NOT EXISTS idx_mail_stats_senders_top ON mail_stats_senders(total DESC, from_email DESC)",
     nullptr},
    {"CREATE TABLE IF NOT EXISTS mail_stats_days (day NOT NULL, total INTEGER NOT NULL, unread INTEGER NOT NULL, "
     "UNIQUE (day))",
     &kCreateTable, "mail_stats_days"},
    {"CREATE TRIGGER IF NOT EXISTS mail_stats_insert AFTER INSERT ON mails BEGIN " MAIL_STATS_ADD("NEW") " END",
     &kCreateTable, "mail_stats_days"},
    {"CREATE TRIGGER IF NOT EXISTS mail_stats_delete AFTER DELETE ON mails BEGIN " MAIL_STATS_REMOVE("OLD") " END",
     &kCreateTable, "mail_stats_days"},
    {"CREATE TRIGGER IF NOT EXISTS mail_stats_update AFTER UPDATE OF from_email, date, date_utc, unread, ai_sensitive "
     "ON mails WHEN OLD.from_email IS NOT NEW.from_email OR OLD.date IS NOT NEW.date OR "
     "OLD.date_utc IS NOT NEW.date_utc OR OLD.unread IS NOT NEW.unread OR OLD.ai_sensitive IS NOT NEW.ai_sensitive "
     "BEGIN " MAIL_STATS_REMOVE("OLD") " " MAIL_STATS_ADD("NEW") " END",
     &kCreateTable, "mail_stats_days"},
    // The thread view's key (thread_key.h); filled at save, and below for rows stored before it. The
    // conversation of a mail is looked up by it; the second index walks the mails in time order for the
    // thread view's window of candidates, without reading a row.
    {"ALTER TABLE mails ADD COLUMN thread_key TEXT", nullptr},
    {"CREATE INDEX IF NOT EXISTS idx_mails_thread ON mails(thread_key, date_utc, ai_sensitive, subject)", nullptr},
    {"CREATE INDEX IF NOT EXISTS idx_mails_thread_window ON mails(date_utc, ai_sensitive, subject)", nullptr},
    // The index keeps its own decoded text (mail_index.h); an older store's index is rebuilt below.
    {mail_index::kCreateStatement, &kCreateTable, "FTS5"},
    {mail_index::kPageSizeStatement, &kCreateTable, "FTS5"},
    {mail_index::kCreateLengthsStatement, &kCreateTable, "FTS5"},
    {"CREATE TABLE IF NOT EXISTS contacts (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    name TEXT NOT NULL,\n"
     "    email TEXT NOT NULL UNIQUE,\n"
     "    phone TEXT,\n"
     "    notes TEXT,\n"
     "    default_agent_id TEXT,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "contacts"},
    {"ALTER TABLE contacts ADD COLUMN default_agent_id TEXT", nullptr},
    {"CREATE TABLE IF NOT EXISTS agents (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    name TEXT NOT NULL,\n"
     "    description TEXT,\n"
     "    role TEXT NOT NULL DEFAULT 'Asystent',\n"
     "    enabled BOOLEAN NOT NULL DEFAULT 1,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "agents"},
    {"CREATE TABLE IF NOT EXISTS agent_prompts (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    agent_id TEXT NOT NULL,\n"
     "    title TEXT NOT NULL,\n"
     "    content TEXT NOT NULL,\n"
     "    order_index INTEGER NOT NULL DEFAULT 0,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE CASCADE\n"
     ")",
     &kCreateTable, "agent_prompts"},
    {"ALTER TABLE agents ADD COLUMN role TEXT DEFAULT 'Asystent'", nullptr},
    {"ALTER TABLE agents DROP COLUMN prompt", nullptr},
    {"CREATE TABLE IF NOT EXISTS accounts (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    email TEXT NOT NULL UNIQUE,\n"
     "    password TEXT NOT NULL,\n"
     "    auth_method TEXT DEFAULT 'password',\n"
     "    server TEXT NOT NULL,\n"
     "    port INTEGER NOT NULL,\n"
     "    ssl BOOLEAN NOT NULL DEFAULT 1,\n"
     "    smtp_server TEXT,\n"
     "    smtp_port INTEGER,\n"
     "    smtp_ssl BOOLEAN DEFAULT 1,\n"
     "    enabled BOOLEAN NOT NULL DEFAULT 1,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "accounts"},
    {"ALTER TABLE accounts ADD COLUMN auth_method TEXT DEFAULT 'password'", nullptr},
    {"CREATE TABLE IF NOT EXISTS mailboxes (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    name TEXT NOT NULL,\n"
     "    mailbox_type TEXT NOT NULL,\n"
     "    account_id TEXT NOT NULL,\n"
     "    enabled BOOLEAN NOT NULL DEFAULT 1,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    FOREIGN KEY (account_id) REFERENCES accounts(id) ON DELETE CASCADE\n"
     ")",
     &kCreateTable, "mailboxes"},
    {"CREATE TABLE IF NOT EXISTS config (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    key TEXT NOT NULL UNIQUE,\n"
     "    value TEXT NOT NULL,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "config"},
    {"CREATE TABLE IF NOT EXISTS attachments (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    mail_id TEXT NOT NULL,\n"
     "    filename TEXT NOT NULL,\n"
     "    content_type TEXT NOT NULL,\n"
     "    size INTEGER NOT NULL,\n"
     "    file_path TEXT NOT NULL,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    FOREIGN KEY (mail_id) REFERENCES mails(id) ON DELETE CASCADE\n"
     ")",
     &kCreateTable, "attachments"},
    {"CREATE INDEX IF NOT EXISTS idx_attachments_mail_id ON attachments(mail_id)",
     &kCreateIndex, "attachments_mail_id"},
    {"CREATE TABLE IF NOT EXISTS encrypted_files (\n"
     "    id TEXT PRIMARY KEY,\n"
     "    file_name TEXT NOT NULL,\n"
     "    mime_type TEXT NOT NULL,\n"
     "    size INTEGER NOT NULL,\n"
     "    content BLOB NOT NULL,\n"
     "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
     "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
     ")",
     &kCreateTable, "encrypted_files"},
    {"CREATE INDEX IF NOT EXISTS idx_encrypted_files_created_at ON encrypted_files(created_at DESC)",
     &kCreateIndex, "encrypted_files_created_at"},
};

// The assistant's conversation tables. A statement marked `reported` fails create_conversation_tables;
// at the opening none does, so that a conversation table of an odd layout never keeps the store shut.
struct ConversationStep {
  const char* sql;
  bool reported;
};

constexpr ConversationStep kConversationSteps[] = {
    {"CREATE TABLE IF NOT EXISTS ai_conversations ( id TEXT PRIMARY KEY, user_email TEXT NOT NULL, "
     "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, title TEXT, "
     "is_active BOOLEAN DEFAULT 1 )",
     true},
    {"CREATE TABLE IF NOT EXISTS ai_messages ( id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT "
     "NULL, content TEXT NOT NULL, tokens INTEGER, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, debug_info TEXT, "
     "FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE CASCADE )",
     true},
    // Brings a table of an earlier layout up to date; fails, harmlessly, once the column is there.
    {"ALTER TABLE ai_messages ADD COLUMN debug_info TEXT", false},
    {"CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation ON ai_messages(conversation_id, created_at)", true},
};

// The stored flags of a mail, each written as 0 or 1 and rewritten so at opening where an older
// version left another form; every reader then reads the stored integer. Each has an index of its own.
constexpr const char* kMailFlags[] = {"unread", "ai_sensitive"};

// Whether any row needs the rewrite, found through the flag's index with three seeks (the smallest
// value, the largest, anything strictly between 0 and 1), so that an opening with nothing to mend
// reads a few pages and never takes the write lock.
Result<bool> flag_needs_rewrite(sqlite3* db, const std::string& flag) {
  for (const std::string& probe :
       {"SELECT typeof(" + flag + "), " + flag + " FROM mails ORDER BY " + flag + " ASC LIMIT 1",
        "SELECT typeof(" + flag + "), " + flag + " FROM mails ORDER BY " + flag + " DESC LIMIT 1",
        "SELECT 'real', 0.5 FROM mails WHERE " + flag + " > 0 AND " + flag + " < 1 LIMIT 1"}) {
    auto stmt = sql::Stmt::prepare(db, probe);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    const bool clean = stmt->column_type(1) == SQLITE_INTEGER &&
                       (stmt->column_int64(1) == 0 || stmt->column_int64(1) == 1);
    if (!clean) return true;
  }
  return false;
}

// Brings every value of the flag to the 0 or 1 that the tolerant reading gives it.
Result<void> normalise_flag(sqlite3* db, const std::string& flag) {
  auto needed = flag_needs_rewrite(db, flag);
  if (!needed) return fail(needed.error());
  if (!*needed) return {};
  return sql::exec(db, "UPDATE mails SET " + flag + " = velmora_tolerant_bool(" + flag + ") WHERE typeof(" + flag +
                           ") != 'integer' OR " + flag + " NOT IN (0, 1)");
}

// Gives rows stored before `date_utc` existed their sortable time: from the date when it parses, else
// from the time the row was first stored.
Result<void> fill_date_utc(sqlite3* db) {
  auto probe = sql::Stmt::prepare(db, "SELECT 1 FROM mails WHERE date_utc IS NULL LIMIT 1");
  if (!probe) return fail(probe.error());
  auto found = probe->step();
  if (!found) return fail(found.error());
  if (!*found) return {};
  probe = sql::Stmt();

  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto rows = sql::Stmt::prepare(db, "SELECT rowid, date FROM mails WHERE date_utc IS NULL");
  if (!rows) return fail(rows.error());
  auto update = sql::Stmt::prepare(
      db, "UPDATE mails SET date_utc = COALESCE(?1, created_at, CURRENT_TIMESTAMP) WHERE rowid = ?2");
  if (!update) return fail(update.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::optional<std::string> utc;
    if (rows->column_type(1) == SQLITE_TEXT) {
      auto date = rows->column_text(1);
      if (date) utc = mail_time_utc(*date);
    }
    sqlite3_reset(update->get());
    if (auto r = update->bind(1, utc); !r) return r;
    if (auto r = update->bind(2, rows->column_int64(0)); !r) return r;
    if (auto r = update->exec(); !r) return r;
  }
  return tx->commit();
}

// Gives rows stored before `thread_key` existed (or by a writer that does not set it) their key. The
// rows are read first and written after, so the walk over the index does not meet the rows it moves.
Result<void> fill_thread_keys(sqlite3* db) {
  auto probe = sql::Stmt::prepare(db, "SELECT 1 FROM mails WHERE thread_key IS NULL LIMIT 1");
  if (!probe) return fail(probe.error());
  auto found = probe->step();
  if (!found) return fail(found.error());
  if (!*found) return {};
  probe = sql::Stmt();

  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  std::vector<std::pair<std::int64_t, std::string>> keys;
  {
    auto rows = sql::Stmt::prepare(db, "SELECT rowid, subject FROM mails WHERE thread_key IS NULL");
    if (!rows) return fail(rows.error());
    for (;;) {
      auto row = rows->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows->get(), 1));
      const std::string_view subject(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(rows->get(), 1)));
      keys.emplace_back(rows->column_int64(0), thread_key_of(subject));
    }
  }
  // Each row is written again whole (the key lies behind its content): at the first opening of a large
  // store this takes a while.
  const auto start = std::chrono::steady_clock::now();
  auto update = sql::Stmt::prepare(db, "UPDATE mails SET thread_key = ?1 WHERE rowid = ?2");
  if (!update) return fail(update.error());
  for (const auto& [rowid, key] : keys) {
    sqlite3_reset(update->get());
    if (auto r = update->bind(1, key); !r) return r;
    if (auto r = update->bind(2, rowid); !r) return r;
    if (auto r = update->exec(); !r) return r;
  }
  if (auto r = tx->commit(); !r) return r;
  if (keys.size() >= 1000)
    log::info("[DB] Klucze wątków zapisane: {} maili w {:.1f} s", keys.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return {};
}

// The schema's mark, kept in the file's user version: a hash of every step's text, so that a new or
// changed step makes every store run the steps once more without anyone counting versions. Never 0,
// the user version of a store that older versions wrote.
constexpr std::int32_t schema_mark() {
  std::uint32_t h = 2166136261u;
  for (const auto& step : kSteps)
    for (const char* p = step.sql; *p != 0; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  for (const auto& step : kConversationSteps)
    for (const char* p = step.sql; *p != 0; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  h &= 0x7fffffffu;
  return h == 0 ? 1 : static_cast<std::int32_t>(h);
}

Result<std::int32_t> read_user_version(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, "PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? static_cast<std::int32_t>(stmt->column_int64(0)) : 0;
}

struct Definition {
  std::string type;  // "index" or "trigger"
  std::string name;
  std::string sql;   // as the engine stores it
};

Result<std::vector<Definition>> stored_definitions(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(
      db, "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  std::vector<Definition> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    Definition d;
    std::string* columns[] = {&d.type, &d.name, &d.sql};
    for (int col = 0; col < 3; ++col) {
      auto text = stmt->column_text(col);
      if (!text) return fail(text.error());
      *columns[col] = std::move(*text);
    }
    out.push_back(std::move(d));
  }
}

// The triggers and indexes of a new store, in the words the engine keeps: the steps run on an empty
// database in memory.
Result<std::vector<Definition>> current_definitions() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> memory(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return fail(raw ? sql::errmsg(raw) : std::string(sqlite3_errstr(rc)));
  for (const auto& step : kSteps)
    if (auto r = sql::exec(memory.get(), step.sql); !r && step.error) return fail(r.error());
  for (const auto& step : kConversationSteps)
    if (auto r = sql::exec(memory.get(), step.sql); !r && step.reported) return fail(r.error());
  return stored_definitions(memory.get());
}

std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + '"';
}

// Creating with "IF NOT EXISTS" leaves a trigger or index whose definition has changed as an older
// version wrote it, and one no longer defined in place: each is made as a new store has it.
Result<void> rewrite_definitions(sqlite3* db) {
  auto wanted = current_definitions();
  if (!wanted) return fail(wanted.error());
  auto stored = stored_definitions(db);
  if (!stored) return fail(stored.error());
  for (const Definition& old : *stored) {
    const auto now =
        std::find_if(wanted->begin(), wanted->end(), [&](const Definition& d) { return d.name == old.name; });
    if (now != wanted->end() && now->type == old.type && now->sql == old.sql) continue;
    const std::string drop = (old.type == "index" ? "DROP INDEX " : "DROP TRIGGER ") + sql_identifier(old.name);
    if (auto r = sql::exec(db, drop); !r) return r;
    // One the steps could not create (a conversation table of an odd layout) stays absent.
    if (now != wanted->end())
      if (auto r = sql::exec(db, now->sql); !r) return r;
  }
  return {};
}

// The definitions brought up to date and the kept tables counted afresh under them, in one transaction
// under the write lock, so that no writer comes between the counting and the triggers that keep the
// numbers from then on. `mark` moves the schema's mark with them: the steps are then skipped until the
// schema changes again.
Result<void> bring_up_to_date(sqlite3* db, bool mark) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = rewrite_definitions(db); !r) return r;
  for (const char* text : {"DELETE FROM mail_counts", kRecountMails, "DELETE FROM mail_stats_senders", kRecountSenders,
                           "DELETE FROM mail_stats_days", kRecountDays})
    if (auto r = sql::exec(db, text); !r) return r;
  if (mark)
    if (auto r = sql::exec(db, "PRAGMA user_version = " + std::to_string(schema_mark())); !r) return r;
  return tx->commit();
}

// A failed mending step in one line of the log; true when it succeeded.
bool succeeded(const Result<void>& r, std::string_view what) {
  if (!r) log::err("[DB] {}: błąd (ponowna próba przy następnym otwarciu): {}", what, r.error());
  return r.has_value();
}

}  // namespace

Result<void> create_conversation_tables(sqlite3* db) {
  for (const auto& step : kConversationSteps) {
    auto r = sql::exec(db, step.sql);
    if (!r && step.reported) return r;
  }
  return {};
}

Result<void> DatabaseManager::init_tables() {
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  // The first read of the file: a wrong key fails here as it would at the first step.
  auto version = read_user_version(db);
  if (!version) return fail(fmt::format(kCreateTable.pl, "mails", version.error()));
  const bool marked = *version == schema_mark();
  if (!marked) {
    for (const auto& step : kSteps) {
      auto r = sql::exec(db, step.sql);
      if (!r && step.error) return fail(fmt::format(fmt::runtime(step.error->pl), step.name, r.error()));
    }
    for (const auto& step : kConversationSteps) (void)sql::exec(db, step.sql);
  }
  // Rows an older version wrote (also into a marked store: run side by side, or after a downgrade) are
  // mended at every opening, each probe reading a few index pages. A step that fails (a busy database,
  // for instance) leaves the store readable, and is tried again at the next opening.
  bool mended = succeeded(fill_date_utc(db), "Uzupełnienie date_utc");
  mended = succeeded(fill_thread_keys(db), "Uzupełnienie thread_key") && mended;
  for (const char* flag : kMailFlags)
    mended = succeeded(normalise_flag(db, flag), fmt::format("Normalizacja {}", flag)) && mended;
  // Marked only once every row is mended as well; until then every opening does all of it again. The
  // mending above may have run under an older version's triggers: the counting after it sets that right.
  if (!marked) succeeded(bring_up_to_date(db, mended), "Aktualizacja schematu i liczników");
  // Without it a search ranks every match through SQL: slower, the same order.
  if (auto r = mail_search::register_functions(db); !r) log::err("[DB] Funkcja wyszukiwania niedostępna: {}", r.error());
  // Until it succeeds the index keeps working the way it was built.
  if (auto r = mail_index::upgrade(db); !r) log::err("[DB] Przebudowa indeksu FTS5 nie powiodła się: {}", r.error());
  return {};
}

}  // namespace velmora
