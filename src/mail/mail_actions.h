#pragma once
// The user's actions on one mail, carried out on the account's IMAP server: read and unread flags, permanent
// deletion, moves to the trash, the archive and the spam folder, and the restore from the trash.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "common/result.h"
#include "connect/imap_client.h"
#include "core/mail_config.h"
#include "mail/role_folders.h"

namespace velmora {

// The line a moved message gets in front of its first byte; restoring from the trash reads it back.
inline constexpr std::string_view kOriginalMailboxField = "X-Original-Mailbox:";

// Where an action on a mail acts: the configured folder the mail id belongs to (else the fixed folder of the
// type) and the mail's UID there. Refused when the id carries no number UID, or carries the scope of another
// folder, account or type: its UID would name someone else's message.
struct ActionTarget {
  std::string folder;
  std::uint32_t uid = 0;
  std::string uid_text;
  imap::UidSet uids;
  std::string mailbox_id;    // the configured folder that owns the mail; empty when none does
  std::string mailbox_type;  // the type the action names (the folder of that role when none owns it)
  FolderRecord record;       // the UIDVALIDITY its stored mails came under
  std::optional<bool> held_seen;  // the user's read mark that has not reached the server yet, if any
};
Result<ActionTarget> action_target(const Config& config, const Account& account, std::string_view mail_id,
                                   std::string_view mailbox_type);

// The mailbox type a restored message goes back to: the first line of the whole text that begins with the
// marker field, its value trimmed; "inbox" without one.
std::string restore_target_type(std::string_view message_text);

// \Seen set (`seen`) or cleared on the server.
Result<void> mark_mail_read_imap(const Config& config, const Account& account, ActionTarget& target, bool seen);

// The first spam folder candidate the server lets us select; it stays selected.
Result<std::string> find_spam_mailbox(imap::ImapSession& session);

// The store side of a permanent deletion (also the end of a restore).
Result<void> delete_mail_from_db(App& app, const std::string& mail_id);

// The actions the page asks for. Read and unread: the store first, then the server; gives the summary text.
Result<std::string> mark_mail(App& app, const std::string& mail_id, const std::string& account_email,
                              const std::string& mailbox_type, bool read);
// Deleted on the server (a failure there becomes the answer's warning), then in the store; gives the JSON
// answer {"success", "syncedOnServer", "warning"}.
Result<std::string> delete_mail_permanently(App& app, const std::string& mail_id, const std::string& account_email);
// The three moves: moved on the server with the flags the message has there, then the stored row follows its
// message in one transaction, re-keyed to the copy's id in the target folder (from the UID the server gave
// it) with the copy's read state or, without one, dropped for that folder's sync to store.
// To the account's trash folder.
Result<void> move_mail_to_trash(App& app, const std::string& mail_id, const std::string& account_email,
                                const std::string& source_mailbox);
// To the account's archive folder.
Result<void> archive_mail(App& app, const std::string& mail_id, const std::string& account_email,
                          const std::string& source_mailbox);
// To the account's spam folder, else the first spam folder the server has.
Result<void> mark_mail_as_spam(App& app, const std::string& mail_id, const std::string& account_email,
                               const std::string& source_mailbox);
// Moved from the server's trash back to the folder its marker names, with the flags it has there, then
// removed from the store.
Result<void> restore_mail_from_trash(App& app, const std::string& mail_id, const std::string& account_email);

}  // namespace velmora
