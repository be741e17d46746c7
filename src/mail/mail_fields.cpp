#include "mail/mail_fields.h"

#include "parsermime/mime_header.h"

namespace velmora {

MailRecord& normalize_decoded_mail_fields(MailRecord& mail) {
  mail.subject = decode_mime_header(mail.subject);
  mail.from_email = decode_mime_header(mail.from_email);
  mail.to_email = decode_mime_header(mail.to_email);
  mail.preview = build_preview_from_subject(mail.subject);
  return mail;
}

MailRecord& normalize_context_mail_fields(MailRecord& mail) {
  mail.subject = decode_mime_header(mail.subject);
  mail.from_email = decode_mime_header(mail.from_email);
  mail.to_email = decode_mime_header(mail.to_email);
  mail.preview = decode_mime_header(mail.preview);
  return mail;
}

}  // namespace velmora
