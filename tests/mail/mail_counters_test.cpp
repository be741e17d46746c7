// The mailbox counters counted in the store: each mail in the folder its id names, and per kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_counters.h"

namespace velmora {
namespace {

Mailbox box(std::string id, std::string name, std::string type) {
  return Mailbox{std::move(id), std::move(name), std::move(type), "acc", true};
}

MailCountKey mail(std::string id, std::string type, bool unread, std::string email = "o@e.pl") {
  return MailCountKey{std::move(id), std::move(type), std::move(email), unread};
}

// The page's own counting gives the same numbers for this store (its tree test holds the twin case).
TEST(MailCounters, EachMailCountsInTheFolderItsIdNamesUnderADotSeparatedServer) {
  Config config;
  Account account;
  account.id = "acc";
  account.email = "o@e.pl";
  config.accounts.push_back(account);
  config.mailboxes = {
      box("acc-archive", "Archive", "archive"),  box("acc-drafts", "Drafts", "drafts"),
      box("acc-inbox", "INBOX", "inbox"),        box("acc-sent", "Sent", "sent"),
      box("acc-inbox_archive", "INBOX.Archive", "archive"), box("acc-inbox_work", "INBOX.Work", "inbox"),
      box("acc-inbox_work_projects", "INBOX.Work.Projects", "inbox"),
  };
  const std::vector<MailCountKey> mails = {
      mail("o@e.pl-inbox-1", "inbox", true),
      mail("o@e.pl-inbox-INBOX.Work-7", "inbox", true),
      mail("o@e.pl-inbox-INBOX.Work.Projects-3", "inbox", false),
      mail("o@e.pl-inbox-INBOX.Work-x", "inbox", false),  // no UID after the scope: the main folder's
      mail("o@e.pl-archive-2", "archive", false),
      mail("o@e.pl-sent-local-1", "sent", false),
      mail("p@e.pl-inbox-1", "inbox", true, "p@e.pl"),  // an address no account has: its kind only
  };
  const MailCounters c = count_mails(count_kinds(mails), mails, config);
  EXPECT_EQ(c.folders, (std::vector<FolderCount>{{"acc-archive", 0, 0},
                                                 {"acc-drafts", 0, 0},
                                                 {"acc-inbox", 2, 1},
                                                 {"acc-sent", 1, 0},
                                                 {"acc-inbox_archive", 1, 0},
                                                 {"acc-inbox_work", 1, 1},
                                                 {"acc-inbox_work_projects", 1, 0}}));
  EXPECT_EQ(c.kinds, (std::vector<KindCount>{{"archive", "o@e.pl", 1, 0},
                                             {"inbox", "o@e.pl", 4, 2},
                                             {"inbox", "p@e.pl", 1, 1},
                                             {"sent", "o@e.pl", 1, 0}}));
  // Only the kinds that several folders share need their mails one by one.
  using Kinds = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(kinds_of_several_folders(config), (Kinds{{"archive", "o@e.pl"}, {"inbox", "o@e.pl"}}));
  std::vector<MailCountKey> shared;
  for (const auto& m : mails)
    if (m.mailbox_type != "sent" && m.account_email == "o@e.pl") shared.push_back(m);
  const MailCounters from_shared = count_mails(count_kinds(mails), shared, config);
  EXPECT_EQ(from_shared.folders, c.folders);
  EXPECT_EQ(from_shared.kinds, c.kinds);
}

TEST(MailCounters, AFolderWhoseAccountIsGoneCountsNothingAndTheReplyKeepsItsKeys) {
  Config config;
  config.mailboxes = {box("acc-inbox", "INBOX", "inbox")};
  const std::vector<MailCountKey> mails = {mail("o@e.pl-inbox-1", "inbox", true)};
  const MailCounters c = count_mails(count_kinds(mails), mails, config);
  EXPECT_EQ(c.folders, (std::vector<FolderCount>{{"acc-inbox", 0, 0}}));
  std::string json;
  write_json(json, c);
  EXPECT_EQ(json, R"({"folders":[{"mailbox_id":"acc-inbox","total":0,"unread":0}],)"
                  R"("kinds":[{"mailbox_type":"inbox","account_email":"o@e.pl","total":1,"unread":1}]})");
}

}  // namespace
}  // namespace velmora
