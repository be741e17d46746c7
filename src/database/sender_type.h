#pragma once
// The classifiers' verdict column, written alone: a run that read its mails long ago neither brings
// back a mail deleted since nor reverts any other column that changed meanwhile.
#include <string>

#include "common/result.h"
#include "database/database.h"

namespace velmora {

// Sets `sender_type` (and `updated_at`) of a stored mail; true when a mail took it, false when no mail
// has that id. Fails with "Błąd aktualizacji sender_type: {}".
Result<bool> update_mail_sender_type(DatabaseManager& db, const std::string& mail_id, const std::string& sender_type);

// The same, only while the mail has no verdict yet (none, or the empty text that a mail saved without one
// holds); false also when one was written meanwhile.
Result<bool> set_mail_sender_type_if_unset(DatabaseManager& db, const std::string& mail_id,
                                           const std::string& sender_type);

}  // namespace velmora
