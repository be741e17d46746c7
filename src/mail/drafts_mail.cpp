// Drafts on the server: filing one by APPEND, and listing the drafts folder.
#include <fmt/core.h>

#include "common/log.h"
#include "compose/plain_copy.h"
#include "connect/connect_texts.h"
#include "connect/imap_connect.h"
#include "core/current_user.h"
#include "database/database.h"
#include "mail/mail_sync.h"
#include "mail/mail_texts.h"
#include "mail/role_folders.h"
#include "mail/send_mail.h"

namespace velmora {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One budget for the whole exchange with the server: connecting, SELECT, APPEND and LOGOUT all
// draw on it, and no step gets a fresh 30 seconds.
constexpr auto kDraftLimit = 30s;

// Turns the time left until the deadline into the limits of a new connection. The connect,
// read/write and login limits each get the full remainder, so their sum can exceed it;
// save_draft_mail therefore tests the deadline itself after each step.
imap::ConnectOptions bounded(Steady::time_point deadline, std::chrono::milliseconds pause) {
  imap::ConnectOptions o;
  o.pause_after_handshake = pause;
  // A deadline already reached would give zero or a negative duration; the floor keeps every limit
  // at 1 ms or more.
  const auto left = std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
  o.timeouts.connect = left;
  o.timeouts.io = left;
  o.login_limit = left;
  return o;
}


}  // namespace

// Everything that can fail without the server comes first: configuration, account, message text,
// connection data. Only then does the clock start, so slow local work does not eat into the
// server's time.
Result<void> save_draft_mail(App& app, const std::string& account_email, const std::string& to,
                             const std::string& cc, const std::string& subject, const std::string& body) {
  log::info("[save_draft_mail] START - account: {}, to: {}, subject: {}", account_email, to, subject);
  auto config = load_config_from_db(app);
  if (!config) return fail(fmt::format(mail_texts::kLoadConfig.pl, config.error()));
  const Account* account = find_account(*config, account_email);
  if (!account) return fail(fmt::format(mail_texts::kAccountNotFoundFor.pl, account_email));
  // The account's drafts folder as discovery stored it; without one, the one the server offers (asked
  // once the session is open), else "Drafts".
  const Mailbox* configured = role_mailbox(*config, *account, "drafts");
  // For the log only. The folder really used is settled by role_folder below, because without a
  // configured mailbox it takes an open session to find out.
  log::info("[save_draft_mail] Używam folderu Drafts: {}",
            configured ? configured->name : std::string("(ten, który wskaże serwer)"));
  // Built before connecting, so that a header we would refuse costs no server round.
  // A draft is a message of its own: it gets a Message-ID of its own on the sender's domain.
  auto text = compose::build_plain_copy(
      {.from = account->email, .to = to, .cc = cc, .subject = subject, .body = body});
  if (!text) return fail(fmt::format(mail_texts::kCreateDraft.pl, text.error()));
  auto target = imap_account_of(*account);
  if (!target) return fail(target.error());

  const auto deadline = Steady::now() + kDraftLimit;
  const std::string timeout(mail_texts::kDraftTimeout.pl);
  auto session = imap::connect_to_imap(*target, bounded(deadline, imap::kPauseAfterHandshake));
  // The deadline is tested before the step's own result, here and after each later step. A
  // connection cut off by its limit then reads as the timeout text and not as a socket error, and
  // a step that succeeds too late counts as a timeout as well.
  if (Steady::now() >= deadline) return fail(timeout);
  if (!session) return fail(session.error());
  const auto folder = std::optional<std::string>(role_folder(*session, *config, *account, "drafts", "Drafts"));
  log::info("[save_draft_mail] Zalogowano do IMAP, wybieram folder: {}", *folder);
  // Opening the folder first makes a missing or closed one fail with its own message, before the
  // draft's text is sent.
  auto selected = session->select(*folder);
  if (Steady::now() >= deadline) return fail(timeout);
  if (!selected) return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, *folder, selected.error()));
  log::info("[save_draft_mail] Zapisuję draft do folderu: {}", *folder);
  auto appended = session->append(*folder, {}, *text);
  if (Steady::now() >= deadline) return fail(timeout);
  if (!appended) return fail(fmt::format(mail_texts::kSaveDraftTo.pl, *folder, appended.error()));
  // LOGOUT counts as part of the save: its failure is returned as an error although the server has
  // already accepted the draft.
  auto out = session->logout();
  if (Steady::now() >= deadline) return fail(timeout);
  if (!out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  log::info("[save_draft_mail] OK - draft zapisany");
  return {};
}

