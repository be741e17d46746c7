/*
 * Keeps assistant conversations in two SQLite tables and holds the history of one conversation in
 * memory within a token budget. A history is loaded from its rows, grows as messages are added and
 * reaches the database again only through an explicit save; loading and adding both end in the
 * same trimming step, which relies on the running token total matching the held messages. Rows are
 * read through strict column helpers, so a wrong type or broken UTF-8 turns into an error instead
 * of a silently converted value. The table operations keep no state of their own and need the
 * tables to exist first.
 */
#include "ai_assistant/memory.h"

#include <cmath>
#include <limits>

#include "ai_assistant/ai_assistant_texts.h"
#include "common/clock_text.h"
#include "common/utf8.h"
#include "database/conversation_tables.h"
#include "database/sql.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// A column that must hold text in valid UTF-8.
Result<std::string> text_column(const sql::Stmt& row, int col) {
  // The index in the UTF-8 message is the column's, not the position of the bad byte.
  auto t = row.column_text(col);
  if (!t) return fail(t.error());
  if (!is_valid_utf8(*t)) return fail("Invalid UTF-8 sequence at index " + std::to_string(col));
  return t;
}

// NULL is a successful empty optional; a value that is present must still pass the UTF-8 check of
// text_column.
Result<std::optional<std::string>> optional_text_column(const sql::Stmt& row, int col) {
  if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text_column(row, col);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// SQLite's own integer read quietly converts NULL or text to a number, often 0, so the stored type
// is checked before the value is taken.
Result<std::int64_t> integer_column(const sql::Stmt& row, int col) {
  if (row.column_type(col) != SQLITE_INTEGER)
    return fail(std::string("Invalid column type at index ") + std::to_string(col) + ", name: " +
                sqlite3_column_name(row.get(), col));
  return row.column_int64(col);
}

// The range is checked before narrowing: 2147483648 is an error here, where a bare cast would give
// -2147483648.
Result<std::int32_t> int32_column(const sql::Stmt& row, int col) {
  auto v = integer_column(row, col);
  if (!v) return fail(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return fail("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col));
  return static_cast<std::int32_t>(*v);
}

// Runs a statement that returns no rows, binding the texts in order.
template <class... Ts>
Result<void> run(sqlite3* db, std::string_view text, const Ts&... params) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  // The comma fold binds left to right, so the first argument goes to parameter 1, the second to 2
  // and so on. After a failed bind the remaining ones are skipped and the first error is kept.
  Result<void> bound;
  ((bound = bound ? stmt->bind(++index, params) : bound), ...);
  if (!bound) return fail(bound.error());
  return stmt->exec();
}

// Reads by position, so the query must select its columns in the order of kConversationColumns.
// Any nonzero is_active counts as active.
Result<Conversation> conversation_from_row(const sql::Stmt& row) {
  Conversation c;
  auto id = text_column(row, 0);
  if (!id) return fail(id.error());
  auto owner = text_column(row, 1);
  if (!owner) return fail(owner.error());
  auto title = optional_text_column(row, 2);
  if (!title) return fail(title.error());
  auto created = text_column(row, 3);
  if (!created) return fail(created.error());
  auto updated = text_column(row, 4);
  if (!updated) return fail(updated.error());
  auto active = integer_column(row, 5);
  if (!active) return fail(active.error());
  c.id = std::move(*id);
  c.user_email = std::move(*owner);
  c.title = std::move(*title);
  c.created_at = std::move(*created);
  c.updated_at = std::move(*updated);
  c.is_active = *active != 0;
  return c;
}

// Serves queries that take one text parameter and select kConversationColumns. Rows keep the order
// of the query, no match gives an empty vector, and one unreadable row fails the whole list.
Result<std::vector<Conversation>> conversations(sqlite3* db, std::string_view text, const std::string& param) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, param); !r) return fail(r.error());
  std::vector<Conversation> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto c = conversation_from_row(*stmt);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
}

// The trailing space lets callers append their WHERE clause directly. Changing the column order
// means changing the indexes in conversation_from_row.
constexpr std::string_view kConversationColumns =
    "SELECT id, user_email, title, created_at, updated_at, is_active FROM ai_conversations ";

// `text` when it fits `limit` bytes, else its beginning cut to `limit - 3` bytes and "...".
std::string shortened(const std::string& text, std::size_t limit) {
  // `limit` must be at least 3, or the unsigned `limit - 3` wraps round. With a limit of 50, a
  // text of 60 ASCII bytes becomes 47 bytes plus the dots, 50 in all; the result can be a little
  // shorter when the cut would split a character.
  if (text.size() <= limit) return text;
  return std::string(cut_at_char_boundary(text, limit - 3)) + "...";
}

}  // namespace

