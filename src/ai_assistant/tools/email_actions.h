#pragma once
// The assistant's mail actions. They change only the store, each one property of the mail, one id at a
// time: a failure stops the walk and keeps what earlier ids changed.
#include <cstdint>
#include <span>
#include <string>

#include <sqlite3.h>

#include "ai_assistant/tools/types.h"

namespace velmora::ai_assistant::tools {

// Puts the mails into the archive mailbox and marks them read; gives how many ids matched a mail.
ToolResult<std::uint32_t> archive_emails(sqlite3* db, std::span<const std::string> ids);

// Sets the read state; gives how many ids matched a mail.
ToolResult<std::uint32_t> mark_emails_as_read(sqlite3* db, std::span<const std::string> ids, bool read);

// Removes the mails with their index entries (and, by cascade, their attachment rows); gives how many
// mails went.
ToolResult<std::uint32_t> delete_emails(sqlite3* db, std::span<const std::string> ids);

}  // namespace velmora::ai_assistant::tools
