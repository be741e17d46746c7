// Mails and their full-text index. The index has no triggers, so every write here keeps it in step
// (mail_index.h): an index row is removed before its mail row changes or goes, and written again from
// the stored row right after. Each write that takes more than one statement is one transaction, and
// reads the index's form inside it.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "classify/classifier.h"
#include "common/big_buffers.h"
#include "database/database.h"
#include "database/database_texts.h"
#include "database/indexed_write.h"
#include "database/like_pattern.h"
#include "database/list_filter.h"
#include "database/mail_flags.h"
#include "database/mail_removal.h"
#include "database/mail_time.h"
#include "database/rows.h"
#include "database/search/mail_index.h"
#include "database/search/mail_search.h"
#include "database/sql.h"
#include "database/thread_key.h"
#include "parsermime/search_text.h"
#include "records/record_fields.h"

namespace velmora {
namespace {

constexpr std::string_view kParseError = database_texts::kParseMail.lead();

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

// A save writes every field of the record but the store's own time stamps.
constexpr bool written_by_save(std::string_view field) { return field != "created_at" && field != "updated_at"; }

// Insert, or update in place: the row keeps its rowid, created_at and attachment rows. The fields a save
// writes come in field order from ?1 on (bind_mail below), then the sortable time, the thread key and
// whether the record's date is a receive time (mail_time.h). On a conflict each column takes the incoming
// value, except that stored content survives a record without content, a mail once found sensitive stays
// so, and a record dated with a receive time keeps the stored date and sortable time (a mail without a
// Date header keeps its place in the list).
std::string upsert_mail(std::string_view sender_type_on_conflict) {
  std::string columns, values, updates;
  int n = 0;
  const int written = [] {
    int count = 0;
    for (const auto& field : fields::Table<MailRecord>::fields) count += written_by_save(field.name);
    return count;
  }();
  const auto receive_time = [&] { return "?" + std::to_string(written + 3); };
  for (const auto& field : fields::Table<MailRecord>::fields) {
    if (!written_by_save(field.name)) continue;
    const std::string name(field.name);
    columns += name + ", ";
    values += "?" + std::to_string(++n) + ", ";
    if (name == "id") continue;
    std::string value = "excluded." + name;
    if (name == "content") value = "CASE WHEN excluded.content = '' THEN mails.content ELSE excluded.content END";
    if (name == "sender_type") value = sender_type_on_conflict;
    if (name == "date") value = "CASE WHEN " + receive_time() + " THEN mails.date ELSE excluded.date END";
    if (name == "ai_sensitive")
      value = "CASE WHEN velmora_tolerant_bool(mails.ai_sensitive) THEN 1 ELSE excluded.ai_sensitive END";
    updates += name + " = " + value + ", ";
  }
  const std::string date_utc = "?" + std::to_string(n + 1), thread_key = "?" + std::to_string(n + 2);
  return "INSERT INTO mails (" + columns + "date_utc, thread_key, updated_at) VALUES (" + values + "COALESCE(" +
         date_utc + ", CURRENT_TIMESTAMP), " + thread_key + ", CURRENT_TIMESTAMP) ON CONFLICT(id) DO UPDATE SET " +
         updates + "date_utc = CASE WHEN " + receive_time() + " THEN COALESCE(mails.date_utc, mails.created_at) " +
         "ELSE COALESCE(" + date_utc + ", mails.created_at, CURRENT_TIMESTAMP) END, " +
         "thread_key = excluded.thread_key, updated_at = CURRENT_TIMESTAMP";
}

const std::string kUpsertMail = upsert_mail("excluded.sender_type");
// Mail fetched from a server carries no classification of its own: a stored one is kept.
const std::string kUpsertFetchedMail = upsert_mail("COALESCE(NULLIF(excluded.sender_type, ''), mails.sender_type)");

// Binds what the upsert writes: the record's fields in their stored forms (an absent text as the empty
// text, a flag as 0 or 1; `credentials`, the detector's verdict, withholds the mail from the AI), then
// the sortable time and the thread key.
Result<void> bind_mail(sql::Stmt& s, const MailRecord& mail, bool credentials) {
  int n = 0;
  for (const auto& field : fields::Table<MailRecord>::fields) {
    if (!written_by_save(field.name)) continue;
    auto bound = std::visit(
        [&](auto member) -> Result<void> {
          const auto& value = mail.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) return s.bind(++n, value.value_or(""));
          else if constexpr (std::is_same_v<T, bool>)
            return s.bind(++n, value || (field.name == "ai_sensitive" && credentials));
          else if constexpr (std::is_same_v<T, std::string>) return s.bind(++n, value);
          else return fail("no stored form for the field " + std::string(field.name));
        },
        field.member);
    if (!bound) return bound;
  }
  if (auto r = s.bind(n + 1, mail_time_utc(mail.date)); !r) return r;
  if (auto r = s.bind(n + 2, thread_key_of(mail.subject)); !r) return r;
  return s.bind(n + 3, is_receive_time(mail.date));
}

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
constexpr QueryPhrases kPlainQuery{database_texts::kPrepareQuery.lead(), database_texts::kRunQuery.lead()};
constexpr QueryPhrases kFtsQuery{database_texts::kPrepareFtsQuery.lead(), database_texts::kRunFtsQuery.lead()};

// Prepares, binds (through `bind`, which returns the first failure) and reads every row with `read`
// (the row as a mail, by default).
template <class Bind, class Read = decltype(&read_mail)>
auto list_mails(sqlite3* db, std::string_view text, QueryPhrases phrases, Bind&& bind, Read&& read = read_mail)
    -> Result<std::vector<typename std::invoke_result_t<Read, const sql::Stmt&>::value_type>> {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(with_phrase(phrases.prepare, stmt.error()));
  if (auto r = bind(*stmt); !r) return fail(with_phrase(phrases.execute, r.error()));
  std::vector<typename std::invoke_result_t<Read, const sql::Stmt&>::value_type> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(with_phrase(kParseError, row.error()));
    if (!*row) break;
    auto mail = read(*stmt);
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

// Runs one statement with the parameters that `bind` binds; the error gets `phrase` in front.
template <class Bind>
Result<void> run_bound(sqlite3* db, std::string_view text, std::string_view phrase, Bind&& bind) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(with_phrase(phrase, stmt.error()));
  if (auto r = bind(*stmt); !r) return fail(with_phrase(phrase, r.error()));
  if (auto r = stmt->exec(); !r) return fail(with_phrase(phrase, r.error()));
  return {};
}

// Runs one statement with its parameters; the error gets `phrase` in front.
template <class... Args>
Result<void> run(sqlite3* db, std::string_view text, std::string_view phrase, const Args&... args) {
  return run_bound(db, text, phrase, [&](sql::Stmt& s) -> Result<void> {
    if constexpr (sizeof...(args) > 0) return bind_from(s, 1, args...);
    return {};
  });
}

// The same over a batch's prepared statements.
template <class Bind>
Result<void> run_bound(sql::StatementCache& cache, const char* text, std::string_view phrase, Bind&& bind) {
  auto stmt = cache.get(text);
  if (!stmt) return fail(with_phrase(phrase, stmt.error()));
  auto r = bind(**stmt);
  if (r) r = (*stmt)->exec();
  if (!r) return fail(with_phrase(phrase, r.error()));
  return {};
}

template <class... Args>
Result<void> run(sql::StatementCache& cache, const char* text, std::string_view phrase, const Args&... args) {
  return run_bound(cache, text, phrase, [&](sql::Stmt& s) -> Result<void> {
    if constexpr (sizeof...(args) > 0) return bind_from(s, 1, args...);
    return {};
  });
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

constexpr std::string_view kUnindexError = database_texts::kUnindex.lead();
constexpr std::string_view kSaveWriteError = database_texts::kSaveMail.lead();
constexpr std::string_view kSaveIndexError = database_texts::kUpdateIndex.lead();

// A failed opening of a mail write (indexed_write.h) is worded as a failed unindexing.
constexpr OpeningPhrases kOpenMailWrite{kUnindexError, kUnindexError};

// The row, without its index entry (index_mail writes it); the caller holds the connection and a
// transaction or savepoint. `Db` is the connection or a StatementCache over it. `credentials` is the
// detector's verdict on the record: a mail that carries credentials is stored withheld from the AI from
// its first write, whatever the record said.
template <class Db>
Result<void> write_row(Db& db, mail_index::Form form, const MailRecord& mail, bool credentials,
                       const std::string& upsert) {
  if (auto r = mail_index::remove(db, form, mail.id); !r) return fail(with_phrase(kUnindexError, r.error()));
  return run_bound(db, upsert.c_str(), kSaveWriteError,
                   [&](sql::Stmt& s) { return bind_mail(s, mail, credentials); });
}

// `body_text`, when given, is what searchable_body_text made of the record's (non-empty) content.
template <class Db>
Result<void> index_mail(Db& db, mail_index::Form form, const MailRecord& mail,
                        const std::string* body_text = nullptr) {
  // A record without content keeps the stored one, which is then read back for the index.
  const std::string* stored_content = mail.content.empty() ? nullptr : &mail.content;
  if (auto r = mail_index::add(db, form, mail.id, stored_content, body_text); !r)
    return fail(with_phrase(kSaveIndexError, r.error()));
  return {};
}

// The row and its index entry.
template <class Db>
Result<void> write_mail(Db& db, mail_index::Form form, const MailRecord& mail, bool credentials,
                        const std::string& upsert = kUpsertMail, const std::string* body_text = nullptr) {
  if (auto r = write_row(db, form, mail, credentials, upsert); !r) return r;
  return index_mail(db, form, mail, body_text);
}

// What a batch's write needs of each mail besides the record, made on helper threads in the batch's
// order while the writer writes: the credential verdict and the words for the index. Each reads the
// whole message; together they cost as much as the rest of storing it. The writer takes mail i with
// get(i), doing the work itself when no helper has taken it yet.
class BatchPreparation {
 public:
  explicit BatchPreparation(std::span<const MailRecord> mails)
      : mails_(mails), credentials_(mails.size()), body_texts_(mails.size()), ready_(mails.size()) {
    constexpr std::size_t kPerThreadMin = 8;
    const std::size_t helpers = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 4, mails.size() / kPerThreadMin});
    for (std::size_t t = 0; t < helpers; ++t)
      helpers_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed) && take_next()) {
        }
      });
  }
  ~BatchPreparation() { stop_ = true; }  // the helpers stop at their next mail and are joined
  BatchPreparation(const BatchPreparation&) = delete;
  BatchPreparation& operator=(const BatchPreparation&) = delete;

  struct Prepared {
    bool credentials;
    const std::string* body_text;  // what searchable_body_text made of the content; empty without content
  };

  Prepared get(std::size_t i) {
    while (!ready_[i].load(std::memory_order_acquire)) {
      if (!take_next()) ready_[i].wait(false, std::memory_order_acquire);
    }
    return {credentials_[i] != 0, &body_texts_[i]};
  }

 private:
  // Prepares the next mail no one has taken; false when every one is taken.
  bool take_next() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= mails_.size()) return false;
    credentials_[i] = is_ai_sensitive_mail(mails_[i]);
    if (!mails_[i].content.empty()) body_texts_[i] = searchable_body_text(mails_[i].content);
    ready_[i].store(true, std::memory_order_release);
    ready_[i].notify_all();
    return true;
  }

  std::span<const MailRecord> mails_;
  std::vector<char> credentials_;
  std::vector<std::string> body_texts_;
  std::vector<std::atomic<bool>> ready_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> helpers_;  // last: joined before the rest goes
};

}  // namespace

