/*
 * Runs folder names through map_imap_name_to_type and checks the mailbox type it returns and, with
 * stdout captured, the debug line it prints for each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/mailbox_names.h"

namespace velmora {
namespace {

TEST(MapImapNameToType, FirstRuleThatHoldsDecides) {
  // A name that fits two rules shows their order: "Sent Drafts" gives sent and "Trash spam" gives
  // trash. "Inbox Archive" gives archive because inbox is matched only as the whole name, and
  // names that fit no rule fall back to inbox.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "inbox"},          {"inbox", "inbox"},          {"INBOX.Sent", "sent"},
      {"Sent Drafts", "sent"},     {"Drafts", "drafts"},        {"Junk E-mail", "spam"},
      {"Deleted Items", "inbox"},  {"Inbox Archive", "archive"}, {"Trash spam", "trash"},
      {"", "inbox"},               {"[Gmail]/Spam", "spam"},    {"ARCHIVE", "archive"},
      {"Wysłane", "inbox"},        {"KOSZ", "inbox"},           {"SENTİ", "sent"},
      {"INBOX.Trash", "trash"},    {"Ünsent", "sent"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(map_imap_name_to_type(name), type) << name;
}

TEST(MapImapNameToType, LogsTheNameAsGiven) {
  ::testing::internal::CaptureStdout();
  map_imap_name_to_type("Deleted Items");
  map_imap_name_to_type("INBOX");
  map_imap_name_to_type("Junk");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[map_imap_name_to_type] DEBUG: Deleted Items -> inbox (domyślne - NIE ROZPOZNANO!)"),
            std::string::npos);
  EXPECT_NE(out.find("[map_imap_name_to_type] DEBUG: INBOX -> inbox (dokładne dopasowanie)"), std::string::npos);
  EXPECT_NE(out.find("[map_imap_name_to_type] DEBUG: Junk -> spam\n"), std::string::npos);
}

TEST(MapImapNameToType, AServerNameCannotForgeALogLine) {
  ::testing::internal::CaptureStdout();
  // The line break must come out as the visible text \r\n, so one call still prints one line,
  // while the non-ASCII sign passes through unchanged.
  const std::string type = map_imap_name_to_type("INBOX\r\n[FAKE] ✅ ok");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(type, "inbox");
  EXPECT_EQ(out, "[map_imap_name_to_type] DEBUG: INBOX\\r\\n[FAKE] ✅ ok -> inbox (domyślne - NIE ROZPOZNANO!)\n");
}

}  // namespace
}  // namespace velmora
