#pragma once
// Stored mails made readable for the page: header fields decoded, the preview rebuilt or decoded.
#include "records/records.h"

namespace velmora {

// Mail lists: subject, sender and recipients decoded, then the preview rebuilt from the decoded subject.
MailRecord& normalize_decoded_mail_fields(MailRecord& mail);

// Earlier mails shown to the composer: subject, sender, recipients and the stored preview each decoded
// as a header text (the preview is neither rebuilt nor shortened).
MailRecord& normalize_context_mail_fields(MailRecord& mail);

}  // namespace velmora
