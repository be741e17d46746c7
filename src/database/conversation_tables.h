#pragma once
// The assistant's two conversation tables belong to the store's schema: every opening creates them
// with the other tables, and the assistant's commands run the same statements before they use them.
#include <sqlite3.h>

#include "common/result.h"

namespace velmora {

// Creates `ai_conversations` and `ai_messages` with its index where they are missing and adds the
// column an earlier layout lacks. The error is the engine's text of the first statement that failed.
Result<void> create_conversation_tables(sqlite3* db);

}  // namespace velmora
