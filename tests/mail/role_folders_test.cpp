// Whether mails fetched from a folder may be stored beside the stored ones, judged by the UIDVALIDITY the
// stored ones came under, and whether an action may act on a folder's mail.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/mail_config.h"
#include "database/database.h"
#include "mail/role_folders.h"
#include "mail/sync_state.h"
#include "support/command_fixture.h"

namespace velmora {
namespace {

// Takes a table of cases through admit_fetched_mails: each case gets a fresh store, filled with
// the sync state and mails that stood there before, and asks whether mails fetched under a given
// UIDVALIDITY may join them. The value on record afterwards is compared too, so the answer and its
// side effect are tested together. The same store is then read by folder_record and judged by
// check_folder_unchanged, which has to agree with the admission. That second check comes last and
// so sees a value the admission has just recorded.
constexpr const char* kUser = "a@x.pl";

class RoleFolders : public testing::CommandTest {
 protected:
  static MailRecord stored(const std::string& id, const std::string& type) {
    MailRecord m;
    m.id = id;
    m.subject = "s";
    m.mailbox_type = type;
    m.account_email = kUser;
    return m;
  }
};

TEST_F(RoleFolders, FetchedMailsAreStoredOnlyUnderTheRecordedUidvalidity) {
  const std::vector<Mailbox> mailboxes = {{"a1-inbox", "INBOX", "inbox", "a1", true},
                                          {"a1-work", "INBOX.Work", "inbox", "a1", true},
                                          {"a1-sent", "INBOX.Sent", "sent", "a1", true}};
  struct Case {
    const char* name;
    // Refers into `mailboxes`, which has to be declared before the table so that it outlives it.
    const Mailbox& mailbox;
    std::optional<MailboxSyncState> state;  // before
    std::vector<MailRecord> mails;          // stored before
    std::optional<std::uint32_t> uidvalidity;
    Result<void> admitted;
    std::optional<std::uint32_t> recorded;  // afterwards
  };
  // The first member is the UIDVALIDITY, here 7: fetching under 7 is admitted, under 8 refused,
  // and the refusal leaves 7 on record.
  const MailboxSyncState synced{7, 10, 9, "t", "t"};
  const std::string changed(kFolderChangedText);
  const std::string unverified(kFolderUnverifiedText);
  const std::vector<Case> cases = {
      {"nothing stored, nothing recorded: recorded now", mailboxes[0], std::nullopt, {}, 7, {}, 7},
      {"the recorded one", mailboxes[0], synced, {stored("a@x.pl-inbox-3", "inbox")}, 7, {}, 7},
      {"another one recorded", mailboxes[0], synced, {}, 8, fail(changed), 7},
      {"stored mails of the folder and no record", mailboxes[0], std::nullopt, {stored("a@x.pl-inbox-3", "inbox")},
       7, fail(unverified), std::nullopt},
      {"a state of a server that told none before", mailboxes[0], MailboxSyncState{{}, 4, 3, "t", "t"},
       {stored("a@x.pl-inbox-3", "inbox")}, 7, fail(unverified), std::nullopt},
      {"only another folder's mails of the type", mailboxes[0], std::nullopt,
       {stored("a@x.pl-inbox-INBOX.Work-3", "inbox")}, 7, {}, 7},
      {"the other folder has them", mailboxes[1], std::nullopt, {stored("a@x.pl-inbox-INBOX.Work-3", "inbox")}, 7,
       fail(unverified), std::nullopt},
      {"a local copy of a sent mail names no UID", mailboxes[2], std::nullopt,
       {stored("a@x.pl-sent-local-1765781375000", "sent")}, 7, {}, 7},
      {"a server that tells none cannot be checked", mailboxes[0], synced, {}, std::nullopt, {}, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case.
    auto d = DatabaseManager::open(app_->paths, "u" + std::to_string(++n));
    ASSERT_TRUE(d) << d.error();
    if (c.state) {
      ASSERT_TRUE(save_mailbox_sync_state(*d, kUser, c.mailbox.id, *c.state));
    }
    for (const MailRecord& m : c.mails) ASSERT_TRUE(d->save_mail(m));

    EXPECT_EQ(admit_fetched_mails(*d, mailboxes, c.mailbox, kUser, c.uidvalidity), c.admitted);
    auto after = load_mailbox_sync_state(*d, kUser, c.mailbox.id);
    ASSERT_TRUE(after) << after.error();
    // A missing state and a state without a UIDVALIDITY both come out as nullopt, so the
    // "unverified" cases show that a refusal records nothing.
    EXPECT_EQ(*after ? (*after)->uidvalidity : std::nullopt, c.recorded);

    // An action checks the same way once the folder is selected.
    auto record = folder_record(*d, mailboxes, c.mailbox, kUser);
    ASSERT_TRUE(record) << record.error();
    imap::SelectInfo selected;
    selected.uidvalidity = c.uidvalidity;
    EXPECT_EQ(check_folder_unchanged(*record, selected), c.admitted);
  }
}

}  // namespace
}  // namespace velmora
