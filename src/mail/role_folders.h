#pragma once
// Which server folder serves a role (a mailbox type) for an account, and whether a folder is still the one
// its stored mails came from. Every action, draft and copy goes to the folder discovery found for the role,
// never to a fixed name the server may not have ("Trash" on a server whose folders live under "INBOX.").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "connect/imap_client.h"
#include "core/app.h"
#include "core/mail_config.h"

namespace velmora {

// An action on a mail of a folder whose UIDVALIDITY is no longer the one its stored mails came under would
// act on other messages.
inline constexpr std::string_view kFolderChangedText = "the folder changed on the server; synchronise first";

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

// The UIDVALIDITY under which the stored mails of a configured folder were synchronised (its sync state);
// nothing when none was recorded.
Result<std::optional<std::uint32_t>> synced_uidvalidity(App& app, std::string_view account_email,
                                                        std::string_view mailbox_id);

// Refuses with kFolderChangedText when the selected folder's UIDVALIDITY is not the expected one.
Result<void> check_folder_unchanged(const std::optional<std::uint32_t>& expected, const imap::SelectInfo& selected);

}  // namespace velmora