// Every mail is checked for credentials as it is stored, on whichever path it comes, before the write
// takes the connection (the check reads the whole message).
Result<void> DatabaseManager::save_mail(const MailRecord& mail) {
  const bool credentials = is_ai_sensitive_mail(mail);
  auto write = begin_indexed_write(*conn_, kOpenMailWrite);
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
  if (auto r = write_mail(db, write->form, mail, credentials); !r) return r;
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
  return {};
}

Result<std::vector<Result<void>>> DatabaseManager::save_fetched_mails(std::span<const MailRecord> mails) {
  // Every mail is checked for credentials (and its words made) before its row is written, on helper
  // threads ahead of the writer.
  BatchPreparation prepared(mails);
  // A mail that fails must leave nothing of itself and not stop the others, which a savepoint per mail
  // gives. But the full-text index writes out what it has gathered at every savepoint, the engine's own
  // around each row write among them (the row's triggers make it one): one index segment per mail, which
  // costs more than the rest of the write. So the rows are written first and the index entries after
  // them, gathered into one segment; only when a mail fails is the batch rolled back and written again,
  // each mail whole in a savepoint of its own.
  for (bool one_by_one = false;; one_by_one = true) {
    auto write = begin_indexed_write(*conn_, kOpenMailWrite);
    if (!write) return fail(write.error());
    std::vector<Result<void>> outcomes;
    outcomes.reserve(mails.size());
    {
      if (!conn_->batch_statements) conn_->batch_statements = std::make_unique<sql::StatementCache>(write->db);
      sql::StatementCache& cache = *conn_->batch_statements;
      if (!one_by_one) {
        bool failed = false;
        for (std::size_t i = 0; i < mails.size() && !failed; ++i)
          failed = !write_row(cache, write->form, mails[i], prepared.get(i).credentials, kUpsertFetchedMail);
        for (std::size_t i = 0; i < mails.size() && !failed; ++i)
          failed = !index_mail(cache, write->form, mails[i], prepared.get(i).body_text);
        if (failed) continue;  // rolled back as `write` goes
        outcomes.resize(mails.size());
      } else {
        for (std::size_t i = 0; i < mails.size(); ++i) {
          if (auto r = run(cache, "SAVEPOINT one_mail", kSaveWriteError); !r) return fail(r.error());
          const auto [credentials, body_text] = prepared.get(i);
          auto written = write_mail(cache, write->form, mails[i], credentials, kUpsertFetchedMail, body_text);
          if (!written)
            if (auto r = run(cache, "ROLLBACK TO one_mail", kSaveWriteError); !r) return fail(r.error());
          if (auto r = run(cache, "RELEASE one_mail", kSaveWriteError); !r) return fail(r.error());
          outcomes.push_back(std::move(written));
        }
      }
    }
    if (auto r = write->tx.commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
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
  auto write = begin_indexed_write(*conn_, kOpenMailWrite);
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
  if (auto r = mail_index::remove(db, write->form, mail_id); !r) return fail(with_phrase(kUnindexError, r.error()));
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
  if (auto r = mail_index::add(db, write->form, mail_id, content.empty() ? nullptr : &content); !r)
    return fail(with_phrase(kSaveIndexError, r.error()));
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kSaveIndexError, r.error()));
  return updated;
}

