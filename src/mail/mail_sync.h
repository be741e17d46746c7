#pragma once
// Reading a folder's newest headers from its server, and keeping a stored mailbox in step with its server
// folder both ways.
#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "connect/imap_connect.h"
#include "mail/imap_mail.h"
#include "core/mail_config.h"
#include "mail/sync_state.h"

namespace velmora {

// What a session for the account needs; fails with the account's configuration fault.
Result<imap::ImapAccount> imap_account_of(const Account& account);

// The newest `limit` messages of the mailbox's folder, headers only, newest batch first. One attempt.
Result<std::vector<ImapMail>> fetch_imap_mails(const Config& config, const Account& account, const Mailbox& mailbox,
                                               std::uint32_t limit);

// The mail list of the page: fetch_imap_mails for the configured account and mailbox; empty when either is
// unknown or anything fails.
std::vector<ImapMail> get_imap_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                     std::uint32_t limit);

// One two-way synchronisation of a configured mailbox with its server folder.
Result<SyncResult> bidirectional_sync_mails(App& app, const std::string& mailbox_id, const std::string& account_email);

}  // namespace velmora
