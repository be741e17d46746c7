// A mail that carries credentials is withheld from the AI from the moment it is stored, on each write
// the store offers (one mail, a fetched batch, content that arrives later), with cases of the shared table.
#include <gtest/gtest.h>

#include <vector>

#include "database/database.h"
#include "database/support/temp_store.h"
#include "support/credential_cases.h"

namespace velmora {
namespace {

using testing::credential_case;
using testing::sample_mail;
using testing::TempStore;

// The cases' mails as the store would get them, under ids of their own.
MailRecord as_mail(const std::string& name, const std::string& id) {
  const auto c = credential_case(name);
  MailRecord m = sample_mail(id);
  m.subject = c.mail.subject;
  m.from_email = c.mail.from_email.empty() ? m.from_email : c.mail.from_email;
  m.to_email = c.mail.to_email.empty() ? m.to_email : c.mail.to_email;
  m.preview = c.mail.preview;
  m.content = c.mail.content;
  m.ai_sensitive = false;  // what every storing path hands over
  return m;
}

class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.open_error(); }
  DatabaseManager& db() { return store_.db(); }
  bool flag(const std::string& id) {
    auto m = db().get_mail_by_id(id);
    EXPECT_TRUE(m && *m) << id;
    return m && *m && (*m)->ai_sensitive;
  }
  TempStore store_;
};

// Codes in the body, in the subject only, in Polish; and mail that only looks like it.
const char* const kCases[] = {"en_verification_code_is", "pl_kod_sms_colon", "en_code_in_subject_only",
                              "pl_code_in_subject_only", "en_code_in_bold_html_only", "en_order_number",
                              "phone_numbers", "en_newsletter_password_prose"};

TEST_F(CredentialStore, EachWriteFlagsWhatTheDetectorFinds) {
  std::vector<MailRecord> batch;
  for (const char* name : kCases) {
    const bool blocked = credential_case(name).blocked;
    ASSERT_TRUE(db().save_mail(as_mail(name, std::string("one-") + name)));
    EXPECT_EQ(flag(std::string("one-") + name), blocked) << name << " through save_mail";
    batch.push_back(as_mail(name, std::string("batch-") + name));
  }
  auto saved = db().save_fetched_mails(batch);
  ASSERT_TRUE(saved) << saved.error();
  for (const char* name : kCases)
    EXPECT_EQ(flag(std::string("batch-") + name), credential_case(name).blocked) << name << " in a batch";

  // Headers first, the body later: the body is checked with the stored headers when it arrives.
  for (const char* name : kCases) {
    MailRecord headers = as_mail(name, std::string("later-") + name);
    const std::string body = headers.content;
    headers.content.clear();
    if (credential_case(name).where == "subject") continue;  // its headers alone give it away
    ASSERT_TRUE(db().save_mail(headers));
    EXPECT_FALSE(flag(headers.id)) << name << ": nothing to find in the headers";
    auto updated = db().update_mail_content(headers.id, body);
    ASSERT_TRUE(updated && *updated) << name;
    EXPECT_EQ(flag(headers.id), credential_case(name).blocked) << name << " once its body arrived";
  }
}

TEST_F(CredentialStore, AFlagIsNeverLoweredByAWrite) {
  // Set by a classification (or the page's detector) on a mail the detector does not flag itself.
  MailRecord m = as_mail("en_order_number", "m1");
  ASSERT_TRUE(db().save_mail(m));
  ASSERT_TRUE(db().set_mail_ai_sensitive("m1", true));
  ASSERT_TRUE(db().save_mail(m));
  EXPECT_TRUE(flag("m1")) << "re-saved";
  std::vector<MailRecord> again{m};
  ASSERT_TRUE(db().save_fetched_mails(again));
  EXPECT_TRUE(flag("m1")) << "fetched again";
  ASSERT_TRUE(db().update_mail_content("m1", "Content-Type: text/plain\r\n\r\nnothing secret\r\n"));
  EXPECT_TRUE(flag("m1")) << "new content";

  // A record that says it is sensitive is stored so, whatever the detector finds.
  MailRecord marked = as_mail("dates", "m2");
  marked.ai_sensitive = true;
  ASSERT_TRUE(db().save_mail(marked));
  EXPECT_TRUE(flag("m2"));

  // Content for a mail that is gone stores nothing.
  auto missing = db().update_mail_content("no-such-mail", credential_case("en_otp_is").mail.content);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace velmora