// An unreadable configuration or an unknown account gives an empty list, not an error. From the
// connection data on, failures are returned, except that a command the server merely refuses costs
// only what it asked for.
Result<std::vector<ImapMail>> get_drafts_mails(App& app, const std::string& account_email, std::uint32_t limit) {
  std::vector<ImapMail> mails;
  auto config = load_config_from_db(app);
  if (!config) return mails;
  const Account* account = find_account(*config, account_email);
  if (!account) return mails;
  auto target = imap_account_of(*account);
  if (!target) return fail(target.error());

  imap::ConnectOptions options;
  options.pause_after_handshake = 0ms;
  options.login_limit = 24h;  // no limit of its own: the client's wait for each answer applies
  auto session = imap::connect_to_imap(*target, options);
  if (!session) return fail(session.error());

  // The same drafts folder that save_draft_mail files into.
  const std::string folder = role_folder(*session, *config, *account, "drafts");
  if (auto selected = session->select(folder); !selected)
    return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, folder, selected.error()));

  // The ids of that folder, as every other listing of it gives them.
  const Mailbox* configured = role_mailbox(*config, *account, "drafts");
  const Mailbox listed = configured ? *configured : Mailbox{account->id + "-drafts", folder, "drafts", account->id, true};
  const std::string scope = mail_id_scope(config->mailboxes, listed);

  std::vector<std::uint32_t> uids;
  auto found = session->uid_search(imap::SearchCriteria::all());
  // A refused search leaves the UID list empty, and the call goes on to LOGOUT and an empty
  // result. Other errors mean the session itself can't be relied on, so they end the call.
  if (found) {
    uids = std::move(*found);
    std::sort(uids.begin(), uids.end());
    // std::unique drops only neighbouring repeats, hence the sort before it: 7, 3, 7 becomes 3, 7,
    // and no draft is fetched twice.
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  } else if (session->last_error_kind() != imap::ImapErrorKind::refused) {
    return fail(fmt::format(mail_texts::kSearchUids.pl, found.error()));
  }

  std::uint32_t looked_at = 0;
  for (std::uint32_t uid : uids) {
    // The limit bounds the messages asked for, not those returned. With a limit of 3 and one
    // refused fetch the result holds two drafts, and a limit of 0 fetches none.
    if (looked_at >= limit) break;
    ++looked_at;
    auto set = imap::UidSet::range(uid, uid);
    if (!set) continue;
    auto items = session->uid_fetch(*set, imap::kFetchRfc822);
    if (!items) {
      if (session->last_error_kind() == imap::ImapErrorKind::refused) continue;
      return fail(fmt::format(mail_texts::kFetchDraft.pl, uid, items.error()));
    }
    // A message removed since the search brings no data and is passed over.
    if (items->empty() || !items->front()) continue;
    const imap::FetchData& item = *items->front();
    // Takes the fullest part that came: the body, else the text, else the header. If none came, a
    // second fetch asks for the header alone, so the draft can still be listed.
    std::optional<std::string> data = item.body ? item.body : item.text ? item.text : item.header;
    if (!data) {
      auto headers = session->uid_fetch(*set, imap::kFetchRfc822Header);
      if (!headers) {
        if (session->last_error_kind() == imap::ImapErrorKind::refused) continue;
        return fail(fmt::format(mail_texts::kFetchHeadersOf.pl, uid, headers.error()));
      }
      if (headers->empty() || !headers->front() || !headers->front()->header) continue;
      data = headers->front()->header;
    }
    mails.push_back(convert_fetched_message(*data, uid, account->email, "drafts", scope, std::nullopt,
                                       /*unread=*/true, /*keep_content=*/true));
  }
  // A failed LOGOUT fails the whole listing, and the mails gathered so far are dropped.
  if (auto out = session->logout(); !out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  return mails;
}

}  // namespace velmora
