#pragma once
// Storing a mail with its attachments (used by the command and by sending, for the local copy), and the
// attachment rows of a stored mail.
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "database/database.h"
#include "records/records.h"

namespace velmora {

// The current user's database gets the mail; when it has content, its attachments are parsed out,
// written to the attachments folder and recorded. Only the mail decides success.
Result<void> save_mail_to_db(App& app, const MailRecord& mail);

// Which log lines the replacement writes: saving a mail, or listing its attachments.
enum class AttachmentLog { kSave, kListing };

// Deletes the mail's attachment rows, then stores a row for every attachment of `content`: the earlier
// row and its file where that file still holds the attachment, else a newly written file. Failures are
// logged and passed over.
void replace_mail_attachments(App& app, DatabaseManager& db, const std::string& mail_id, std::string_view content,
                              AttachmentLog log_kind);

// The stored attachment rows of a mail, its attachments first parsed again out of its stored content
// (when it has some) and replaced as above; oldest first.
Result<std::vector<AttachmentRecord>> get_attachments_for_mail_from_db(App& app, const std::string& mail_id);

}  // namespace velmora
