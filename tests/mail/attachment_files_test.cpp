// The whole road of a mail's attachments as the core drives it: parse, write files, store rows, list.
#include <gtest/gtest.h>

#include "database/database.h"
#include "parsermime/attachments.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::fixture;
using testing_mime::TempDir;

TEST(AttachmentRows, StoredAndListedOldestFirst) {
  TempDir tmp;
  AppHandle app;
  app.config_dir_override = tmp.path() / "config";
  const std::string user = "ola@example.com";
  auto db = DatabaseManager::open(app, user);
  ASSERT_TRUE(db) << db.error();
  MailRecord mail;
  mail.id = "mail-1";
  mail.subject = "Raport";
  mail.content = fixture("mixed.eml");
  mail.mailbox_type = "inbox";
  mail.account_email = user;
  ASSERT_TRUE(db->save_mail(mail));

  auto found = parse_attachments_from_mime(mail.content);
  ASSERT_EQ(found.size(), 3u);
  std::vector<AttachmentRecord> written;
  for (const auto& a : found) {
    auto rec = save_attachment_to_disk(app, mail.id, a);
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_TRUE(db->save_attachment(*rec));
    written.push_back(*rec);
  }
  auto listed = get_attachments_for_mail(app, user, mail.id);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, written);
  auto none = get_attachments_for_mail(app, user, "no-such-mail");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(AttachmentRows, NoUserGivesTheStoreText) {
  TempDir tmp;
  AppHandle app;
  app.config_dir_override = tmp.path() / "config";
  auto direct = DatabaseManager::open(app, std::nullopt);
  auto listed = get_attachments_for_mail(app, std::nullopt, "m");
  ASSERT_FALSE(direct);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), direct.error());
}

}  // namespace
}  // namespace velmora
