#include "mail/send_mail.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "common/ascii.h"
#include "common/clock_text.h"
#include "common/log.h"
#include "compose/compose_texts.h"
#include "compose/plain_copy.h"
#include "compose/smtp_connection_check.h"
#include "compose/smtp_transport.h"
#include "connect/imap_connect.h"
#include "core/current_user.h"
#include "core/users.h"
#include "database/database.h"
#include "mail/local_sent_copy.h"
#include "mail/mail_body.h"
#include "mail/mail_texts.h"
#include "mail/save_mail.h"
#include "mail/mail_sync.h"
#include "mail/role_folders.h"

namespace velmora {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPreviewChars = 220;
constexpr auto kSentCopyLimit = 35s;
constexpr auto kSentCopyPause = 700ms;
constexpr int kSentCopyAttempts = 3;
// How long a reply waits for the header of the mail it answers when the store does not hold it.
constexpr auto kAnsweredMailLimit = 10s;

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The text of the copies of a sent mail: the header lines with the ids of the message sent, then the body.
// The body is UTF-8 and says so: a reader left to guess the charset of 8-bit text shows Polish letters
// garbled.
Result<std::string> copy_text(const Account& account, const compose::MailData& mail, const compose::MessageIds& ids) {
  return compose::build_plain_copy({.from = account.email,
                                    .to = mail.to,
                                    .cc = mail.cc,
                                    .subject = mail.subject,
                                    .message_id = ids.message_id,
                                    .in_reply_to = ids.in_reply_to,
                                    .references = ids.references,
                                    .body = mail.body});
}

MailRecord local_copy(const Account& account, const compose::MailData& mail, const compose::MessageIds& ids) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  MailRecord r;
  r.id = local_sent_copy_id(account.email, unique_local_copy_ms(now.time_since_epoch().count()));
  r.subject = mail.subject;
  r.from_email = account.email;
  r.to_email = mail.to;
  r.date = rfc3339_utc(NanoTime(now));
  // A message every reader of the store can parse, with the Message-ID the server received: the row is
  // told from the server's copy of it by that id.
  auto text = copy_text(account, mail, ids);
  r.content = text ? std::move(*text) : mail.body;
  r.preview = first_chars(mail.body, kPreviewChars);
  r.unread = false;
  r.mailbox_type = "sent";
  r.account_email = account.email;
  r.original_mailbox = std::nullopt;
  r.sender_type = "human";
  r.ai_sensitive = false;
  return r;
}

std::chrono::milliseconds remaining(Steady::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
}

// Connection options that keep every wait of one session inside `deadline`.
imap::ConnectOptions bounded(Steady::time_point deadline, std::chrono::milliseconds pause) {
  imap::ConnectOptions o;
  o.pause_after_handshake = pause;
  const auto left = std::max(1ms, remaining(deadline));
  o.timeouts.connect = left;
  o.timeouts.io = left;
  o.login_limit = left;
  return o;
}

}  // namespace

