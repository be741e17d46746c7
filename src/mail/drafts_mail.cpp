// Drafts on the server: filing one by APPEND, and listing the drafts folder.
#include <fmt/core.h>

#include "common/log.h"
#include "compose/plain_copy.h"
#include "connect/imap_connect.h"
#include "core/current_user.h"
#include "database/database.h"
#include "mail/mail_sync.h"
#include "mail/send_mail.h"

namespace velmora {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDraftLimit = 30s;

const Account* account_by_email(const Config& config, const std::string& email) {
  for (const Account& a : config.accounts)
    if (a.email == email) return &a;
  return nullptr;
}

imap::ConnectOptions bounded(Steady::time_point deadline, std::chrono::milliseconds pause) {
  imap::ConnectOptions o;
  o.pause_after_handshake = pause;
  const auto left = std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
  o.timeouts.connect = left;
  o.timeouts.io = left;
  o.login_limit = left;
  return o;
}

// The account's drafts folder as the store names it, else "Drafts".
Result<std::string> drafts_folder(App& app, const Account& account) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  auto mailboxes = db->get_mailboxes();
  if (!mailboxes) return fail(mailboxes.error());
  for (const MailboxRecord& m : *mailboxes)
    if (m.mailbox_type == "drafts" && m.account_id == account.id) return m.name;
  return std::string("Drafts");
}

}  // namespace

Result<void> save_draft_mail(App& app, const std::string& account_email, const std::string& to,
                             const std::string& cc, const std::string& subject, const std::string& body) {
  log::info("[save_draft_mail] START - account: {}, to: {}, subject: {}", account_email, to, subject);
  auto config = load_config_from_db(app);
  if (!config) return fail("Błąd ładowania konfiguracji z bazy danych: " + config.error());
  const Account* account = account_by_email(*config, account_email);
  if (!account) return fail("Konto nie znalezione: " + account_email);
  auto folder = drafts_folder(app, *account);
  if (!folder) return fail(folder.error());
  log::info("[save_draft_mail] Używam folderu Drafts: {}", *folder);
  // Built before connecting, so that a header we would refuse costs no server round.
  auto text = compose::build_plain_copy({account->email, to, cc, subject, account->server, true, body});
  if (!text) return fail("Błąd tworzenia szkicu: " + text.error());
  auto target = imap_account_of(*account);
  if (!target) return fail(target.error());

  const auto deadline = Steady::now() + kDraftLimit;
  const std::string timeout = "Timeout zapisywania szkicu - operacja trwała dłużej niż 30 sekund";
  auto session = imap::connect_to_imap(*target, bounded(deadline, 500ms));
  if (Steady::now() >= deadline) return fail(timeout);
  if (!session) return fail(session.error());
  log::info("[save_draft_mail] Zalogowano do IMAP, wybieram folder: {}", *folder);
  auto selected = session->select(*folder);
  if (Steady::now() >= deadline) return fail(timeout);
  if (!selected) return fail(fmt::format("Błąd wyboru skrzynki '{}': {}", *folder, selected.error()));
  log::info("[save_draft_mail] Zapisuję draft do folderu: {}", *folder);
  auto appended = session->append(*folder, {}, *text);
  if (Steady::now() >= deadline) return fail(timeout);
  if (!appended) return fail(fmt::format("Błąd zapisywania szkicu do '{}': {}", *folder, appended.error()));
  auto out = session->logout();
  if (Steady::now() >= deadline) return fail(timeout);
  if (!out) return fail("Błąd wylogowania: " + out.error());
  log::info("[save_draft_mail] OK - draft zapisany");
  return {};
}

Result<std::vector<ImapMail>> get_drafts_mails(App& app, const std::string& account_email, std::uint32_t limit) {
  std::vector<ImapMail> mails;
  auto config = load_config_from_db(app);
  if (!config) return mails;
  const Account* account = account_by_email(*config, account_email);
  if (!account) return mails;
  auto target = imap_account_of(*account);
  if (!target) return fail(target.error());

  imap::ConnectOptions options;
  options.pause_after_handshake = 0ms;
  options.login_limit = 24h;  // no limit of its own: the client's wait for each answer applies
  auto session = imap::connect_to_imap(*target, options);
  if (!session) return fail(session.error());

  const std::string folder = map_mailbox_type_to_imap("drafts");
  if (auto selected = session->select(folder); !selected)
    return fail(fmt::format("Błąd wyboru skrzynki '{}': {}", folder, selected.error()));

  // The ids of the folder the type maps to, as every other listing of it gives them.
  std::vector<Mailbox> same_account;
  const Mailbox* configured = nullptr;
  for (const Mailbox& m : config->mailboxes)
    if (m.account_id == account->id) same_account.push_back(m);
  for (const Mailbox& m : same_account)
    if (m.mailbox_type == "drafts" && m.name == folder) configured = &m;
  const Mailbox listed = configured ? *configured : Mailbox{account->id + "-drafts", folder, "drafts", account->id, true};
  const std::string scope = mail_id_scope(same_account, listed);

  std::vector<std::uint32_t> uids;
  auto found = session->uid_search(imap::SearchCriteria::all());
  if (found) {
    uids = std::move(*found);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  } else if (session->last_error_kind() != imap::ImapErrorKind::refused) {
    return fail("Błąd wyszukiwania UID: " + found.error());
  }

  std::uint32_t looked_at = 0;
  for (std::uint32_t uid : uids) {
    if (looked_at >= limit) break;
    ++looked_at;
    auto set = imap::UidSet::range(uid, uid);
    if (!set) continue;
    auto items = session->uid_fetch(*set, imap::kFetchRfc822);
    if (!items) {
      if (session->last_error_kind() == imap::ImapErrorKind::refused) continue;
      return fail(fmt::format("Błąd pobierania szkicu {}: {}", uid, items.error()));
    }
    if (items->empty() || !items->front()) continue;
    const imap::FetchData& item = *items->front();
    std::optional<std::string> data = item.body ? item.body : item.text ? item.text : item.header;
    if (!data) {
      auto headers = session->uid_fetch(*set, imap::kFetchRfc822Header);
      if (!headers) {
        if (session->last_error_kind() == imap::ImapErrorKind::refused) continue;
        return fail(fmt::format("Błąd pobierania nagłówków {}: {}", uid, headers.error()));
      }
      if (headers->empty() || !headers->front() || !headers->front()->header) continue;
      data = headers->front()->header;
    }
    mails.push_back(parse_imap_message(message_text(*data), uid, account->email, "drafts", scope, std::nullopt,
                                       /*unread=*/true, /*keep_content=*/true));
  }
  if (auto out = session->logout(); !out) return fail("Błąd wylogowania: " + out.error());
  return mails;
}

}  // namespace velmora
