// Mails and their full-text index. The index has no triggers, so every write here keeps it in step
// (mail_index.h): an index row is removed before its mail row changes or goes, and written again from
// the stored row right after. Each write that takes more than one statement is one transaction, and
// reads the index's form inside it.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "classify/classifier.h"
#include "common/big_buffers.h"
#include "database/database.h"
#include "database/like_pattern.h"
#include "database/mail_flags.h"
#include "database/mail_removal.h"
#include "database/mail_time.h"
#include "database/rows.h"
#include "database/search/mail_index.h"
#include "database/search/mail_search.h"
#include "database/sql.h"
#include "database/thread_key.h"
#include "records/record_fields.h"

namespace velmora {
namespace {

constexpr std::string_view kParseError = "Błąd parsowania maila: ";

// Every column of a mail row, in the record's field order; without content, its place holds ''.
const std::string kMailColumns = fields::column_list<MailRecord>();
const std::string kMailColumnsWithoutContent = fields::column_list<MailRecord>("", "content", "''");

const std::string kSelectMails = "SELECT " + kMailColumns + " FROM mails ";
// Where the content stands among those columns.
constexpr int kContentColumn = [] {
  int i = 0;
  for (const auto& field : fields::Table<MailRecord>::fields) {
    if (field.name == "content") return i;
    ++i;
  }
  return -1;
}();

// Insert, or update in place: the row keeps its rowid, created_at and attachment rows. Stored content
// survives a record without content, and a mail once found sensitive stays so.
#define VELMORA_UPSERT_MAIL(sender_type_value)                                                         \
  "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, "  \
  "account_email, original_mailbox, sender_type, ai_sensitive, date_utc, thread_key, updated_at) "      \
  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, COALESCE(?14, CURRENT_TIMESTAMP), "    \
  "?15, CURRENT_TIMESTAMP) "                                                                            \
  "ON CONFLICT(id) DO UPDATE SET "                                                                      \
  "subject = excluded.subject, from_email = excluded.from_email, to_email = excluded.to_email, "        \
  "date = excluded.date, "                                                                              \
  "content = CASE WHEN excluded.content = '' THEN mails.content ELSE excluded.content END, "            \
  "preview = excluded.preview, unread = excluded.unread, mailbox_type = excluded.mailbox_type, "        \
  "account_email = excluded.account_email, original_mailbox = excluded.original_mailbox, "              \
  "sender_type = " sender_type_value ", "                                                               \
  "ai_sensitive = CASE WHEN velmora_tolerant_bool(mails.ai_sensitive) THEN 1 ELSE excluded.ai_sensitive END, " \
  "date_utc = COALESCE(?14, mails.created_at, CURRENT_TIMESTAMP), thread_key = excluded.thread_key, "  \
  "updated_at = CURRENT_TIMESTAMP"

constexpr const char* kUpsertMail = VELMORA_UPSERT_MAIL("excluded.sender_type");
// Mail fetched from a server carries no classification of its own: a stored one is kept.
constexpr const char* kUpsertFetchedMail =
    VELMORA_UPSERT_MAIL("COALESCE(NULLIF(excluded.sender_type, ''), mails.sender_type)");

// Unread first, then relevance, then newest. A mail's `unread` and time lie behind its content in the
// row, so reading them for every match of a common word would read every matching mail whole. The
// flag is taken from the index on `unread` instead, the matches are cut to the first ?2 by (flag,
// rank) keeping ties at the cut, and only those rows are read for the final order.
const std::string kSearchMails =
    "WITH hits AS MATERIALIZED ("
    "  SELECT fts.rowid AS rid, fts.rank AS r,"
    "         EXISTS (SELECT 1 FROM mails u INDEXED BY idx_mails_unread"
    "                 WHERE u.unread = 1 AND u.rowid = fts.rowid) AS un"
    "  FROM mails_fts fts WHERE mails_fts MATCH ?1),"
    " cut AS MATERIALIZED (SELECT un, r FROM hits ORDER BY un DESC, r LIMIT 1 OFFSET ?2 - 1) "
    "SELECT " + fields::column_list<MailRecord>("m.") + " FROM hits h JOIN mails m ON m.rowid = h.rid "
    "WHERE NOT EXISTS (SELECT 1 FROM cut) OR h.un > (SELECT un FROM cut)"
    "   OR (h.un = (SELECT un FROM cut) AND h.r <= (SELECT r FROM cut)) "
    "ORDER BY h.un DESC, h.r, m.date_utc DESC, m.created_at DESC, m.rowid DESC LIMIT ?2";

// The rows a search picked (mail_search.h), each with its place by (unread, rank) as a number, put in
// the final order with the same tie-breakers. Only their rowids are sorted: sorting whole rows would
// copy each mail's content into the sorter and out again.
const std::string kSearchPickedOrder =
    "SELECT m.rowid FROM json_each(?1) c CROSS JOIN mails m ON m.rowid = (c.value ->> 0) "
    "ORDER BY (c.value ->> 1), m.date_utc DESC, m.created_at DESC, m.rowid DESC LIMIT ?2";
const std::string kSelectMailByRowid = std::string(kSelectMails) + "WHERE rowid = ?1";

std::string with_phrase(std::string_view phrase, const std::string& e) { return std::string(phrase) + e; }

// A failed removal of a mail in the words of its step.
std::string removal_error(const mail_removal::Failure& f, std::string_view unindex_phrase,
                          std::string_view delete_phrase) {
  return with_phrase(f.step == mail_removal::Failure::Step::kUnindex ? unindex_phrase : delete_phrase, f.text);
}

Result<MailRecord> read_mail(const sql::Stmt& s) { return rows::record<MailRecord>(s); }

struct QueryPhrases {
  std::string_view prepare;
  std::string_view execute;
};
constexpr QueryPhrases kPlainQuery{"Błąd przygotowania zapytania: ", "Błąd wykonania zapytania: "};
constexpr QueryPhrases kFtsQuery{"Błąd przygotowania zapytania FTS: ", "Błąd wykonania zapytania FTS: "};

// Prepares, binds (through `bind`, which returns the first failure) and reads every row as a mail.
template <class Bind>
Result<std::vector<MailRecord>> list_mails(sqlite3* db, std::string_view text, QueryPhrases phrases, Bind&& bind) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(with_phrase(phrases.prepare, stmt.error()));
  if (auto r = bind(*stmt); !r) return fail(with_phrase(phrases.execute, r.error()));
  std::vector<MailRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(with_phrase(kParseError, row.error()));
    if (!*row) break;
    auto mail = read_mail(*stmt);
    if (!mail) return fail(with_phrase(kParseError, mail.error()));
    out.push_back(std::move(*mail));
  }
  return out;
}

