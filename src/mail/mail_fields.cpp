/*
 * Overwrites the caller's record in place and returns that same record; the two variants differ
 * only in the preview.
 */
#include "mail/mail_fields.h"

#include "parsermime/mime_header.h"

namespace velmora {

MailRecord& normalize_decoded_mail_fields(MailRecord& mail) {
  mail.subject = stored_header_text(mail.subject);
  mail.from_email = stored_header_text(mail.from_email);
  mail.to_email = stored_header_text(mail.to_email);
  // Must follow the subject's decoding, or the preview would carry encoded text; the old preview
  // is discarded.
  mail.preview = build_preview_from_subject(mail.subject);
  return mail;
}

MailRecord& normalize_context_mail_fields(MailRecord& mail) {
  mail.subject = stored_header_text(mail.subject);
  mail.from_email = stored_header_text(mail.from_email);
  mail.to_email = stored_header_text(mail.to_email);
  // Doesn't depend on the subject, so order is free here.
  mail.preview = stored_header_text(mail.preview);
  return mail;
}

}  // namespace velmora