Result<std::uint64_t> DatabaseManager::delete_mails(std::span<const std::string> mail_ids) {
  constexpr std::string_view kDeleteError = database_texts::kDeleteMails.lead();
  auto write = begin_indexed_write(*conn_, kOpenMailWrite);
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
  std::uint64_t deleted = 0;
  for (const std::string& id : mail_ids) {
    auto removed = mail_removal::remove(db, write->form, id);
    if (!removed) return fail(removal_error(removed.error(), kUnindexError, kDeleteError));
    if (*removed) ++deleted;
  }
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
  return deleted;
}

namespace {

// A mailbox's list, newest first: by the sortable time, then by the order of storing (the rowid, which
// grows with every row stored). A row an older version stored without a sortable time takes the time
// it was first stored in its place (as a mail whose date does not parse gets it when it is saved).
// Each arm is read in that order from an index of the type and address, and the engine merges the two;
// rows without a sortable time are few.
//
// Parameters: ?1 type, ?2 address, ?3 limit; ?4 and ?5 the time and rowid of a place; ?6 the folder (its
// scope, or a JSON array of the scopes left out); ?7 the search box's text; ?8 the sender type; ?9 the
// rows passed over.
enum class ListPlace { kTop, kAfter, kBefore, kPastOffset };

struct ListShape {
  ListPlace place = ListPlace::kTop;
  enum class Folder { kAll, kOwn, kOthersLeftOut } folder = Folder::kAll;
  bool filtered = false;
  bool by_sender = false;
  bool keys_only = false;  // only the place of each row (k, r), from the narrow index where it serves
  bool from_end = false;   // walked from the list's end (the rows above a place, or counted from the end)
};

// The scope of a mail id as the counters take it ("{address}-{scope}-" of an id ending in a UID).
constexpr const char* kIdScope = "CASE WHEN id GLOB '*[0-9]' THEN rtrim(id, '0123456789') ELSE '' END";

// The conditions that narrow the list (folder, sender type, search box), after those of type and address.
std::string list_narrowing(const ListShape& shape) {
  std::string narrowed;
  if (shape.folder == ListShape::Folder::kOwn) narrowed += std::string(" AND ") + kIdScope + " = ?6";
  if (shape.folder == ListShape::Folder::kOthersLeftOut)
    narrowed += std::string(" AND ") + kIdScope + " NOT IN (SELECT value FROM json_each(?6))";
  if (shape.by_sender) narrowed += " AND sender_type = ?8";
  if (shape.filtered) narrowed += " AND velmora_list_match(subject, from_email, ?7)";
  return narrowed;
}

// The narrow index of the list's places serves what looks at no more than a row's place and id.
const char* place_index(const ListShape& shape) {
  return shape.keys_only && !shape.filtered && !shape.by_sender ? " INDEXED BY idx_mails_list_place" : "";
}

std::string mail_list_query(const ListShape& shape) {
  const std::string narrowed = list_narrowing(shape);
  const bool backwards = shape.from_end || shape.place == ListPlace::kBefore;
  auto arm = [&](const char* time, const char* has_time, const char* index) {
    std::string placed;
    if (shape.place == ListPlace::kAfter) placed = fmt::format(" AND ({}, rowid) < (?4, ?5)", time);
    if (shape.place == ListPlace::kBefore) placed = fmt::format(" AND ({}, rowid) > (?4, ?5)", time);
    const std::string columns = shape.keys_only ? "" : kMailColumnsWithoutContent + ", ";
    return fmt::format("SELECT {}{} AS k, rowid AS r FROM mails{} WHERE mailbox_type = ?1 AND account_email = ?2 "
                       "AND date_utc {}{}{}",
                       columns, time, index, has_time, placed, narrowed);
  };
  return arm("date_utc", "IS NOT NULL", place_index(shape)) + " UNION ALL " + arm("created_at", "IS NULL", "") +
         (backwards ? " ORDER BY k, r LIMIT ?3" : " ORDER BY k DESC, r DESC LIMIT ?3") +
         (shape.place == ListPlace::kPastOffset ? " OFFSET ?9" : "");
}

// A row's place in the list's order as one short text that compares (byte for byte, and as the page
// compares texts) as the order sorts: the time as stored, a tab (below every character of a stored
// time, so a shorter time sorts first as it does in the engine), then the rowid: a rowid of n hex
// digits as the letter n places after 'A' and the digits, a negative one (which the engine never
// gives itself) as '0' and 16 digits of its distance from the least.
constexpr char kKeySeparator = '\t';
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

std::string list_key(std::string_view time, std::int64_t rowid) {
  if (rowid < 0)
    return fmt::format("{}{}0{:016x}", time, kKeySeparator, static_cast<std::uint64_t>(rowid) ^ kSignBit);
  const std::string digits = fmt::format("{:x}", rowid);
  return fmt::format("{}{}{}{}", time, kKeySeparator, static_cast<char>('A' + digits.size() - 1), digits);
}

struct ListKey {
  std::string time;
  std::int64_t rowid = 0;
};

// Reads back exactly what list_key writes, and nothing else.
std::optional<ListKey> read_list_key(std::string_view key) {
  const auto tab = key.find(kKeySeparator);
  if (tab == std::string_view::npos || key.size() < tab + 3) return std::nullopt;
  const std::string_view digits = key.substr(tab + 2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  ListKey place{std::string(key.substr(0, tab)),
                  static_cast<std::int64_t>(key[tab + 1] == '0' ? value ^ kSignBit : value)};
  if (list_key(place.time, place.rowid) != key) return std::nullopt;
  return place;
}

std::string_view column_chars(const sql::Stmt& s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), col));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s.get(), col))};
}

}  // namespace