Result<SentMessage> send_smtp_mail(const Account& account, const compose::MailData& mail, const SendTimes& times,
                                   const compose::MessageIds& threading) {
  auto attachments = compose::decode_attachments(mail.attachments);
  if (!attachments) return fail(attachments.error());
  compose::MessageIds ids = threading;
  ids.message_id.clear();  // one of its own, made once with the message
  auto message = compose::create_email_with_attachments(account.email, mail.to, mail.cc, mail.subject, mail.body,
                                                        *attachments, ids);
  if (!message) return fail(message.error());
  if (!account.smtp) return fail(std::string(mail_texts::kNoSmtpConfig.pl));
  // A stored port that cannot be used is reported, never cut down to some other port.
  if (account.smtp->config_error) return fail(fmt::format(compose_texts::kCreateSmtpTransport.pl, *account.smtp->config_error));

  compose::SmtpTransport transport{account.smtp->server, account.smtp->port, account.smtp->ssl, account.email,
                                   account.password};
  transport.total_limit = times.smtp_limit;
  transport.connect_limit = times.smtp_limit;
  auto sent = compose::smtp_send(transport, *message);
  if (!sent) {
    switch (sent.error().kind) {
      case compose::SmtpFailure::kTransport:
        return fail(fmt::format(compose_texts::kCreateSmtpTransport.pl, sent.error().text));
      case compose::SmtpFailure::kTimeout:
        return fail(std::string(mail_texts::kSendTimeout.pl));
      case compose::SmtpFailure::kSend:
        return fail(fmt::format(mail_texts::kSend.pl, sent.error().text));
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return SentMessage{fmt::format("message-{}", seconds), std::move(message->ids)};
}

compose::MessageIds answered_mail_ids(App& app, const std::string& mail_id) {
  std::optional<MailRecord> original;
  {
    auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
    if (!db) return {};
    auto found = db->get_mail_by_id(mail_id);
    if (!found || !*found) return {};
    original = std::move(**found);
  }
  if (!only_ascii_white_space(original->content)) return compose::reply_ids(original->content);
  // A mail stored from its folder's listing has no text until it is opened, and a reply may go out while
  // the preview still fetches it: its ids are read from its header on the server, once and briefly (the
  // send waits), without marking it read. Nothing read: the reply goes out as a mail of its own.
  imap::ConnectOptions options;
  options.timeouts.connect = kAnsweredMailLimit;
  options.timeouts.io = kAnsweredMailLimit;
  options.login_limit = kAnsweredMailLimit;
  auto text = fetch_mail_header_from_imap(app, *original, options);
  if (!text) {
    log::err("[send_mail] Nie udało się odczytać maila, na który jest odpowiedź: {}", text.error());
    return {};
  }
  return compose::reply_ids(*text);
}

std::vector<std::string> sent_candidates(const Config& config, const Account& account) {
  std::vector<std::string> out;
  for (const Mailbox& m : config.mailboxes)
    if (m.account_id == account.id && ascii_iequals(m.mailbox_type, "sent")) out.push_back(m.name);
  for (const std::string& name :
       {map_mailbox_type_to_imap("sent"), std::string("Sent"), std::string("INBOX.Sent"), std::string("Sent Items"),
        std::string("INBOX.Sent Items")}) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return ascii_iequals(o, name); }))
      out.push_back(name);
  }
  return out;
}

Result<std::string> send_mail(App& app, const compose::MailData& mail, const SendTimes& times,
                              const std::optional<std::string>& answered_mail_id) {
  auto config = load_config_from_db(app);
  if (!config) return fail(fmt::format(mail_texts::kLoadConfig.pl, config.error()));
  const Account* found = find_account_by_id(*config, mail.account_id);
  if (!found) return fail(fmt::format(mail_texts::kAccountNotFoundFor.pl, mail.account_id));
  const Account& account = *found;

  const compose::MessageIds threading = answered_mail_id ? answered_mail_ids(app, *answered_mail_id)
                                                         : compose::MessageIds{};
  auto sent = send_smtp_mail(account, mail, times, threading);
  if (!sent) return fail(sent.error());

  const MailRecord copy = local_copy(account, mail, sent->ids);
  LocalSentCopy local{get_user_id_from_state(app), copy.id};
  // Marked before the row can be seen: until the task ends, the Sent folder's sync files no copy of its own.
  auto running = std::make_shared<SentCopyTask>(copy.id);
  if (auto stored = save_mail_to_db(app, copy); !stored) {
    log::err("[WARNING] Nie udało się zapisać lokalnej kopii maila do 'sent': {}", stored.error());
    local.id.clear();
  }

  app.pool().spawn([&app, config = *config, account, mail, candidates = sent_candidates(*config, account), local,
                    ids = sent->ids, running = std::move(running)]() mutable {
    run_sent_copy_task(app, config, account, mail, candidates, local, ids);
    running.reset();
  });
  return std::move(sent->reply);
}

