#pragma once
// The writes of a stored mail's two flags, on a connection the caller holds: the store's own methods
// and the assistant, which works on the connection the store lends it, write them the same way.
#include <sqlite3.h>

#include <string_view>

#include "common/result.h"

namespace velmora::mail_flags {

// Sets the mail's `unread` (as 0 or 1) and its `updated_at`; true when a mail has the id. The error is
// the engine's text.
Result<bool> set_unread(sqlite3* db, std::string_view mail_id, bool unread);

// Sets the mail's `ai_sensitive` (as 0 or 1) and its `updated_at`, as set_unread.
Result<bool> set_ai_sensitive(sqlite3* db, std::string_view mail_id, bool sensitive);

}  // namespace velmora::mail_flags
