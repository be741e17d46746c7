#pragma once
// The mailbox counters of the page, counted in the store: each stored mail in the configured folder its id
// names (FolderMembership), and per mailbox type and account address, so that the page need not hold every
// mail to show how many each mailbox has.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/mail_config.h"
#include "database/database.h"

namespace velmora {

// What counting stored mails takes: the id names the folder, type and address the kind; `count` mails
// alike in all three (one mail, or the store's number for a folder's scope).
struct MailCountKey {
  std::string id;
  std::string mailbox_type;
  std::string account_email;
  bool unread = true;
  std::uint32_t count = 1;
};

struct FolderCount {
  std::string mailbox_id;
  std::uint32_t total = 0;
  std::uint32_t unread = 0;
  bool operator==(const FolderCount&) const = default;
};

struct KindCount {
  std::string mailbox_type;
  std::string account_email;
  std::uint32_t total = 0;
  std::uint32_t unread = 0;
  bool operator==(const KindCount&) const = default;
};

struct MailCounters {
  std::vector<FolderCount> folders;  // every configured mailbox, in the configuration's order
  std::vector<KindCount> kinds;      // every (type, address) that some stored mail has, by type then address
};

void write_json(std::string& out, const FolderCount& c);
void write_json(std::string& out, const KindCount& c);
void write_json(std::string& out, const MailCounters& c);

// The kinds of `mails`, sorted by type, then address.
std::vector<KindCount> count_kinds(std::span<const MailCountKey> mails);

// The (type, address) pairs that several configured folders share: only their mails are counted by id.
// A kind of one folder counts whole in that folder (FolderMembership gives it every mail of the kind).
std::vector<std::pair<std::string, std::string>> kinds_of_several_folders(const Config& config);

// The counters from the store's kinds and the keys of the mails of the kinds with several folders (more
// keys do no harm). A mail of no configured folder (moved, a local copy, an account no longer configured)
// counts in its kind only.
MailCounters count_mails(std::vector<KindCount> kinds, std::span<const MailCountKey> mails, const Config& config);

// The counters of the store `db` opens, under its own accounts and mailboxes.
Result<MailCounters> count_stored_mails(DatabaseManager& db);

// Narrows a read of the list of `mailbox_type` and `account_email` to the mails of the stored mailbox
// `mailbox_id` (FolderMembership, as the counters count them). A mailbox the store does not hold, or one
// of another type or account, fails.
Result<void> narrow_to_folder(DatabaseManager& db, const std::string& mailbox_id, const std::string& mailbox_type,
                              const std::string& account_email, MailListRead& read);

}  // namespace velmora
