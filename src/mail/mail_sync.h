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

// UID FETCH commands a synchronisation sends ahead of their answers (headers of new mail, read states):
// the server prepares the next answers while the last ones are read and stored, in place of one round
// trip per command. Few enough that the answers in flight stay small (some 200 KB of headers).
inline constexpr std::size_t kSyncFetchesAhead = 8;

// What a session for the account needs; fails with the account's configuration fault.
Result<imap::ImapAccount> imap_account_of(const Account& account);

// The newest `limit` messages of the mailbox's folder, headers only, newest batch first. One attempt.
// `uidvalidity`, when given, gets the folder's UIDVALIDITY from the SELECT answer.
Result<std::vector<ImapMail>> fetch_imap_mails(const Config& config, const Account& account, const Mailbox& mailbox,
                                               std::uint32_t limit,
                                               std::optional<std::uint32_t>* uidvalidity = nullptr);

// The mail list of the page: fetch_imap_mails for the configured account and mailbox; empty when either is
// unknown, anything fails, or the folder's mails may not be stored beside its stored ones (the page stores
// them; admit_fetched_mails).
std::vector<ImapMail> get_imap_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                     std::uint32_t limit);

// One two-way synchronisation of a configured mailbox with its server folder. The stored state advances only
// over what was stored: a chunk of new headers the server refuses is named in `errors` and fetched again by
// the next run; a connection that breaks (a silent server, a cut, a server gone) fails the run after what
// was fetched is stored, and leaves the state as it was, but for the folder's UIDVALIDITY, which is recorded
// before anything is stored. Every message of the folder ends up listed once, in the folder, with the
// server's read state, wherever the store listed it; a stored mail that names no message of the folder is
// never removed for want of one (in a Sent folder, the local copy of a sent mail gives way to the server's
// copy of it, or is filed there). `options` bound the session (tests shorten them).
Result<SyncResult> bidirectional_sync_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                            const imap::ConnectOptions& options = {});

}  // namespace velmora