Result<void> bind_all(sql::Stmt&) { return {}; }
template <class T, class... Rest>
Result<void> bind_from(sql::Stmt& s, int index, const T& first, const Rest&... rest) {
  if (auto r = s.bind(index, first); !r) return r;
  if constexpr (sizeof...(rest) > 0) return bind_from(s, index + 1, rest...);
  return {};
}

// Runs one statement with its parameters; the error gets `phrase` in front.
template <class... Args>
Result<void> run(sqlite3* db, std::string_view text, std::string_view phrase, const Args&... args) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(with_phrase(phrase, stmt.error()));
  if constexpr (sizeof...(args) > 0) {
    if (auto r = bind_from(*stmt, 1, args...); !r) return fail(with_phrase(phrase, r.error()));
  }
  if (auto r = stmt->exec(); !r) return fail(with_phrase(phrase, r.error()));
  return {};
}

template <class... Args>
Result<void> run(sql::StatementCache& cache, const char* text, std::string_view phrase, const Args&... args) {
  auto stmt = cache.get(text);
  if (!stmt) return fail(with_phrase(phrase, stmt.error()));
  if constexpr (sizeof...(args) > 0) {
    if (auto r = bind_from(**stmt, 1, args...); !r) return fail(with_phrase(phrase, r.error()));
  }
  if (auto r = (*stmt)->exec(); !r) return fail(with_phrase(phrase, r.error()));
  return {};
}

// The user's blank-separated terms, as they were typed.
std::vector<std::string> user_words(std::string_view text) {
  std::vector<std::string> out;
  std::string term;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!term.empty()) out.push_back(std::move(term));
      term.clear();
    } else {
      term.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!term.empty()) out.push_back(std::move(term));
  return out;
}

// The user's words as an FTS5 query that cannot be a syntax error: each term becomes a quoted phrase
// (inner quotes doubled), and the phrases must all match.
std::string fts_query_from_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (char c : word) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace

namespace {

constexpr std::string_view kSaveUnindexError = "Błąd usuwania z indeksu FTS5: ";
constexpr std::string_view kSaveWriteError = "Błąd zapisywania maila: ";
constexpr std::string_view kSaveIndexError = "Błąd aktualizacji indeksu FTS5: ";

Result<mail_index::Form> index_form(sqlite3* db) {
  auto form = mail_index::form(db);
  if (!form) return fail(with_phrase(kSaveUnindexError, form.error()));
  return form;
}

// The row, without its index entry (index_mail writes it); the caller holds the connection and a
// transaction or savepoint. `credentials` is the detector's verdict on the record: a mail that carries
// credentials is stored withheld from the AI from its first write, whatever the record said.
Result<void> write_row(sql::StatementCache& db, mail_index::Form form, const MailRecord& mail, bool credentials,
                       const char* upsert) {
  if (auto r = mail_index::remove(db, form, mail.id); !r) return fail(with_phrase(kSaveUnindexError, r.error()));
  const std::string empty;
  const std::optional<std::string> date_utc = mail_time_utc(mail.date);
  const bool ai_sensitive = mail.ai_sensitive || credentials;
  return run(db, upsert, kSaveWriteError, mail.id, mail.subject, mail.from_email, mail.to_email, mail.date,
             mail.content, mail.preview, mail.unread, mail.mailbox_type, mail.account_email,
             mail.original_mailbox.value_or(empty), mail.sender_type.value_or(empty), ai_sensitive, date_utc,
             thread_key_of(mail.subject));
}

Result<void> index_mail(sql::StatementCache& db, mail_index::Form form, const MailRecord& mail) {
  // A record without content keeps the stored one, which is then read back for the index.
  const std::string* stored_content = mail.content.empty() ? nullptr : &mail.content;
  if (auto r = mail_index::add(db, form, mail.id, stored_content); !r)
    return fail(with_phrase(kSaveIndexError, r.error()));
  return {};
}

Result<void> write_mail(sql::StatementCache& db, mail_index::Form form, const MailRecord& mail, bool credentials,
                        const char* upsert = kUpsertMail) {
  if (auto r = write_row(db, form, mail, credentials, upsert); !r) return r;
  return index_mail(db, form, mail);
}

// fn(0) ... fn(n - 1), spread over a few threads (the calling one among them) when there are enough of
// them to be worth a thread's start; fn must be safe to run side by side.
void for_each_index_in_parallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
  constexpr std::size_t kPerThreadMin = 8;
  const std::size_t threads = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 4, std::max<std::size_t>(1, n / kPerThreadMin)});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

// Every mail is checked for credentials as it is stored, on whichever path it comes, before the write
// takes the connection (the check reads the whole message).
Result<void> DatabaseManager::save_mail(const MailRecord& mail) {
  const bool credentials = is_ai_sensitive_mail(mail);
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kSaveUnindexError, tx.error()));
  auto form = index_form(db);
  if (!form) return fail(form.error());
  {
    sql::StatementCache cache(db);
    if (auto r = write_mail(cache, *form, mail, credentials); !r) return r;
  }
  if (auto r = tx->commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
  return {};
}