std::string_view role_text(MessageRole role) {
  switch (role) {
    case MessageRole::kSystem: return "system";
    case MessageRole::kUser: return "user";
    case MessageRole::kAssistant: return "assistant";
    case MessageRole::kFunction: return "function";
  }
  // Reached only by a value outside the four enumerators.
  return "user";
}

// An unknown stored word does not fail the load, but if the message is still held at the next
// save, its row is rewritten with "user".
MessageRole role_from_str(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (lower == "system") return MessageRole::kSystem;
  if (lower == "assistant") return MessageRole::kAssistant;
  if (lower == "function") return MessageRole::kFunction;
  return MessageRole::kUser;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output; plain json would sort them.
nlohmann::ordered_json to_ordered_json(const ConversationMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["conversation_id"] = m.conversation_id;
  j["role"] = role_text(m.role);
  j["content"] = m.content;
  j["tokens"] = m.tokens;
  j["created_at"] = m.created_at;
  if (m.debug_info) j["debug_info"] = *m.debug_info;
  return j;
}

// Counts bytes, not characters, so accented text weighs more than ASCII of the same length. Ten
// bytes give 2.5, rounded up to 3; an empty text gives 0.
std::uint64_t estimate_tokens(std::string_view content) {
  const float estimate = std::ceil(static_cast<float>(content.size()) * 0.25f);
  if (!(estimate > 0.0f)) return 0;
  // As a float this literal is 2^64, the first value that no longer fits; converting it to the
  // integer type would be undefined, so the result stops at the maximum.
  if (estimate >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

// The result is a view into `text` and lives no longer than it. For "aé", three bytes, and a limit
// of 2, the byte at index 2 is a continuation byte, so the cut moves back to 1 and leaves "a".
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back over continuation bytes to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// ---- ConversationMemory ----

ConversationMemory::ConversationMemory(std::string conversation_id, std::uint64_t max_tokens)
    : conversation_id_(std::move(conversation_id)), max_tokens_(max_tokens) {}

// With a budget of 4000 and a system message of 100 tokens followed by messages of 3000 and 2000,
// the total of 5100 drops the 3000 one and leaves 2100. Two messages stay even when they exceed
// the budget, and the newest is never dropped. Only the held copy shrinks: the rows already stored
// remain and are read again by the next load.
void ConversationMemory::trim() {
  while (total_tokens_ > max_tokens_ && messages_.size() >= 3) {
    const std::size_t drop = messages_.front().role == MessageRole::kSystem ? 1 : 0;
    const std::uint64_t tokens = messages_[drop].tokens;
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(drop));
    // The unsigned sum can have wrapped when stored counts are huge, so the subtraction stops at 0
    // instead of wrapping again.
    total_tokens_ = tokens > total_tokens_ ? 0 : total_tokens_ - tokens;
  }
}

// An id without messages gives an empty memory, not an error, while a single unreadable column
// fails the whole load.
Result<ConversationMemory> ConversationMemory::load_from_db(sqlite3* db, const std::string& conversation_id,
                                                            std::optional<std::uint64_t> budget) {
  ConversationMemory memory(conversation_id, budget.value_or(kDefaultTokenBudget));
  auto stmt = sql::Stmt::prepare(db,
                                 "SELECT id, conversation_id, role, content, tokens, created_at, debug_info "
                                 "FROM ai_messages WHERE conversation_id = ?1 ORDER BY created_at ASC");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, conversation_id); !r) return fail(r.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ConversationMessage m;
    auto id = text_column(*stmt, 0);
    if (!id) return fail(id.error());
    auto conv = text_column(*stmt, 1);
    if (!conv) return fail(conv.error());
    auto role = text_column(*stmt, 2);
    if (!role) return fail(role.error());
    auto content = text_column(*stmt, 3);
    if (!content) return fail(content.error());
    auto tokens = int32_column(*stmt, 4);
    if (!tokens) return fail(tokens.error());
    auto created = text_column(*stmt, 5);
    if (!created) return fail(created.error());
    auto debug = optional_text_column(*stmt, 6);
    if (!debug) return fail(debug.error());
    m.id = std::move(*id);
    m.conversation_id = std::move(*conv);
    m.role = role_from_str(*role);
    m.content = std::move(*content);
    // Widened as the stored signed value; a negative count reads as a huge one, as the wire form does.
    m.tokens = static_cast<std::uint64_t>(static_cast<std::int64_t>(*tokens));
    m.created_at = std::move(*created);
    if (*debug) {
      // Parsing without exceptions: text that is not valid JSON leaves debug_info absent, and the
      // message itself still loads.
      json parsed = json::parse(**debug, nullptr, false);
      if (!parsed.is_discarded()) m.debug_info = std::move(parsed);
    }
    memory.total_tokens_ += m.tokens;
    memory.messages_.push_back(std::move(m));
  }
  // Trimming waits until all rows are in, so that the total is complete and the newest messages
  // are the ones that survive.
  memory.trim();
  return memory;
}