namespace {

// The UID of the copy just filed in the selected folder, for a server that does not tell it: the one message
// above the UIDs the folder had before whose header is the copy's own. Nothing unless exactly one is.
imap::AppendUid find_filed_copy(imap::ImapSession& session, const imap::SelectInfo& before, std::string_view text) {
  if (!before.uidnext) return {};
  auto range = imap::UidSet::range(*before.uidnext, std::nullopt);
  auto found = range ? session.uid_search(imap::SearchCriteria::uids(*range))
                     : Result<std::vector<std::uint32_t>>(fail(range.error()));
  if (!found) return {};
  // "n:*" names the highest UID even when it is below n.
  std::erase_if(*found, [&](std::uint32_t uid) { return uid < *before.uidnext; });
  auto set = imap::UidSet::of(*found);
  auto items = !found->empty() && set ? session.uid_fetch(*set, imap::kFetchUid | imap::kFetchHeaderPeek)
                                      : Result<std::vector<Result<imap::FetchData>>>(fail("none"));
  if (!items) return {};
  const std::string_view header = text.substr(0, text.find("\r\n\r\n") + 4);
  std::optional<std::uint32_t> match;
  for (const auto& item : *items) {
    if (!item || !item->uid || !item->header || *item->header != header) continue;
    if (match && *match != *item->uid) return {};
    match = item->uid;
  }
  if (!match) return {};
  return imap::AppendUid{before.uidvalidity, match};
}

// The local copy takes the id of the copy filed in the Sent folder; nothing changes when that id is not
// known for sure (the folder's synchronisation stores the server's copy then, and the local copy gives way
// to it, found by its Message-ID).
void replace_local_copy(App& app, const Config& config, const Account& account, const LocalSentCopy& local,
                        const FiledCopy& filed) {
  if (local.id.empty() || !filed.uid.uid) return;
  // A store deleted meanwhile is not made anew for it.
  if (local.user_id && !user_database_exists(app, *local.user_id)) return;
  auto db = DatabaseManager::open(app.paths, local.user_id);
  if (!db) {
    log::err("[WARNING] Nie udało się zastąpić lokalnej kopii maila kopią z '{}': {}", filed.folder, db.error());
    return;
  }
  const Mailbox* mailbox = nullptr;
  for (const Mailbox& m : config.mailboxes)
    if (m.account_id == account.id && m.mailbox_type == "sent" && m.name == filed.folder) {
      mailbox = &m;
      break;
    }
  auto id = filed_copy_id(*db, config, account, mailbox, filed.uid);
  if (!id) return;
  if (auto r = db->rekey_mail(local.id, *id, "sent", false); !r)
    log::err("[WARNING] Nie udało się zastąpić lokalnej kopii maila kopią z '{}': {}", filed.folder, r.error());
}

}  // namespace

Result<FiledCopy> save_mail_to_sent_folder(const Account& account, const compose::MailData& mail,
                                           const std::vector<std::string>& candidates, Steady::time_point deadline,
                                           const compose::MessageIds& ids) {
  const std::string timeout(mail_texts::kSentCopyTimeout.pl);
  // The sender has read what they wrote: the copy is read here and in every other client of the account.
  static const std::array<std::string, 1> kSeen = {"\\Seen"};
  auto text = copy_text(account, mail, ids);
  if (!text) return fail(fmt::format(mail_texts::kCreateCopy.pl, text.error()));
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());

  std::string last_error;
  bool tried = false;
  for (int attempt = 1; attempt <= kSentCopyAttempts; ++attempt) {
    auto session = imap::connect_to_imap(*target, bounded(deadline, 0ms));
    if (Steady::now() >= deadline) return fail(timeout);
    if (!session) return fail(session.error());
    std::optional<FiledCopy> filed;
    for (const std::string& folder : candidates) {
      // Only APPEND's answer counts: a server may accept APPEND to a folder it would not select.
      auto selected = session->select(folder);
      tried = true;
      auto appended = session->append(folder, kSeen, *text);
      if (appended) {
        filed = FiledCopy{folder, *appended};
        if (!filed->uid.uid && selected) filed->uid = find_filed_copy(*session, *selected, *text);
        break;
      }
      if (Steady::now() >= deadline) return fail(timeout);
      last_error = fmt::format(mail_texts::kSaveMailTo.pl, folder, appended.error());
    }
    (void)session->logout();
    if (filed) return std::move(*filed);
    if (attempt < kSentCopyAttempts) {
      if (remaining(deadline) <= kSentCopyPause) {
        std::this_thread::sleep_for(remaining(deadline));
        return fail(timeout);
      }
      std::this_thread::sleep_for(kSentCopyPause);
    }
  }
  if (!tried) return fail(std::string(mail_texts::kNoSentFolder.pl));
  return fail(last_error);
}

void run_sent_copy_task(App& app, const Config& config, const Account& account, const compose::MailData& mail,
                        const std::vector<std::string>& candidates, const LocalSentCopy& local,
                        const compose::MessageIds& ids) {
  auto filed = save_mail_to_sent_folder(account, mail, candidates, Steady::now() + kSentCopyLimit, ids);
  if (!filed) {
    log::err("[WARNING] Nie udało się zapisać maila do skrzynki 'Sent': {}", filed.error());
    return;
  }
  replace_local_copy(app, config, account, local, *filed);
}

Result<std::string> test_smtp_connection(const std::string& email, const std::string& password,
                                         const std::string& server, std::uint16_t port, bool ssl) {
  auto r = compose::test_smtp_connection_real(email, password, server, port, ssl);
  if (!r) return fail(fmt::format(mail_texts::kSmtpCheckFailed.pl, r.error()));
  return r;
}

}  // namespace velmora