Result<std::vector<Result<void>>> DatabaseManager::save_fetched_mails(std::span<const MailRecord> mails) {
  // The check reads each whole message, half the cost of storing it: a batch is checked on several
  // threads before the write takes the connection.
  std::vector<char> credentials(mails.size());
  for_each_index_in_parallel(mails.size(), [&](std::size_t i) { credentials[i] = is_ai_sensitive_mail(mails[i]); });
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  // A mail that fails must leave nothing of itself and not stop the others, which a savepoint per mail
  // gives. But the full-text index writes out what it has gathered at every savepoint, the engine's own
  // around each row write among them (the row's triggers make it one): one index segment per mail, which
  // costs more than the rest of the write. So the rows are written first and the index entries after
  // them, gathered into one segment; only when a mail fails is the batch rolled back and written again,
  // each mail whole in a savepoint of its own.
  for (bool one_by_one = false;; one_by_one = true) {
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(with_phrase(kSaveUnindexError, tx.error()));
    auto form = index_form(db);
    if (!form) return fail(form.error());
    std::vector<Result<void>> outcomes;
    outcomes.reserve(mails.size());
    {
      sql::StatementCache cache(db);
      if (!one_by_one) {
        bool failed = false;
        for (std::size_t i = 0; i < mails.size() && !failed; ++i)
          failed = !write_row(cache, *form, mails[i], credentials[i] != 0, kUpsertFetchedMail);
        for (std::size_t i = 0; i < mails.size() && !failed; ++i) failed = !index_mail(cache, *form, mails[i]);
        if (failed) continue;  // rolled back as `tx` goes
        outcomes.resize(mails.size());
      } else {
        for (std::size_t i = 0; i < mails.size(); ++i) {
          if (auto r = run(cache, "SAVEPOINT one_mail", kSaveWriteError); !r) return fail(r.error());
          auto written = write_mail(cache, *form, mails[i], credentials[i] != 0, kUpsertFetchedMail);
          if (!written)
            if (auto r = run(cache, "ROLLBACK TO one_mail", kSaveWriteError); !r) return fail(r.error());
          if (auto r = run(cache, "RELEASE one_mail", kSaveWriteError); !r) return fail(r.error());
          outcomes.push_back(std::move(written));
        }
      }
    }
    if (auto r = tx->commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
    return outcomes;
  }
}

Result<bool> DatabaseManager::update_mail_content(const std::string& mail_id, const std::string& content) {
  // The new content is checked for credentials with the stored headers; a mail already withheld stays so.
  auto stored = get_mail_by_id(mail_id);
  if (!stored) return fail(with_phrase(kSaveWriteError, stored.error()));
  bool credentials = false;
  if (*stored) {
    credentials = is_ai_sensitive_mail(**stored, content);
    stored->reset();
  }
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kSaveUnindexError, tx.error()));
  auto form = index_form(db);
  if (!form) return fail(form.error());
  if (auto r = mail_index::remove(db, *form, mail_id); !r) return fail(with_phrase(kSaveUnindexError, r.error()));
  {
    auto update = sql::Stmt::prepare(db,
                                     "UPDATE mails SET content = ?2, ai_sensitive = CASE WHEN ?3 THEN 1 ELSE "
                                     "ai_sensitive END, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!update) return fail(with_phrase(kSaveWriteError, update.error()));
    // The body (tens of megabytes at times) is read in place: it outlives the statement.
    auto bound = bind_from(*update, 1, mail_id);
    if (bound) bound = update->bind_unowned(2, content);
    if (bound) bound = update->bind(3, credentials);
    if (bound) bound = update->exec();
    if (!bound) return fail(with_phrase(kSaveWriteError, bound.error()));
  }
  const bool updated = sqlite3_changes64(db) > 0;
  // An empty content keeps nothing to index in it; the row itself says so.
  if (auto r = mail_index::add(db, *form, mail_id, content.empty() ? nullptr : &content); !r)
    return fail(with_phrase(kSaveIndexError, r.error()));
  if (auto r = tx->commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
  return updated;
}

Result<std::uint64_t> DatabaseManager::delete_mails(std::span<const std::string> mail_ids) {
  constexpr std::string_view kUnindexError = "Błąd usuwania z indeksu FTS5: ";
  constexpr std::string_view kDeleteError = "Błąd usuwania maili: ";
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kUnindexError, tx.error()));
  auto form = mail_index::form(db);
  if (!form) return fail(with_phrase(kUnindexError, form.error()));
  std::uint64_t deleted = 0;
  for (const std::string& id : mail_ids) {
    auto removed = mail_removal::remove(db, *form, id);
    if (!removed) return fail(removal_error(removed.error(), kUnindexError, kDeleteError));
    if (*removed) ++deleted;
  }
  if (auto r = tx->commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
  return deleted;
}

Result<std::vector<MailRecord>> DatabaseManager::get_mails(const std::string& mailbox_type,
                                                           const std::string& account_email, std::uint32_t limit) {
  std::lock_guard lock(conn_->mutex);
  return list_mails(conn_->db,
                    "SELECT " + kMailColumnsWithoutContent + " FROM mails "
                    "WHERE mailbox_type = ?1 AND account_email = ?2 "
                    "ORDER BY date_utc DESC, created_at DESC, rowid DESC LIMIT ?3",
                    kPlainQuery,
                    [&](sql::Stmt& s) { return bind_from(s, 1, mailbox_type, account_email, limit); });
}

Result<std::vector<MailRecord>> DatabaseManager::get_mails_after(const std::string& mailbox_type,
                                                                 const std::string& account_email,
                                                                 const std::string& after_id, std::uint32_t limit) {
  std::lock_guard lock(conn_->mutex);
  // The mail's place in the list's order. Every stored row has both times (the save and the opening
  // fill them), so the keys compare as the order sorts.
  auto place = sql::Stmt::prepare(conn_->db,
                                  "SELECT date_utc, created_at, rowid FROM mails "
                                  "WHERE id = ?1 AND mailbox_type = ?2 AND account_email = ?3 "
                                  "AND date_utc IS NOT NULL AND created_at IS NOT NULL");
  if (!place) return fail(with_phrase(kPlainQuery.prepare, place.error()));
  if (auto r = bind_from(*place, 1, after_id, mailbox_type, account_email); !r)
    return fail(with_phrase(kPlainQuery.execute, r.error()));
  auto found = place->step();
  if (!found) return fail(with_phrase(kPlainQuery.execute, found.error()));
  if (!*found) return fail(with_phrase(kPlainQuery.execute, "mail " + after_id + " nie należy do tej listy"));
  return list_mails(conn_->db,
                    "SELECT " + kMailColumnsWithoutContent + " FROM mails "
                    "WHERE mailbox_type = ?1 AND account_email = ?2 "
                    "AND (date_utc, created_at, rowid) < (?3, ?4, ?5) "
                    "ORDER BY date_utc DESC, created_at DESC, rowid DESC LIMIT ?6",
                    kPlainQuery, [&](sql::Stmt& s) -> Result<void> {
                      if (auto r = bind_from(s, 1, mailbox_type, account_email); !r) return r;
                      // The keys as stored, with their types: a text bound in place of another type
                      // would sort elsewhere.
                      for (int i = 0; i < 3; ++i) {
                        if (sqlite3_bind_value(s.get(), 3 + i, sqlite3_column_value(place->get(), i)) != SQLITE_OK)
                          return fail(std::string(sqlite3_errmsg(conn_->db)));
                      }
                      return s.bind(6, limit);
                    });
}