// Nothing reaches the database here; the message is stored only if save_to_db runs later. The
// caller gets its own copy, so changing it does not affect the held message.
ConversationMessage ConversationMemory::add_message_with_debug(MessageRole role, std::string content,
                                                               std::optional<json> debug_info) {
  ConversationMessage m;
  m.id = new_uuid_v4();
  m.conversation_id = conversation_id_;
  m.role = role;
  // Must come before the next line, which moves the content away.
  m.tokens = estimate_tokens(content);
  m.content = std::move(content);
  m.created_at = rfc3339_utc_now();
  m.debug_info = std::move(debug_info);
  total_tokens_ += m.tokens;
  messages_.push_back(m);
  trim();
  return m;
}

ConversationMessage ConversationMemory::add_message(MessageRole role, std::string content) {
  return add_message_with_debug(role, std::move(content), std::nullopt);
}

// An early return skips the commit, so the conversation row and the messages written before a
// failure are given up together.
Result<void> ConversationMemory::save_to_db(sqlite3* db) const {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Another saver may create the row meanwhile; the row that exists is kept as it is.
  if (auto r = run(db,
                   "INSERT INTO ai_conversations (id, user_email, created_at, updated_at, is_active) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO NOTHING",
                   conversation_id_, std::string(kPlaceholderOwner), rfc3339_utc_now(), rfc3339_utc_now(), true);
      !r)
    return fail(r.error());
  // One prepared statement serves all messages. REPLACE lets messages that were loaded earlier be
  // written again on each save, taking the place of the row they would clash with.
  auto stmt = sql::Stmt::prepare(db,
                                 "INSERT OR REPLACE INTO ai_messages (id, conversation_id, role, content, tokens, "
                                 "created_at, debug_info) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return fail(stmt.error());
  for (const auto& m : messages_) {
    std::optional<std::string> debug;
    if (m.debug_info) {
      try {
        // dump() throws on text that is not valid UTF-8; the message is then saved without its
        // debug info instead of failing the whole save.
        debug = m.debug_info->dump();
      } catch (const json::exception&) {
        debug.reset();
      }
    }
    Result<void> r;
    // Each step runs only while the earlier ones succeeded, so the first error is the one returned
    // and a partly bound row is never executed.
    if (r) r = stmt->bind(1, m.id);
    if (r) r = stmt->bind(2, m.conversation_id);
    if (r) r = stmt->bind(3, role_text(m.role));
    if (r) r = stmt->bind(4, m.content);
    // Written as the signed 32-bit count the column has always held.
    if (r) r = stmt->bind(5, static_cast<std::int64_t>(static_cast<std::int32_t>(m.tokens)));
    if (r) r = stmt->bind(6, m.created_at);
    if (r) r = stmt->bind(7, debug);
    if (r) r = stmt->exec();
    if (!r) return fail(r.error());
    // SQLite refuses new bindings on a statement that has been stepped but not reset, and a reset
    // alone keeps the old values, so both calls are needed before the next message.
    sqlite3_reset(stmt->get());
    sqlite3_clear_bindings(stmt->get());
  }
  return tx->commit();
}

std::vector<json> ConversationMemory::format_for_api() const {
  std::vector<json> out;
  out.reserve(messages_.size());
  for (const auto& m : messages_) out.push_back(json{{"role", role_text(m.role)}, {"content", m.content}});
  return out;
}

// The list and its total must be reset together, or trim would work with a wrong sum. The id and
// budget stay, so the memory can be used again; stored rows are not touched.
void ConversationMemory::clear() {
  messages_.clear();
  total_tokens_ = 0;
}

// ---- ConversationDb ----

Result<void> ConversationDb::init_tables(sqlite3* db) { return create_conversation_tables(db); }

// A missing conversation is a success with an empty optional, which keeps it apart from a database
// error.
Result<std::optional<Conversation>> ConversationDb::get_conversation(sqlite3* db, const std::string& id) {
  auto list = conversations(db, std::string(kConversationColumns) + "WHERE id = ?1", id);
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<Conversation>();
  return std::optional<Conversation>(std::move(list->front()));
}

Result<bool> ConversationDb::insert_conversation_if_absent(sqlite3* db, const std::string& id,
                                                           const std::string& user_email,
                                                           const std::optional<std::string>& title) {
  if (auto r = run(db,
                   "INSERT INTO ai_conversations (id, user_email, title, created_at, updated_at, is_active) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO NOTHING",
                   id, user_email, title, rfc3339_utc_now(), rfc3339_utc_now(), true);
      !r)
    return fail(r.error());
  // SQLite reports the changes of the latest completed write on this connection, so no other write
  // may come between the insert and this line. A skipped conflict counts 0 and gives false.
  return sqlite3_changes64(db) > 0;
}

// An id that matches no row is a success too.
Result<void> ConversationDb::delete_conversation(sqlite3* db, const std::string& id) {
  return run(db, "DELETE FROM ai_conversations WHERE id = ?", id);
}

// The title and preview come from the oldest message with the user role, which is NULL when there
// is none; the count covers messages of every role.
Result<std::vector<json>> ConversationDb::get_conversations_list(sqlite3* db, const std::optional<std::string>& owner) {
  auto stmt = sql::Stmt::prepare(
      db,
      "SELECT c.id, c.user_email, c.title, c.created_at, c.updated_at, (SELECT content FROM ai_messages WHERE "
      "conversation_id = c.id AND role = 'user' ORDER BY created_at ASC LIMIT 1) as first_message, (SELECT "
      "COUNT(*) FROM ai_messages WHERE conversation_id = c.id) as message_count FROM ai_conversations c WHERE "
      "c.user_email = ?1 AND c.is_active = 1 ORDER BY c.updated_at DESC");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, owner.value_or("default")); !r) return fail(r.error());
  std::vector<json> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto id = text_column(*stmt, 0);
    if (!id) return fail(id.error());
    auto user = text_column(*stmt, 1);
    if (!user) return fail(user.error());
    auto title = optional_text_column(*stmt, 2);
    if (!title) return fail(title.error());
    auto created = text_column(*stmt, 3);
    if (!created) return fail(created.error());
    auto updated = text_column(*stmt, 4);
    if (!updated) return fail(updated.error());
    auto first = optional_text_column(*stmt, 5);
    if (!first) return fail(first.error());
    auto count = integer_column(*stmt, 6);
    if (!count) return fail(count.error());

    // A stored title wins even when it is empty, then the first user message, then the fixed
    // untitled text. For an untitled conversation whose first message has 80 ASCII bytes, the
    // title is 47 bytes plus dots, while the preview below shows the message whole.
    std::string shown_title = *title ? **title : *first ? shortened(**first, 50) : std::string(ai_assistant_texts::kUntitledConversation.pl);
    std::string preview = *first ? shortened(**first, 100) : std::string();
    out.push_back(json{{"id", std::move(*id)},
                       {"user_email", std::move(*user)},
                       {"title", std::move(shown_title)},
                       {"created_at", std::move(*created)},
                       {"updated_at", std::move(*updated)},
                       {"preview", std::move(preview)},
                       {"message_count", *count}});
  }
}