void write_json(std::string& out, const ListedMail& m) { write_json_with_member(out, m.mail, "sort_key", m.sort_key); }

Result<std::vector<ListedMail>> DatabaseManager::get_mail_list(const std::string& mailbox_type,
                                                               const std::string& account_email, std::uint32_t limit,
                                                               const std::optional<std::string>& after_key) {
  MailListRead read;
  read.after_key = after_key;
  return get_mail_list(mailbox_type, account_email, limit, read);
}

namespace {

// The shape of a read's statement, and its parameters bound: the narrowing of `read` and the place `key`.
ListShape list_shape(const MailListRead& read) {
  ListShape shape;
  shape.from_end = read.from_end;
  if (read.folder_prefix) shape.folder = ListShape::Folder::kOwn;
  else if (!read.other_prefixes.empty()) shape.folder = ListShape::Folder::kOthersLeftOut;
  shape.filtered = !read.filter.empty();
  shape.by_sender = read.sender_type.has_value();
  return shape;
}

Result<void> bind_list(sql::Stmt& s, const ListShape& shape, const std::string& mailbox_type,
                       const std::string& account_email, std::int64_t limit, const MailListRead& read,
                       const ListKey* key, const std::string& needle) {
  // The statement names only the parameters its shape takes (a count, say, takes neither limit nor place).
  const int named = sqlite3_bind_parameter_count(s.get());
  Result<void> bound = bind_from(s, 1, mailbox_type, account_email);
  if (bound && named >= 3) bound = s.bind(3, limit);
  if (bound && key) bound = bind_from(s, 4, key->time, key->rowid);
  if (bound && shape.folder == ListShape::Folder::kOwn) bound = s.bind(6, *read.folder_prefix);
  if (bound && shape.folder == ListShape::Folder::kOthersLeftOut) bound = s.bind(6, nlohmann::json(read.other_prefixes).dump());
  if (bound && shape.filtered) bound = s.bind(7, needle);
  if (bound && shape.by_sender) bound = s.bind(8, *read.sender_type);
  if (bound && shape.place == ListPlace::kPastOffset) bound = s.bind(9, static_cast<std::int64_t>(read.offset));
  return bound;
}

}  // namespace