Result<std::vector<MailReadState>> DatabaseManager::get_mail_read_states(const std::string& mailbox_type,
                                                                         const std::string& account_email,
                                                                         std::uint32_t limit) {
  std::lock_guard lock(conn_->mutex);
  // The mailbox-list index gives the list in its order up to the last tie-break, the newest row first,
  // which the engine would get by sorting every run of equal times (a sync reads the whole mailbox this
  // way, and the sort was most of the time): those runs are put in that order here.
  auto stmt = sql::Stmt::prepare(conn_->db,
                                 "SELECT id, unread, date_utc, created_at, rowid FROM mails "
                                 "WHERE mailbox_type = ?1 AND account_email = ?2 ORDER BY date_utc DESC, created_at DESC");
  if (!stmt) return fail(with_phrase(kPlainQuery.prepare, stmt.error()));
  if (auto r = bind_from(*stmt, 1, mailbox_type, account_email); !r)
    return fail(with_phrase(kPlainQuery.execute, r.error()));
  // A time as the order compares it: numbers by value (1 and 1.0 tie), texts and blobs by their bytes.
  struct Key {
    int kind = SQLITE_NULL;
    double number = 0;
    std::string bytes;
    bool operator==(const Key&) const = default;
  };
  auto key_of = [&](int col) {
    sqlite3_stmt* s = stmt->get();
    Key k;
    switch (sqlite3_column_type(s, col)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        k.kind = SQLITE_FLOAT;
        k.number = sqlite3_column_double(s, col);
        break;
      default: {
        k.kind = sqlite3_column_type(s, col);
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
        k.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      }
    }
    return k;
  };
  std::vector<MailReadState> out;
  std::vector<std::pair<std::int64_t, MailReadState>> run;  // the rows of equal times read last, by rowid
  std::pair<Key, Key> run_key;
  auto end_run = [&] {
    std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [rowid, state] : run) out.push_back(std::move(state));
    run.clear();
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(with_phrase(kPlainQuery.execute, row.error()));
    if (!*row) break;
    std::pair<Key, Key> key{key_of(2), key_of(3)};
    if (!run.empty() && key != run_key) {
      end_run();
      if (out.size() >= limit) break;
    }
    if (run.empty()) run_key = std::move(key);
    auto id = stmt->column_text(0);
    if (!id) return fail(with_phrase(kParseError, id.error()));
    run.emplace_back(stmt->column_int64(4),
                     MailReadState{std::move(*id), DatabaseManager::parse_unread_from_row(stmt->get(), 1)});
  }
  end_run();
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::uint32_t> DatabaseManager::get_mail_count_for_mailbox(const std::string& mailbox_type,
                                                                  const std::string& account_email) {
  constexpr std::string_view kError = "Błąd pobierania liczby maili: ";
  std::lock_guard lock(conn_->mutex);
  auto stmt = sql::Stmt::prepare(conn_->db,
                                 "SELECT COUNT(*) FROM mails WHERE mailbox_type = ?1 AND account_email = ?2");
  if (!stmt) return fail(with_phrase(kError, stmt.error()));
  if (auto r = bind_from(*stmt, 1, mailbox_type, account_email); !r) return fail(with_phrase(kError, r.error()));
  auto row = stmt->step();
  if (!row) return fail(with_phrase(kError, row.error()));
  if (!*row) return fail(with_phrase(kError, "Query returned no rows"));
  return static_cast<std::uint32_t>(stmt->column_int64(0));
}

