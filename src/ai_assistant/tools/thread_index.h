#pragma once
// The thread search through the store's thread key (database/thread_key.h), internal to the thread
// search. It gives the list the subject scan gives: the mails whose subject holds the seed's key
// (ASCII case aside), the first 500 of them in time order, of which those with the same key and a
// shared address are the thread; only it finds the mails of that key through their index instead of
// reading every subject, and reads the time-ordered index of subjects only when the window of 500 could
// leave out a mail of the thread.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "ai_assistant/tools/database_query.h"

namespace velmora::ai_assistant::tools::thread_index {

// The subject scan's window: the first this many matching mails in time order.
inline constexpr std::size_t kCandidateLimit = 500;

struct Statements {
  std::string columns;   // "SELECT <the ten summary columns> FROM mails"
  std::string eligible;  // "" or " AND (...)": which mails may be in the answer
};

// Whether the table keeps the thread key with the indexes this way reads (the store's own schema).
ToolResult<bool> available(sqlite3* db, const TableColumns& columns);

// The seed's thread. nullopt when the seed's row cannot be found this way (its subject is no valid
// text, or its key is not stored yet): the caller scans the subjects instead. NOT_FOUND for a seed
// that is not there for the caller; DATABASE_ERROR for any engine failure.
ToolResult<std::optional<std::vector<EmailSummary>>> find(sqlite3* db, std::string_view mail_id,
                                                          const Statements& statements);

// How the thread search decides on one of its candidates: the seed itself; else the same key and,
// when the seed names any address, at least one address in common.
bool belongs_to_thread(const EmailSummary& candidate, const EmailSummary& seed, std::string_view key,
                       const std::set<std::string>& seed_participants);

}  // namespace velmora::ai_assistant::tools::thread_index
