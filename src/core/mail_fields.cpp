#include "core/mail_fields.h"

#include "parsermime/mime_header.h"

namespace velmora {
namespace {

// Subject, sender and recipients as stored: both forms show them alike and differ in the preview alone.
void show_stored_headers(MailRecord& mail) {
  mail.subject = stored_header_text(mail.subject);
  mail.from_email = stored_header_text(mail.from_email);
  mail.to_email = stored_header_text(mail.to_email);
}

}  // namespace

MailRecord& normalize_decoded_mail_fields(MailRecord& mail) {
  show_stored_headers(mail);
  mail.preview = build_preview_from_subject(mail.subject);
  return mail;
}

MailRecord& normalize_context_mail_fields(MailRecord& mail) {
  show_stored_headers(mail);
  mail.preview = stored_header_text(mail.preview);
  return mail;
}

}  // namespace velmora