Result<std::uint64_t> DatabaseManager::delete_mails_for_mailbox(const std::string& mailbox_type,
                                                                const std::string& account_email) {
  constexpr std::string_view kUnindexError = "Błąd usuwania z indeksu FTS5: ";
  constexpr std::string_view kDeleteError = "Błąd usuwania maili: ";
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kUnindexError, tx.error()));
  auto form = mail_index::form(db);
  if (!form) return fail(with_phrase(kUnindexError, form.error()));
  if (auto r = mail_index::remove_mailbox(db, *form, mailbox_type, account_email); !r)
    return fail(with_phrase(kUnindexError, r.error()));
  if (auto r = run(db, "DELETE FROM mails WHERE mailbox_type = ?1 AND account_email = ?2", kDeleteError,
                   mailbox_type, account_email);
      !r)
    return fail(r.error());
  const auto deleted = static_cast<std::uint64_t>(sqlite3_changes64(db));
  if (auto r = tx->commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
  return deleted;
}

Result<std::optional<MailRecord>> DatabaseManager::get_mail_by_id(const std::string& mail_id) {
  std::optional<MailRecord> out;
  auto found = read_mail_by_id(mail_id, [&](MailRecord&& mail, std::string_view content) {
    mail.content.assign(content);
    out = std::move(mail);
  });
  if (!found) return fail(found.error());
  return out;
}