Result<std::vector<ListedMail>> DatabaseManager::get_mail_list(const std::string& mailbox_type,
                                                               const std::string& account_email, std::uint32_t limit,
                                                               const MailListRead& read) {
  ListShape shape = list_shape(read);
  std::optional<ListKey> key;
  if (const auto& given = read.after_key ? read.after_key : read.before_key) {
    key = read_list_key(*given);
    if (!key) return fail(with_phrase(kPlainQuery.execute, fmt::format(database_texts::kInvalidListKey.pl, *given)));
    shape.place = read.after_key ? ListPlace::kAfter : ListPlace::kBefore;
  }
  const std::string needle = list_filter::needle_of(read.filter);
  constexpr int kKey = static_cast<int>(fields::Table<MailRecord>::fields.size());
  std::lock_guard lock(conn_->mutex);
  // Past an offset without the text or sender filter: the place of the last row passed over, walked in
  // the narrow index, then the rows after it (the rows passed over are never read whole); counted from
  // the end, the rows before the place of the last row passed over from there.
  if (!key && read.offset > 0 && !shape.filtered && !shape.by_sender) {
    ListShape passed = shape;
    passed.place = ListPlace::kPastOffset;
    passed.keys_only = true;
    MailListRead before_it = read;
    before_it.offset = read.offset - 1;
    auto last = list_mails(
        conn_->db, mail_list_query(passed), kPlainQuery,
        [&](sql::Stmt& s) { return bind_list(s, passed, mailbox_type, account_email, 1, before_it, nullptr, needle); },
        [](const sql::Stmt& s) -> Result<ListKey> { return ListKey{std::string(column_chars(s, 0)), s.column_int64(1)}; });
    if (!last) return fail(last.error());
    if (last->empty()) return std::vector<ListedMail>();
    key = std::move(last->front());
    shape.place = read.from_end ? ListPlace::kBefore : ListPlace::kAfter;
  } else if (!key && read.offset > 0) {
    shape.place = ListPlace::kPastOffset;
  }
  auto rows = list_mails(
      conn_->db, mail_list_query(shape), kPlainQuery,
      [&](sql::Stmt& s) {
        return bind_list(s, shape, mailbox_type, account_email, limit, read, key ? &*key : nullptr, needle);
      },
      [](const sql::Stmt& s) -> Result<ListedMail> {
        auto mail = read_mail(s);
        if (!mail) return fail(mail.error());
        return ListedMail{std::move(*mail), list_key(column_chars(s, kKey), s.column_int64(kKey + 1))};
      });
  // The rows above a place, or from the end, come nearest first; the list shows them newest first.
  if (rows && (shape.from_end || shape.place == ListPlace::kBefore)) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::uint64_t> DatabaseManager::count_mail_list(const std::string& mailbox_type,
                                                       const std::string& account_email, const MailListRead& read) {
  ListShape shape = list_shape(read);
  shape.keys_only = true;
  const std::string needle = list_filter::needle_of(read.filter);
  // Without the text and sender filter the rows are what the store's counts per folder scope say (kept
  // by its triggers with every row): a few rows read, not the list walked.
  std::string text;
  if (!shape.filtered && !shape.by_sender) {
    text = "SELECT CAST(total(total) AS INTEGER) FROM mail_counts WHERE mailbox_type = ?1 AND account_email = ?2";
    if (shape.folder == ListShape::Folder::kOwn) text += " AND scope = ?6";
    if (shape.folder == ListShape::Folder::kOthersLeftOut) text += " AND scope NOT IN (SELECT value FROM json_each(?6))";
  } else {
    text = std::string("SELECT count(*) FROM mails") + place_index(shape) +
           " WHERE mailbox_type = ?1 AND account_email = ?2" + list_narrowing(shape);
  }
  std::lock_guard lock(conn_->mutex);
  auto counted = list_mails(
      conn_->db, text, kPlainQuery,
      [&](sql::Stmt& s) {
        return bind_list(s, shape, mailbox_type, account_email, 0, read, nullptr, needle);
      },
      [](const sql::Stmt& s) -> Result<std::uint64_t> { return static_cast<std::uint64_t>(s.column_int64(0)); });
  if (!counted) return fail(counted.error());
  return counted->empty() ? 0 : counted->front();
}

Result<std::vector<MailRecord>> DatabaseManager::get_mails(const std::string& mailbox_type,
                                                           const std::string& account_email, std::uint32_t limit) {
  auto listed = get_mail_list(mailbox_type, account_email, limit);
  if (!listed) return fail(listed.error());
  std::vector<MailRecord> out;
  out.reserve(listed->size());
  for (ListedMail& m : *listed) out.push_back(std::move(m.mail));
  return out;
}

Result<std::vector<MailReadState>> DatabaseManager::get_mail_read_states(const std::string& mailbox_type,
                                                                         const std::string& account_email,
                                                                         std::uint32_t limit) {
  std::lock_guard lock(conn_->mutex);
  // The mail list's order (mail_list_query): the sortable time, or the time first stored for a row
  // without one, then the newest row first. The mailbox-list index gives the rows with a sortable time
  // in its order up to that last tie-break, which the engine would get by sorting the whole mailbox (a
  // sync reads all of it, and the sort was most of the time): each run of equal times is put in rowid
  // order here. The rows without a sortable time are few, sorted by the engine, and merged in.
  struct Key {  // a time as the engine compares it: numbers by value (1 and 1.0 tie) before texts, then blobs
    int kind = SQLITE_NULL;
    double number = 0;
    std::string bytes;
    bool operator==(const Key&) const = default;
    bool operator<(const Key& o) const {
      if (kind != o.kind) return kind < o.kind;  // SQLITE_FLOAT < SQLITE_TEXT < SQLITE_BLOB
      return kind == SQLITE_FLOAT ? number < o.number : bytes < o.bytes;
    }
  };
  struct Row {
    Key key;
    std::int64_t rowid;
    MailReadState state;
  };
  auto read = [&](const char* text, std::vector<Row>& rows, bool cut_at_limit) -> Result<void> {
    auto stmt = sql::Stmt::prepare(conn_->db, text);
    if (!stmt) return fail(with_phrase(kPlainQuery.prepare, stmt.error()));
    if (auto r = bind_from(*stmt, 1, mailbox_type, account_email); !r)
      return fail(with_phrase(kPlainQuery.execute, r.error()));
    sqlite3_stmt* s = stmt->get();
    std::size_t run_start = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(with_phrase(kPlainQuery.execute, row.error()));
      Key key;
      if (*row) {
        switch (sqlite3_column_type(s, 2)) {
          case SQLITE_INTEGER:
          case SQLITE_FLOAT:
            key.kind = SQLITE_FLOAT;
            key.number = sqlite3_column_double(s, 2);
            break;
          default: {
            key.kind = sqlite3_column_type(s, 2);
            const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 2));
            key.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
          }
        }
      }
      if (!*row || (run_start < rows.size() && !(key == rows[run_start].key))) {
        std::sort(rows.begin() + static_cast<std::ptrdiff_t>(run_start), rows.end(),
                  [](const Row& a, const Row& b) { return a.rowid > b.rowid; });
        run_start = rows.size();
        if (!*row || (cut_at_limit && rows.size() >= limit)) return {};
      }
      auto id = stmt->column_text(0);
      if (!id) return fail(with_phrase(kParseError, id.error()));
      rows.push_back({std::move(key), stmt->column_int64(3),
                      MailReadState{std::move(*id), DatabaseManager::parse_unread_from_row(s, 1)}});
    }
  };
  std::vector<Row> dated, undated;
  if (auto r = read("SELECT id, unread, date_utc, rowid FROM mails WHERE mailbox_type = ?1 AND account_email = ?2 "
                    "AND date_utc IS NOT NULL ORDER BY date_utc DESC",
                    dated, true);
      !r)
    return fail(r.error());
  if (auto r = read("SELECT id, unread, created_at, rowid FROM mails WHERE mailbox_type = ?1 AND account_email = ?2 "
                    "AND date_utc IS NULL ORDER BY created_at DESC, rowid DESC",
                    undated, false);
      !r)
    return fail(r.error());
  // Each run came newest first; `later` is whether a comes after b in the list.
  auto later = [](const Row& a, const Row& b) { return a.key == b.key ? a.rowid < b.rowid : a.key < b.key; };
  std::vector<MailReadState> out;
  out.reserve(std::min<std::size_t>(limit, dated.size() + undated.size()));
  std::size_t d = 0, u = 0;
  while (out.size() < limit && (d < dated.size() || u < undated.size())) {
    const bool take_dated = u == undated.size() || (d < dated.size() && later(undated[u], dated[d]));
    out.push_back(std::move(take_dated ? dated[d++].state : undated[u++].state));
  }
  return out;
}

