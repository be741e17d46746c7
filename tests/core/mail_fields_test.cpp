// Stored mails made ready for the page: the list form and the context form (the composer's and the HTTP
// API's).
#include "core/mail_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

MailRecord sample() {
  MailRecord m;
  m.id = "m1";
  m.subject = "=?UTF-8?B?WmHFvMOzxYLEhw==?=";
  m.from_email = "=?utf-8?q?Jan_Kowalski?= <jan@example.com>";
  m.to_email = "ola@example.com";
  m.date = "Mon, 1 Jan 2024 10:00:00 +0000";
  m.content = "=?utf-8?q?raw?=";
  m.preview = "stored preview";
  m.mailbox_type = "inbox";
  m.account_email = "ola@example.com";
  m.original_mailbox = "=?utf-8?q?x?=";
  m.created_at = "c";
  m.updated_at = "u";
  return m;
}

// Stored header fields were decoded when their message was read: what looks like an encoded word in
// them is the sender's text.
TEST(NormalizeDecodedMailFields, KeepsStoredHeadersAndRebuildsPreview) {
  MailRecord m = sample();
  m.subject = "  " + sample().subject + "\r\n";
  MailRecord expected = sample();
  expected.preview = sample().subject;
  EXPECT_EQ(normalize_decoded_mail_fields(m), expected);
}

TEST(NormalizeDecodedMailFields, EmptyAndBlankFields) {
  MailRecord m = sample();
  m.subject = "";
  m.to_email = "";
  normalize_decoded_mail_fields(m);
  EXPECT_EQ(m.subject, "Brak");
  EXPECT_EQ(m.preview, "Brak");
  EXPECT_EQ(m.to_email, "Brak");
  m.subject = "   ";
  normalize_decoded_mail_fields(m);
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.preview, "Brak podglądu");
}

TEST(NormalizeContextMailFields, KeepsStoredPreview) {
  MailRecord m = sample();
  m.preview = "  =?utf-8?q?Podgl=C4=85d?= " + std::string(60, 'x');
  MailRecord expected = sample();
  expected.preview = "=?utf-8?q?Podgl=C4=85d?= " + std::string(60, 'x');
  EXPECT_EQ(normalize_context_mail_fields(m), expected);
  m.preview = "";
  normalize_context_mail_fields(m);
  EXPECT_EQ(m.preview, "Brak");
}

}  // namespace
}  // namespace velmora
