#pragma once
// Which server folder serves a role (a mailbox type) for an account, and whether a folder is still the one
// its stored mails came from. Every action, draft and copy goes to the folder discovery found for the role,
// never to a fixed name the server may not have ("Trash" on a server whose folders live under "INBOX.").
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "connect/imap_client.h"
#include "core/app.h"
#include "core/mail_config.h"
#include "database/database.h"
#include "mail/mail_texts.h"

namespace velmora {

// An action on a mail of a folder whose UIDVALIDITY is no longer the one its stored mails came under would
// act on other messages.
inline constexpr std::string_view kFolderChangedText = mail_texts::kFolderChanged.pl;
// Nor can one act on a mail stored before any UIDVALIDITY of its folder was recorded: nothing tells which
// message its UID names now. The folder's synchronisation stores such mails afresh.
inline constexpr std::string_view kFolderUnverifiedText = mail_texts::kFolderUnverified.pl;

// The account's configured mailbox for a role: the type's main folder (the one whose mails carry the bare
// type in their ids), else the first of the type; nothing when the account has none.
const Mailbox* role_mailbox(const Config& config, const Account& account, std::string_view mailbox_type);

// The server folder for a role, on an open session: the configured mailbox's name, else the folder the
// server's listing offers (its special-use flag first, then its name), else `fallback` (the fixed folder of
// the type when empty).
std::string role_folder(imap::ImapSession& session, const Config& config, const Account& account,
                        std::string_view mailbox_type, std::string_view fallback = {});

// A folder chosen for a mailbox or a role, on an open session.
struct FolderChoice {
  std::string name;                          // the folder selected; when none was, the one that failed
  std::optional<imap::SelectInfo> selected;  // nothing when no folder could be selected (see `error`)
  std::string error;                         // then: the IMAP client's text for the failed SELECT
  bool missing = false;                      // then: the server has no such folder at all
  const Mailbox* mailbox = nullptr;          // the configured mailbox whose folder it is, if any
};

// Selects a configured mailbox's folder. `missing` tells a server that has no folder of that name (the
// default "Spam" where the server's junk folder is "Junk") from a SELECT that failed otherwise (a broken
// connection, a folder the server lists but refuses): only the listing can tell them apart, so it is asked
// only after a refusal.
FolderChoice select_mailbox_folder(imap::ImapSession& session, const Mailbox& mailbox);

// Selects the folder of a role to file a message in: the first configured mailbox of the role (its main
// one first) whose folder the server has; else the folder the server's listing offers for the role (its
// special-use flag first, then its name), which then belongs to no configured mailbox; else, with no
// mailbox of the role configured, `fallback` (the fixed folder of the type when empty). When nothing is
// selected, `name` and `error` tell the first failure; with `fallback` "-", nothing is selected and `missing`
// is set where the fallback would be (the caller searches on its own).
FolderChoice select_role_folder(imap::ImapSession& session, const Config& config, const Account& account,
                                std::string_view mailbox_type, std::string_view fallback = {});

// What the store knows of the UIDVALIDITY under which a configured folder's stored mails were fetched.
struct FolderRecord {
  std::optional<std::uint32_t> uidvalidity;  // the one its sync state records
  bool unrecorded_mails = false;             // none is recorded, yet the store holds mails fetched from it
};
Result<FolderRecord> folder_record(DatabaseManager& db, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                   std::string_view account_email);
Result<FolderRecord> folder_record(App& app, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                   std::string_view account_email);

// Refuses the selected folder with kFolderChangedText when its UIDVALIDITY is not the recorded one, and with
// kFolderUnverifiedText when none is recorded for the mails stored from it. A server that reports no
// UIDVALIDITY cannot be checked.
Result<void> check_folder_unchanged(const FolderRecord& expected, const imap::SelectInfo& selected);
// Whether an action's failure is one of those refusals.
bool is_folder_refusal(std::string_view error);

// Before mails fetched from a configured folder under `uidvalidity` are stored beside the stored ones: that
// UIDVALIDITY must be the recorded one; when none is recorded and nothing fetched from the folder is stored,
// it is recorded first, so that a later change is seen. Refused with the texts above when another one is
// recorded, or when stored mails predate any record (the folder's synchronisation starts it afresh). A
// server that reports none cannot be checked.
Result<void> admit_fetched_mails(DatabaseManager& db, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                 std::string_view account_email, std::optional<std::uint32_t> uidvalidity);

// The id a copy filed in the folder of the configured `mailbox` has among that folder's mails, from the UID
// the server gave it, so that the folder's listing finds it stored. Nothing when the server gave no UID,
// when no configured mailbox is the folder, or when the folder's mails may not be stored beside it
// (admit_fetched_mails): the folder's synchronisation stores the copy then.
std::optional<std::string> filed_copy_id(DatabaseManager& db, const Config& config, const Account& account,
                                         const Mailbox* mailbox, const imap::AppendUid& filed);

}  // namespace velmora