Result<std::uint32_t> DatabaseManager::get_mail_count_for_mailbox(const std::string& mailbox_type,
                                                                  const std::string& account_email) {
  constexpr std::string_view kError = database_texts::kCountMails.lead();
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

Result<std::vector<MailPlace>> DatabaseManager::get_other_mails_with_id_prefix(std::string_view id_prefix,
                                                                                std::span<const MailReadState> known) {
  // The ids that start with the prefix are a range of the id index: from the prefix up to the prefix with
  // its last byte raised (the bytes after a 0xFF carry), or to the end with nothing to raise.
  std::string upper(id_prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (!upper.empty()) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  const std::string range = upper.empty() ? "id >= ?1" : "id >= ?1 AND id < ?2";
  const auto known_here = static_cast<std::size_t>(
      std::count_if(known.begin(), known.end(), [&](const MailReadState& m) { return m.id.starts_with(id_prefix); }));

  std::lock_guard lock(conn_->mutex);
  sql::ReadTransaction tx(conn_->db);
  auto ranged = [&](const std::string& columns) -> Result<sql::Stmt> {
    auto stmt = sql::Stmt::prepare(conn_->db, "SELECT " + columns + " FROM mails WHERE " + range);
    if (!stmt) return fail(with_phrase(kPlainQuery.prepare, stmt.error()));
    if (auto r = stmt->bind(1, id_prefix); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
    if (!upper.empty())
      if (auto r = stmt->bind(2, upper); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
    return stmt;
  };
  auto count = ranged("COUNT(*)");
  if (!count) return fail(count.error());
  auto counted = count->step();
  if (!counted) return fail(with_phrase(kPlainQuery.execute, counted.error()));
  if (*counted && static_cast<std::size_t>(count->column_int64(0)) == known_here) return std::vector<MailPlace>{};

  std::unordered_set<std::string_view> seen;
  for (const MailReadState& m : known)
    if (m.id.starts_with(id_prefix)) seen.insert(m.id);
  std::vector<std::string> others;
  auto ids = ranged("id");
  if (!ids) return fail(ids.error());
  for (;;) {
    auto row = ids->step();
    if (!row) return fail(with_phrase(kPlainQuery.execute, row.error()));
    if (!*row) break;
    auto id = ids->column_text(0);
    if (!id) return fail(with_phrase(kParseError, id.error()));
    if (!seen.contains(*id)) others.push_back(std::move(*id));
  }
  std::vector<MailPlace> out;
  auto place = sql::Stmt::prepare(conn_->db, "SELECT unread, mailbox_type, account_email FROM mails WHERE id = ?1");
  if (!place) return fail(with_phrase(kPlainQuery.prepare, place.error()));
  for (std::string& id : others) {
    sqlite3_reset(place->get());
    if (auto r = place->bind(1, id); !r) return fail(with_phrase(kPlainQuery.execute, r.error()));
    auto row = place->step();
    if (!row) return fail(with_phrase(kPlainQuery.execute, row.error()));
    if (!*row) continue;
    auto type = place->column_text(1);
    auto account = place->column_text(2);
    if (!type || !account) return fail(with_phrase(kParseError, type ? account.error() : type.error()));
    out.push_back({std::move(id), parse_unread_from_row(place->get(), 0), std::move(*type), std::move(*account)});
  }
  return out;
}

Result<std::uint64_t> DatabaseManager::delete_mails_for_mailbox(const std::string& mailbox_type,
                                                                const std::string& account_email) {
  constexpr std::string_view kDeleteError = database_texts::kDeleteMails.lead();
  auto write = begin_indexed_write(*conn_, kOpenMailWrite);
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
  if (auto r = mail_index::remove_mailbox(db, write->form, mailbox_type, account_email); !r)
    return fail(with_phrase(kUnindexError, r.error()));
  if (auto r = run(db, "DELETE FROM mails WHERE mailbox_type = ?1 AND account_email = ?2", kDeleteError,
                   mailbox_type, account_email);
      !r)
    return fail(r.error());
  const auto deleted = static_cast<std::uint64_t>(sqlite3_changes64(db));
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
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
             database_texts::kUpdateMailboxType.lead(), new_mailbox_type, mail_id);
}

Result<bool> DatabaseManager::rekey_mail(const std::string& old_id, const std::string& new_id,
                                        const std::string& mailbox_type, std::optional<bool> unread) {
  constexpr std::string_view kError = database_texts::kUpdateMailId.lead();
  auto write = begin_indexed_write(*conn_, {kError, kUnindexError});
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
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
  if (*had_new) {
    if (auto r = mail_removal::remove(db, write->form, old_id); !r) return fail(with_phrase(kError, r.error().text));
  } else {
    if (auto r = mail_index::remove(db, write->form, old_id); !r) return fail(with_phrase(kError, r.error()));
    if (auto r = run(db, "UPDATE mails SET id = ?2, mailbox_type = ?3, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                     kError, old_id, new_id, mailbox_type);
        !r)
      return fail(r.error());
    if (auto r = run(db, "UPDATE attachments SET mail_id = ?2 WHERE mail_id = ?1", kError, old_id, new_id); !r)
      return fail(r.error());
    if (auto r = mail_index::add(db, write->form, new_id); !r) return fail(with_phrase(kError, r.error()));
  }
  if (unread)
    if (auto r = mail_flags::set_unread(db, new_id, *unread); !r) return fail(with_phrase(kError, r.error()));
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kError, r.error()));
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
  constexpr std::string_view kDeleteError = database_texts::kDeleteMail.lead();
  auto write = begin_indexed_write(*conn_, kOpenMailWrite);
  if (!write) return fail(write.error());
  sqlite3* db = write->db;
  if (auto r = mail_removal::remove(db, write->form, mail_id); !r)
    return fail(removal_error(r.error(), kUnindexError, kDeleteError));
  if (auto r = write->tx.commit(); !r) return fail(with_phrase(kDeleteError, r.error()));
  return {};
}

Result<void> DatabaseManager::mark_mail_as_read(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_unread(conn_->db, mail_id, false); !r)
    return fail(with_phrase(database_texts::kMarkRead.lead(), r.error()));
  return {};
}

Result<void> DatabaseManager::mark_mail_as_unread(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_unread(conn_->db, mail_id, true); !r)
    return fail(with_phrase(database_texts::kMarkUnread.lead(), r.error()));
  return {};
}

Result<void> DatabaseManager::set_mail_ai_sensitive(const std::string& mail_id, bool flag) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = mail_flags::set_ai_sensitive(conn_->db, mail_id, flag); !r)
    return fail(with_phrase(database_texts::kUpdateAiSensitive.lead(), r.error()));
  return {};
}

}  // namespace velmora
