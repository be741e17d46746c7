#pragma once
// Stored mails made ready for the page. Their header fields were decoded once, when the message was
// read, and are shown as stored (stored_header_text): decoding them again would turn a sender's literal
// "=?...?=" into other text.
#include "records/records.h"

namespace velmora {

// Mail lists: subject, sender and recipients as stored, then the preview rebuilt from the subject.
MailRecord& normalize_decoded_mail_fields(MailRecord& mail);

// Earlier mails shown to the composer, and the mails the HTTP API answers with: subject, sender,
// recipients and the stored preview each as a stored header text (the preview is neither rebuilt nor
// shortened). Here in the core, which the HTTP API links without the mail logic.
MailRecord& normalize_context_mail_fields(MailRecord& mail);

}  // namespace velmora
