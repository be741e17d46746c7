#pragma once
// The assistant's read-only queries over the user's stored mail. Every function takes a connection
// that the caller owns and uses exclusively for the call; nothing is cached between calls.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "ai_assistant/tools/types.h"
#include "database/sql.h"

namespace velmora::ai_assistant::tools {

// How the assistant's queries read a mail's unread flag: the integer 1 and the listed words in any
// ASCII case count, untrimmed.
inline constexpr std::string_view kUnreadExpression =
    "CASE WHEN lower(CAST(unread AS TEXT)) IN ('1','true','t','yes','y','on') THEN 1 ELSE 0 END";

// True when `table` has a column named exactly `column`.
ToolResult<bool> has_column(sqlite3* db, std::string_view table, std::string_view column);

// One summary from the current row of a statement that selects, in this order: id, subject,
// from_email, from_name, to_email, date, preview, unread, has_attachment, mailbox_type. Texts must be
// valid UTF-8 text values (from_name and to_email may be NULL); the two flags must be integers.
ToolResult<EmailSummary> email_summary_from_row(const sql::Stmt& row);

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

}  // namespace velmora::ai_assistant::tools
