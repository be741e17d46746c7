#pragma once
// The assistant's read-only queries over the user's stored mail. Every function takes a connection
// that the caller owns and uses exclusively for the call; nothing is cached between calls.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ai_assistant/tools/types.h"
#include "common/result.h"
#include "database/sql.h"

namespace velmora::ai_assistant::tools {

// The store keeps a mail's `unread` and `ai_sensitive` as 0 or 1 and rewrites any other stored form
// when it opens, so the queries read the stored integers. A mail counts as unread only for the stored
// 1, and takes part in what reaches the model only for the stored 0: any value the store has not yet
// rewritten keeps the mail away from the model.
inline constexpr std::string_view kUnreadColumn = "(unread = 1)";
// The unary plus keeps the planner off the index of `ai_sensitive`: nearly every mail passes, so that
// index would fetch nearly every row and sort them all, where the date's covering indexes read only as
// far as the answer needs (at 100,000 mails a search took half a second that way). Same rows either way:
// the column holds integers, and an integer compares alike with or without the column's affinity.
inline constexpr std::string_view kEligibleForModel = "+ai_sensitive = 0";
inline constexpr std::string_view kMarkedSensitive = "(ai_sensitive IS NOT 0)";

// True when `table` has a column named exactly `column`.
ToolResult<bool> has_column(sqlite3* db, std::string_view table, std::string_view column);

// The column names of a table as they are now, read once for every shape decision of one call.
struct TableColumns {
  std::vector<std::string> names;
  // True when the table has a column named exactly `column`.
  bool has(std::string_view column) const;
};
ToolResult<TableColumns> table_columns(sqlite3* db, std::string_view table);

// One summary from the current row of a statement that selects, in this order: id, subject,
// from_email, from_name, to_email, date, preview, unread, has_attachment, mailbox_type. Texts must be
// valid UTF-8 text values (from_name and to_email may be NULL); the two flags must be integers.
ToolResult<EmailSummary> email_summary_from_row(const sql::Stmt& row);

// Every remaining row of a bound statement of that shape as summaries; no partial list on failure.
ToolResult<std::vector<EmailSummary>> read_summary_rows(sql::Stmt& stmt);

// A column that must hold valid UTF-8 text; DATABASE_ERROR naming the column otherwise.
ToolResult<std::string> checked_text(const sql::Stmt& row, int col);

struct ThreadOptions {
  // Leaves out mail marked sensitive: set whenever the result may reach an AI provider.
  bool exclude_ai_sensitive = true;
};

// The stored mails of the seed's conversation, oldest first: by thread id where the table keeps one
// and the seed has it, else by the subject without reply prefixes and at least one shared address.
// NOT_FOUND when no (eligible) mail has the id; DATABASE_ERROR for any engine failure.
ToolResult<std::vector<EmailSummary>> get_email_thread(sqlite3* db, std::string_view mail_id,
                                                       ThreadOptions options = {});

// The subject as a thread key: trimmed, lower-cased, leading "re:", "fw:", "fwd:" and "odp:" removed
// in any number, runs of white space collapsed to one blank.
std::string normalize_subject_for_thread(std::string_view subject);

// The lower-cased addresses (pieces holding '@') of a sender and a recipient text.
std::set<std::string> participants_set(std::string_view from, std::string_view to);

// ---- mail search and statistics (they feed the model, so sensitive mail never takes part) ----

// The arguments of the mail search.
struct SearchEmailsParams {
  std::string query;
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<std::string> subject{};
  std::optional<std::string> date_from{};
  std::optional<std::string> date_to{};
  std::optional<bool> has_attachment{};
  std::optional<bool> is_unread{};
  std::optional<std::uint32_t> limit{};
  bool operator==(const SearchEmailsParams&) const = default;
};

// Reads the arguments from an object by key (unknown keys ignored, null for absent) or from an array
// of the nine fields in order; the error describes the first fault ("missing field `query`").
Result<SearchEmailsParams> read_search_emails_params(const nlohmann::json& value);

// Mails matching every given filter, newest first, at most `limit` (10 when absent, never above 100).
// Text filters are substring patterns of LIKE; date bounds are days (YYYY-MM-DD, inclusive) or times.
ToolResult<std::vector<EmailSummary>> search_emails(sqlite3* db, const SearchEmailsParams& params);

struct EmailStats {
  std::uint32_t total = 0;
  std::uint32_t unread = 0;
  std::uint32_t with_attachments = 0;
  std::vector<std::pair<std::string, std::uint32_t>> by_sender;  // at most 10, most frequent first
  std::vector<std::pair<std::string, std::uint32_t>> by_day;     // at most 30, latest day first
  bool operator==(const EmailStats&) const = default;
};

void to_json(nlohmann::json& j, const EmailStats& s);

// Counts over the stored mail between the optional date bounds (read as search_emails reads them).
ToolResult<EmailStats> get_email_statistics(sqlite3* db, const std::optional<std::string>& date_from,
                                            const std::optional<std::string>& date_to);

}  // namespace velmora::ai_assistant::tools