namespace {

// The content of the mail at `rowid` when it is large, read from its pages into a kept buffer
// (big_buffers.h); nothing for a smaller one, or one that cannot be read that way.
std::optional<std::string> large_content_of(sqlite3* db, std::int64_t rowid) {
  sqlite3_blob* raw = nullptr;
  const int rc = sqlite3_blob_open(db, "main", "mails", "content", rowid, 0, &raw);
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
  if (rc != SQLITE_OK) return std::nullopt;
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob.get()));
  if (size < big_buffers::kMinBytes) return std::nullopt;
  std::string out = big_buffers::take(size);
  bool read = true;
  out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < n && read; at += kPiece) {
      const int piece = static_cast<int>(std::min(kPiece, n - at));
      read = sqlite3_blob_read(blob.get(), p + at, piece, static_cast<int>(at)) == SQLITE_OK;
    }
    return n;
  });
  if (!read) {
    big_buffers::give_back(std::move(out));
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<bool> DatabaseManager::read_mail_content(const std::string& mail_id,
                                                const std::function<void(std::string_view)>& with) {
  std::lock_guard lock(conn_->mutex);
  sql::ReadTransaction tx(conn_->db);
  auto stmt = sql::Stmt::prepare(conn_->db, "SELECT typeof(content), rowid FROM mails WHERE id = ?1");
  if (!stmt) return fail(with_phrase(kPlainQuery.prepare, stmt.error()));
  if (auto r = stmt->bind(1, mail_id); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
  auto row = stmt->step();
  if (!row) return fail(with_phrase(kParseError, row.error()));
  if (!*row) return false;
  if (stmt->column_text(0).value_or("") != "text")
    return fail(with_phrase(kParseError, "Invalid column type at index 0, name: content"));
  if (auto content = large_content_of(conn_->db, stmt->column_int64(1))) {
    with(*content);
    big_buffers::give_back(std::move(*content));
    return true;
  }
  auto small = sql::Stmt::prepare(conn_->db, "SELECT content FROM mails WHERE rowid = ?1");
  if (!small) return fail(with_phrase(kPlainQuery.prepare, small.error()));
  if (auto r = small->bind(1, stmt->column_int64(1)); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
  auto read = small->step();
  if (!read) return fail(with_phrase(kParseError, read.error()));
  if (!*read) return false;
  auto content = small->column_text_view(0);
  if (!content) return fail(with_phrase(kParseError, content.error()));
  with(*content);
  return true;
}

Result<bool> DatabaseManager::read_mail_by_id(const std::string& mail_id, const MailInPlace& with) {
  std::lock_guard lock(conn_->mutex);
  {
    // A large content is read straight from its pages into a kept buffer: the engine would first copy
    // it into fresh memory of its own. The other columns and the content are read in one snapshot;
    // anything else (a small content, one that is no text) is read the engine's way, with its faults.
    sql::ReadTransaction tx(conn_->db);
    auto head = sql::Stmt::prepare(conn_->db, "SELECT " + kMailColumnsWithoutContent +
                                                  ", typeof(content), rowid FROM mails WHERE id = ?1");
    if (head && head->bind(1, mail_id)) {
      constexpr int kType = static_cast<int>(fields::Table<MailRecord>::fields.size());
      auto row = head->step();
      if (row && *row && head->column_text(kType).value_or("") == "text")
        if (auto content = large_content_of(conn_->db, head->column_int64(kType + 1))) {
          auto mail = rows::record<MailRecord>(*head);
          if (!mail) return fail(with_phrase(kParseError, mail.error()));
          with(std::move(*mail), *content);
          big_buffers::give_back(std::move(*content));
          return true;
        }
    }
  }
  auto stmt = sql::Stmt::prepare(conn_->db, std::string(kSelectMails) + "WHERE id = ?1");
  if (!stmt) return fail(with_phrase(kPlainQuery.prepare, stmt.error()));
  if (auto r = stmt->bind(1, mail_id); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
  auto row = stmt->step();
  if (!row) return fail(with_phrase(kParseError, row.error()));
  if (!*row) return false;
  auto mail = rows::record<MailRecord>(*stmt, &MailRecord::content);
  if (!mail) return fail(with_phrase(kParseError, mail.error()));
  auto content = stmt->column_text_view(kContentColumn);
  if (!content) return fail(with_phrase(kParseError, content.error()));
  with(std::move(*mail), *content);
  return true;
}

Result<void> DatabaseManager::update_mailbox_type(const std::string& mail_id, const std::string& new_mailbox_type) {
  std::lock_guard lock(conn_->mutex);
  return run(conn_->db, "UPDATE mails SET mailbox_type = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
             "Błąd aktualizacji mailbox_type: ", new_mailbox_type, mail_id);
}

Result<bool> DatabaseManager::rekey_mail(const std::string& old_id, const std::string& new_id,
                                        const std::string& mailbox_type) {
  constexpr std::string_view kError = "Błąd aktualizacji id maila: ";
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kError, tx.error()));
  // The attachment rows follow their mail: the key check waits for the end of the transaction.
  if (auto r = run(db, "PRAGMA defer_foreign_keys = ON", kError); !r) return fail(r.error());
  auto exists = [&](const std::string& id) -> Result<bool> {
    auto stmt = sql::Stmt::prepare(db, "SELECT 1 FROM mails WHERE id = ?1");
    if (!stmt) return fail(with_phrase(kError, stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return fail(with_phrase(kError, b.error()));
    auto row = stmt->step();
    if (!row) return fail(with_phrase(kError, row.error()));
    return *row;
  };
  auto had_old = exists(old_id);
  if (!had_old) return fail(had_old.error());
  if (!*had_old) return false;
  auto had_new = exists(new_id);
  if (!had_new) return fail(had_new.error());
  auto form = index_form(db);
  if (!form) return fail(form.error());
  if (*had_new) {
    if (auto r = mail_removal::remove(db, *form, old_id); !r) return fail(with_phrase(kError, r.error().text));
  } else {
    if (auto r = mail_index::remove(db, *form, old_id); !r) return fail(with_phrase(kError, r.error()));
    if (auto r = run(db, "UPDATE mails SET id = ?2, mailbox_type = ?3, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                     kError, old_id, new_id, mailbox_type);
        !r)
      return fail(r.error());
    if (auto r = run(db, "UPDATE attachments SET mail_id = ?2 WHERE mail_id = ?1", kError, old_id, new_id); !r)
      return fail(r.error());
    if (auto r = mail_index::add(db, *form, new_id); !r) return fail(with_phrase(kError, r.error()));
  }
  if (auto r = tx->commit(); !r) return fail(with_phrase(kError, r.error()));
  return true;
}

Result<std::vector<MailRecord>> DatabaseManager::get_all_mails(bool with_content) {
  // Without content every column comes from the mailbox-list index: the rows themselves, whose later
  // columns lie behind the content's overflow pages, are not read at all.
  static const std::string kSelectWithoutContent =
      "SELECT " + kMailColumnsWithoutContent + " FROM mails INDEXED BY idx_mails_mailbox_list ";
  std::lock_guard lock(conn_->mutex);
  return list_mails(conn_->db,
                    std::string(with_content ? kSelectMails : kSelectWithoutContent) +
                        "ORDER BY unread DESC, date_utc DESC, created_at DESC, rowid DESC",
                    kPlainQuery, bind_all);
}

Result<std::vector<MailRecord>> DatabaseManager::get_all_mails_for_account(const std::string& account_email) {
  std::lock_guard lock(conn_->mutex);
  return list_mails(conn_->db,
                    std::string(kSelectMails) +
                        "WHERE account_email = ?1 ORDER BY unread DESC, date_utc DESC, created_at DESC, rowid DESC",
                    kPlainQuery, [&](sql::Stmt& s) { return s.bind(1, account_email); });
}

Result<std::vector<MailRecord>> DatabaseManager::search_mails(const std::string& query, std::uint32_t limit) {
  const std::vector<std::string> words = user_words(query);
  // Only blanks: there is nothing to look for.
  if (words.empty()) return std::vector<MailRecord>();
  const std::string match = fts_query_from_words(words);
  std::lock_guard lock(conn_->mutex);
  // One snapshot for the ranking, the unread flags and the rows read, and one lock for them all.
  sql::ReadTransaction snapshot(conn_->db);
  auto picked = mail_search::candidates(conn_->db, match, words, limit);
  if (picked && *picked) {
    std::vector<mail_search::Candidate>& rows = **picked;
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.unread != b.unread ? a.unread : a.rank < b.rank;
    });
    std::string places = "[";
    std::size_t place = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0 && (rows[i].unread != rows[i - 1].unread || rows[i].rank != rows[i - 1].rank)) place = i;
      if (i > 0) places += ',';
      places += '[';
      places += std::to_string(rows[i].rowid);
      places += ',';
      places += std::to_string(place);
      places += ']';
    }
    places += "]";
    auto order = sql::Stmt::prepare(conn_->db, kSearchPickedOrder);
    if (!order) return fail(with_phrase(kFtsQuery.prepare, order.error()));
    if (auto r = bind_from(*order, 1, places, limit); !r) return fail(with_phrase(kFtsQuery.execute, r.error()));
    auto one = sql::Stmt::prepare(conn_->db, kSelectMailByRowid);
    if (!one) return fail(with_phrase(kFtsQuery.prepare, one.error()));
    std::vector<MailRecord> out;
    for (;;) {
      auto row = order->step();
      if (!row) return fail(with_phrase(kParseError, row.error()));
      if (!*row) break;
      sqlite3_reset(one->get());
      if (auto r = one->bind(1, order->column_int64(0)); !r) return fail(with_phrase(kFtsQuery.execute, r.error()));
      auto found = one->step();
      if (!found) return fail(with_phrase(kParseError, found.error()));
      if (!*found) continue;  // cannot happen inside the snapshot: the join found it
      auto mail = read_mail(*one);
      if (!mail) return fail(with_phrase(kParseError, mail.error()));
      out.push_back(std::move(*mail));
    }
    return out;
  }
  return list_mails(conn_->db, kSearchMails, kFtsQuery, [&](sql::Stmt& s) { return bind_from(s, 1, match, limit); });
}

Result<std::vector<MailRecord>> DatabaseManager::get_mails_for_email(const std::string& address, std::uint32_t limit) {
  std::lock_guard lock(conn_->mutex);
  const std::string pattern = like_pattern_containing(address);
  // The latest exchange is what gives context: the newest `limit` mails, handed over oldest first.
  // A sender is matched by address: alone, or as the "<address>" that ends a "Name <address>" sender.
  auto mails = list_mails(conn_->db,
                          std::string(kSelectMails) +
                              "WHERE from_email = ?1 OR substr(rtrim(from_email), -length(?1) - 2) = '<' || ?1 || '>' "
                              "OR to_email LIKE ?2 ESCAPE '\\' "
                              "ORDER BY date_utc DESC, created_at DESC, rowid DESC LIMIT ?3",
                          kPlainQuery, [&](sql::Stmt& s) { return bind_from(s, 1, address, pattern, limit); });
  if (mails) std::reverse(mails->begin(), mails->end());
  return mails;
}

Result<void> DatabaseManager::delete_mail(const std::string& mail_id) {
  constexpr std::string_view kUnindexError = "Błąd usuwania z indeksu FTS5: ";
  constexpr std::string_view kDeleteError = "Błąd usuwania maila: ";
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(with_phrase(kUnindexError, tx.error()));
  auto form = mail_index::form(db);
  if (!form) return fail(with_phrase(kUnindexError, form.error()));
  if (auto r = mail_removal::remove(db, *form, mail_id); !r)
    return fail(removal_error(r.error(), kUnindexError, kDeleteError));
  if (auto r = tx->commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
  return {};
}

Result<void> DatabaseManager::mark_mail_as_read(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_unread(conn_->db, mail_id, false); !r)
    return fail(with_phrase("Błąd oznaczania maila jako przeczytany: ", r.error()));
  return {};
}

Result<void> DatabaseManager::mark_mail_as_unread(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_unread(conn_->db, mail_id, true); !r)
    return fail(with_phrase("Błąd oznaczania maila jako nieprzeczytany: ", r.error()));
  return {};
}

Result<void> DatabaseManager::set_mail_ai_sensitive(const std::string& mail_id, bool flag) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_ai_sensitive(conn_->db, mail_id, flag); !r)
    return fail(with_phrase("Błąd aktualizacji ai_sensitive: ", r.error()));
  return {};
}

}  // namespace velmora
