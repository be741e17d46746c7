#pragma once
// An account's folders on its IMAP server: the mailbox list with unread counts, discovery of the folders as
// stored mailboxes, the refresh of stored names across accounts, and the IMAP settings test.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "records/records.h"
#include "mail/imap_mail.h"
#include "core/mail_config.h"

namespace velmora {

// Messages without \Seen in the account's folder. One session: port check, TCP, TLS, 1 s pause, LOGIN,
// SELECT, UNSEEN search, LOGOUT (whose failure fails the count).
Result<std::uint32_t> get_mailbox_unread_count(const Account& account, std::string_view folder);

// Every configured mailbox with its server's unread count (0 whenever it cannot be had); four fixed
// entries when the configuration cannot be read.
std::vector<ImapMailbox> get_imap_mailboxes(App& app);

// Lists the account's folders and stores one enabled mailbox per folder under the id its name derives.
// Gives the names saved, in listed order.
Result<std::vector<std::string>> sync_mailboxes_from_imap(App& app, const AccountRecord& account);

// Brings the stored mailboxes of every enabled account with an IMAP server in line with its folders.
// Gives the summary text; fails only when the store cannot be opened or read.
Result<std::string> refresh_mailbox_names_from_imap(App& app);

// The stored account of that id, checked (known, enabled, with an IMAP server), its folders stored as by
// sync_mailboxes_from_imap. Gives the names saved.
Result<std::vector<std::string>> sync_mailboxes_from_imap_for_account(App& app, const std::string& account_id);

// The IMAP settings test: the summary text of a good login, else the failure.
Result<std::string> test_imap_connection(const std::string& email, const std::string& password,
                                         const std::string& server, std::uint16_t port, bool ssl);

}  // namespace velmora