// A plain insert: an id that already exists is an error here, unlike in
// insert_conversation_if_absent. The returned record holds the very values that were bound, so the
// row need not be read back.
Result<Conversation> ConversationDb::create_conversation(sqlite3* db, const std::string& owner,
                                                         const std::optional<std::string>& title) {
  Conversation c;
  c.id = new_uuid_v4();
  c.user_email = owner;
  c.title = title;
  c.created_at = rfc3339_utc_now();
  c.updated_at = rfc3339_utc_now();
  c.is_active = true;
  if (auto r = run(db,
                   "INSERT INTO ai_conversations (id, user_email, title, created_at, updated_at, is_active) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   c.id, c.user_email, c.title, c.created_at, c.updated_at, true);
      !r)
    return fail(r.error());
  return c;
}

// Without `active_only`, deactivated conversations are returned as well, and is_active tells them
// apart.
Result<std::vector<Conversation>> ConversationDb::get_user_conversations(sqlite3* db, const std::string& owner,
                                                                         bool active_only) {
  return conversations(db,
                       std::string(kConversationColumns) +
                           (active_only ? "WHERE user_email = ?1 AND is_active = 1 ORDER BY updated_at DESC"
                                        : "WHERE user_email = ?1 ORDER BY updated_at DESC"),
                       owner);
}

// The unnumbered placeholders are filled in argument order, so the title must be passed before the
// id.
Result<void> ConversationDb::update_title(sqlite3* db, const std::string& id, const std::string& title) {
  return run(db, "UPDATE ai_conversations SET title = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", title, id);
}

// The row stays: get_conversation still finds it with is_active false, while the lists limited to
// active conversations leave it out.
Result<void> ConversationDb::deactivate_conversation(sqlite3* db, const std::string& id) {
  return run(db, "UPDATE ai_conversations SET is_active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?", id);
}

}  // namespace velmora::ai_assistant
