#pragma once
// Read and unread marks the user made while the server could not be reached: kept per folder in the
// settings ("pending_marks:{address}:{mailbox id}", a JSON object of UID -> seen) until the next two-way
// synchronisation pushes them, so that the sync never turns the user's change back.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/database.h"

namespace velmora {

using PendingMarks = std::map<std::uint32_t, bool>;  // UID -> \Seen wanted

std::string pending_marks_key(std::string_view account_email, std::string_view mailbox_id);
Result<PendingMarks> load_pending_marks(DatabaseManager& db, std::string_view account_email,
                                        std::string_view mailbox_id);
// Writes the marks; an empty set removes the row.
Result<void> save_pending_marks(DatabaseManager& db, std::string_view account_email, std::string_view mailbox_id,
                                const PendingMarks& marks);
// One mark held (`seen` set) or, with nothing, released.
Result<void> hold_pending_mark(DatabaseManager& db, std::string_view account_email, std::string_view mailbox_id,
                               std::uint32_t uid, std::optional<bool> seen);

}  // namespace velmora
