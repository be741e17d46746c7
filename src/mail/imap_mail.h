#pragma once
// A mail as read from IMAP, the folder as the page lists it, and the ways between a fetched message, its
// stored record and its mail id.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "core/mail_config.h"

namespace velmora {

struct ImapMail {
  std::string id;
  std::string subject;
  std::string from;
  std::string to;
  std::string date;
  bool unread = true;
  std::string preview;
  std::string content;
  std::optional<std::string> original_mailbox;
  bool operator==(const ImapMail&) const = default;
};

struct ImapMailbox {
  std::string id;
  std::string name;
  std::uint32_t unread_count = 0;
  bool operator==(const ImapMailbox&) const = default;
};

void write_json(std::string& out, const ImapMail& m);
void write_json(std::string& out, const ImapMailbox& m);

// The server folder to select or append to for a mailbox type: a fixed table, "INBOX" for anything else.
std::string map_mailbox_type_to_imap(std::string_view mailbox_type);

// What stands between the address and the UID in the ids of one configured folder's mails. Mail ids are
// "{address}-{scope}-{uid}". The scope is the mailbox type for the account's main folder of that type; the
// type, a hyphen and the folder name for any other folder of the same type, so that two folders sharing a
// type (every unrecognised folder is typed "inbox") never give one id to two messages. The main folder is
// the one the type maps to (map_mailbox_type_to_imap), else the account's default mailbox of the type
// ("{account id}-{type}"), else the only folder of that type.
std::string mail_id_scope(std::span<const Mailbox> mailboxes, const Mailbox& mailbox);
std::string mail_id(std::string_view account_email, std::string_view scope, std::uint32_t uid);
// "{address}-{scope}-": what every id of the folder's mails starts with.
std::string mail_id_prefix(std::string_view account_email, std::string_view scope);
// The UID a stored mail's id names in the folder whose ids start with `id_prefix`: the id must be that prefix
// and the UID in decimal, nothing else (a local copy of a sent mail, or a mail moved in, names none).
std::optional<std::uint32_t> folder_mail_uid(std::string_view id_prefix, std::string_view mail_id);

// Whether a stored mail of the folder's type and account belongs to this folder: its id carries the folder's
// own scope (a folder that is not the main one), or it carries no other folder's scope (the main folder).
// A type that has no main folder leaves mails of no folder's scope to none of them.
class FolderMembership {
 public:
  FolderMembership(std::span<const Mailbox> mailboxes, const Mailbox& mailbox, std::string account_email);
  bool owns(std::string_view mail_id) const;
  // The rule's parts, for the store's reads of one folder's list: a folder that is not the main one owns
  // the ids of its own prefix; the main one every id but those of the other prefixes.
  bool is_main() const { return is_main_; }
  const std::string& own_prefix() const { return own_prefix_; }
  const std::vector<std::string>& other_prefixes() const { return other_prefixes_; }

 private:
  std::string account_email_;
  std::string own_prefix_;                 // "{address}-{scope}-"
  bool is_main_ = false;
  std::vector<std::string> other_prefixes_;  // scopes of the type's other folders that are not the main one
};

// The configured folder (of the mail's account and type) that a stored mail was fetched from, judged by its
// id: nothing when no configured folder owns it (a moved mail, a local copy, a folder no longer configured).
const Mailbox* folder_owning_mail(std::span<const Mailbox> mailboxes, const Account& account, const MailRecord& mail);

// Parses a fetched message (the text message_text gives for its bytes) into an ImapMail. Never fails: a header section the MIME parser
// refuses is read line by line. `id_scope` is what mail_id_scope gives for the folder.
ImapMail parse_imap_message(std::string_view message, std::uint32_t uid, std::string_view account_email,
                            std::string_view mailbox_id, std::string_view id_scope,
                            const std::optional<std::string>& original_mailbox_default, bool unread,
                            bool keep_content);

// The one way from the raw bytes of a fetched message (as the server sent them) to a mail of a folder:
// every fetch that turns server messages into mails goes through here.
ImapMail convert_fetched_message(std::string_view raw, std::uint32_t uid, std::string_view account_email,
                                 std::string_view mailbox_id, std::string_view id_scope,
                                 const std::optional<std::string>& original_mailbox_default, bool unread,
                                 bool keep_content);

// The record to store for a mail fetched from `mailbox`. The mail's id was built for that folder when it
// was parsed and is kept as it is.
MailRecord convert_imap_mail_to_record(const ImapMail& mail, const Account& account, const Mailbox& mailbox);

// The text after the last "-" (the whole id when there is none).
std::string extract_uid_from_mail_id(std::string_view mail_id);

// "12,15,19": every UID in the given order, no ranges.
std::string build_uid_set(std::span<const std::uint32_t> uids);

// A UID text of a stored mail id read as a number (an optional leading "+"); nothing for 0 or anything else.
std::optional<std::uint32_t> read_uid_text(std::string_view text);

// The fetched bytes as the text to parse and store: valid UTF-8 as it came, any other message with its 8-bit
// parts re-encoded so that no byte of a body or attachment is lost (stored_message_text).
std::string message_text(std::string_view bytes);
// The same for bytes the caller gives up: valid UTF-8 (nearly every mail) is moved, not copied, which for
// a message of tens of megabytes saves as much fresh memory.
std::string take_message_text(std::string&& bytes);

}  // namespace velmora
