#pragma once
// Sending mail over SMTP with its local and Sent copies, the SMTP settings test, drafts on the server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "compose/compose_attachments.h"
#include "connect/imap_client.h"
#include "mail/imap_mail.h"
#include "core/mail_config.h"

namespace velmora {

// The time limits of sending; tests shorten them.
struct SendTimes {
  // The whole SMTP conversation, connecting included.
  std::chrono::milliseconds smtp_limit = std::chrono::seconds(30);
};

// Sends the request from its account; on success stores the local copy, starts the Sent-copy task and gives
// "message-{unix seconds}". A reply names the stored mail it answers (`answered_mail_id`): the message then
// carries In-Reply-To and References when the store knows that mail's Message-ID.
Result<std::string> send_mail(App& app, const compose::MailData& mail, const SendTimes& times = {},
                              const std::optional<std::string>& answered_mail_id = std::nullopt);

// What the SMTP server accepted: the reply text for the page and the ids the message carries.
struct SentMessage {
  std::string reply;
  compose::MessageIds ids;
};

// Builds and delivers the message through the account's SMTP server within `times.smtp_limit`. The message
// gets a new Message-ID and the In-Reply-To and References of `threading`.
Result<SentMessage> send_smtp_mail(const Account& account, const compose::MailData& mail,
                                   const SendTimes& times = {}, const compose::MessageIds& threading = {});

// The In-Reply-To and References of a reply to the stored mail `mail_id` of the current user: nothing when
// the store does not hold that mail or its Message-ID.
compose::MessageIds answered_mail_ids(App& app, const std::string& mail_id);

// The folders to try for the Sent copy: the account's mailboxes of type sent, then the usual names.
std::vector<std::string> sent_candidates(const Config& config, const Account& account);

// Where the Sent copy was filed, and the UID the server gave it there when that is known.
struct FiledCopy {
  std::string folder;
  imap::AppendUid uid;
};

// Files a plain copy of the request, read (\Seen), in the first candidate the server accepts: up to three
// sessions, 700 ms apart. Everything must be done by `deadline`. The copy carries the ids of the message
// sent (a new Message-ID when `ids` has none).
Result<FiledCopy> save_mail_to_sent_folder(const Account& account, const compose::MailData& mail,
                                           const std::vector<std::string>& candidates,
                                           std::chrono::steady_clock::time_point deadline,
                                           const compose::MessageIds& ids = {});

// The local copy of a sent mail: the store that holds it and its id there (empty when it was not stored).
struct LocalSentCopy {
  std::optional<std::string> user_id;
  std::string id;
};

// The Sent-copy task's body: the copy within 35 s, a failure only logged. Once the copy is filed, the local
// copy gives way to it: its row takes the copy's id in the Sent folder, or goes when that is stored already.
void run_sent_copy_task(App& app, const Config& config, const Account& account, const compose::MailData& mail,
                        const std::vector<std::string>& candidates, const LocalSentCopy& local,
                        const compose::MessageIds& ids);

// The SMTP settings test: the summary text of a good login, else the failure.
Result<std::string> test_smtp_connection(const std::string& email, const std::string& password,
                                         const std::string& server, std::uint16_t port, bool ssl);

// Files a draft in the account's drafts folder.
Result<void> save_draft_mail(App& app, const std::string& account_email, const std::string& to,
                             const std::string& cc, const std::string& subject, const std::string& body);

// The messages of the account's drafts folder straight from the server, at most `limit` looked at.
Result<std::vector<ImapMail>> get_drafts_mails(App& app, const std::string& account_email, std::uint32_t limit);

}  // namespace velmora
