#include "mail/background_fetch.h"

#include <nlohmann/json.hpp>

#include "classify/classifier.h"
#include "common/log.h"
#include "core/core_texts.h"
#include "core/current_user.h"
#include "core/users.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/mail_sync.h"
#include "mail/mail_texts.h"
#include "mail/role_folders.h"

namespace velmora {

namespace {

constexpr std::uint32_t kReceptionLimit = 20;

Mailbox mailbox_of(const MailboxRecord& m) { return Mailbox{m.id, m.name, m.mailbox_type, m.account_id, m.enabled}; }

std::string watcher_key(const std::string& account_email, const std::string& mailbox_id) {
  return fmt::format("{}:{}", account_email, mailbox_id);
}

}  // namespace

bool WatcherRegistry::insert(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.insert(key).second;
}

std::set<std::string> WatcherRegistry::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

WatcherRegistry& ACTIVE_IDLE_WATCHERS() {
  static WatcherRegistry registry;
  return registry;
}

Result<void> handle_idle_update(App& app, const std::optional<std::string>& user_id, const Account& account,
                                const MailboxRecord& record) {
  const Mailbox mailbox = mailbox_of(record);
  // The account's folders first: the ids of a folder's mails depend on its siblings of the same type, and
  // the fetch builds them, through the same conversion as the two-way synchronisation.
  // A store that cannot be opened fails the run only once there is mail to store in it.
  Config folders;
  const bool has_store = !user_id || user_database_exists(app, *user_id);
  if (auto db = has_store ? DatabaseManager::open(app.paths, user_id) : Result<DatabaseManager>(fail(""))) {
    auto stored = db->get_mailboxes_for_account(account.id);
    if (!stored) return fail(fmt::format(core_texts::kGetMailboxes.pl, stored.error()));
    for (const MailboxRecord& m : *stored) folders.mailboxes.push_back(mailbox_of(m));
  } else {
    folders.mailboxes.push_back(mailbox);
  }
  std::optional<std::uint32_t> uidvalidity;
  auto fetched = fetch_imap_mails(folders, account, mailbox, kReceptionLimit, &uidvalidity);
  if (!fetched) {
    log::err("[Background Fetch] Błąd pobierania maili z {}: {}", record.name, fetched.error());
    return {};
  }
  log::info("[fetch_mailbox_background] INFO: Skrzynka {} - pobrano {} maili z IMAP", record.name, fetched->size());
  if (fetched->empty()) {
    log::info("[fetch_mailbox_background] INFO: Skrzynka {} - brak maili do zapisu", record.name);
    return {};
  }

  std::size_t stored = 0;
  {
    // The watcher's user may have deleted the database meanwhile; its mail is not stored into a new one.
    if (!has_store || (user_id && !user_database_exists(app, *user_id)))
      return fail(fmt::format(mail_texts::kNoUserDatabase.pl, *user_id));
    auto db = DatabaseManager::open(app.paths, user_id);
    if (!db) return fail(db.error());
    // Mails stored under another UIDVALIDITY, or under none recorded, would be mixed with these under the
    // same ids: the folder's sync starts it afresh first. Until a sync has run, the one seen here is what
    // the stored mails came under, for the actions to check.
    if (auto admitted = admit_fetched_mails(*db, folders.mailboxes, mailbox, account.email, uidvalidity); !admitted) {
      log::err("[Background Fetch] Skrzynka {}: {}", record.name, admitted.error());
      return {};
    }
    for (const ImapMail& mail : *fetched) {
      // A failed look-up counts as "not stored": the save below replaces nothing it should keep (the store
      // keeps a stored body and a credential mark).
      if (auto existing = db->get_mail_by_id(mail.id); existing && *existing) continue;
      MailRecord r = convert_imap_mail_to_record(mail, account, mailbox);
      r.sender_type = MailClassifier::classify(r);
      if (auto saved = db->save_mail(r); !saved) {
        log::err("[fetch_mailbox_background] ❌ Błąd zapisywania maila {}: {}", r.id, saved.error());
        continue;
      }
      ++stored;
    }
  }  // the connection is closed before the page hears of it

  if (stored > 0) {
    nlohmann::ordered_json payload;
    payload["fetched"] = fetched->size();
    payload["new"] = stored;
    app.emit("background-fetch-complete", payload.dump());
  }
  return {};
}

BackgroundFetch::BackgroundFetch(App& app, Options options, WatcherRegistry& registry)
    : app_(app), options_(std::move(options)), registry_(registry) {}

BackgroundFetch::~BackgroundFetch() { stop(); }

void BackgroundFetch::start() {
  std::lock_guard lock(threads_mutex_);
  if (stopped_ || scanner_.joinable()) return;
  scanner_ = std::thread([this] { scanner_loop(); });
}

void BackgroundFetch::scanner_loop() {
  if (!stop_.sleep_for(options_.times.first_scan)) return;
  while (true) {
    if (auto scanned = ensure_idle_watchers(); !scanned)
      log::err("[Background Idle] Błąd inicjalizacji watcherów: {}", scanned.error());
    if (!stop_.sleep_for(options_.times.scan_interval)) return;
  }
}

Result<void> BackgroundFetch::ensure_idle_watchers() {
  const std::optional<std::string> user_id = get_user_id_from_state(app_);
  // The scan only reads stores: a current user whose database is not there (chosen but never used,
  // or deleted) has nothing to watch, and opening it would make an empty store with a new key.
  if (user_id && !user_database_exists(app_, *user_id)) {
    log::info("[Background Idle] Użytkownik {} nie ma bazy danych - pomijam", *user_id);
    return {};
  }
  std::vector<AccountRecord> accounts;
  std::vector<MailboxRecord> mailboxes;
  {
    auto db = DatabaseManager::open(app_.paths, user_id);
    if (!db) return fail(db.error());
    auto a = db->get_accounts();
    if (!a) return fail(a.error());
    auto m = db->get_mailboxes();
    if (!m) return fail(m.error());
    accounts = std::move(*a);
    mailboxes = std::move(*m);
  }

  for (const AccountRecord& record : accounts) {
    // Any enabled account with an IMAP server is watched, whatever its host is called.
    if (!record.enabled || record.server.empty()) continue;
    Account account = account_from_record(record);
    account.smtp.reset();
    for (const MailboxRecord& mailbox : mailboxes) {
      if (mailbox.account_id != record.id || !mailbox.enabled) continue;
      std::lock_guard lock(threads_mutex_);
      if (stopped_) return {};
      if (!registry_.insert(watcher_key(record.email, mailbox.id))) continue;
      watchers_.emplace_back([this, user_id, account, mailbox] { idle_mailbox_loop(user_id, account, mailbox); });
    }
  }
  return {};
}

void BackgroundFetch::idle_mailbox_loop(std::optional<std::string> user_id, Account account, MailboxRecord mailbox) {
  const auto& times = options_.times;
  const std::string key = watcher_key(account.email, mailbox.id);
  const auto target = imap_account_of(account);
  auto reception = [&] { return handle_idle_update(app_, user_id, account, mailbox); };
  std::function<void()> in_idle;
  if (options_.in_idle) in_idle = [this, &key] { options_.in_idle(key); };

  while (!stop_.stop_requested()) {
    auto session = target ? fetchbackground::connect_to_imap_with_retry(*target, imap::kConnectAttempts,
                                                                        times, stop_)
                          : Result<imap::ImapSession>(fail(target.error()));
    if (stop_.stop_requested()) return;
    if (!session) {
      log::err("[Background Idle] Błąd połączenia IMAP dla {} / {}: {}", account.email, mailbox.name,
               session.error());
      stop_.sleep_for(times.reconnect_pause);
      continue;
    }
    if (auto caps = session->capability(); !caps) {
      log::err("[Background Idle] Błąd odczytu CAPABILITY dla {}: {}", account.email, caps.error());
      (void)session->logout();
      stop_.sleep_for(times.reconnect_pause);
      continue;
    }
    if (!session->has_capability("IDLE")) {
      log::err("[Background Idle] Serwer {} nie wspiera IDLE, fallback do polling dla {}", account.email,
               mailbox.name);
      (void)session->logout();
      poll_mailbox_loop(user_id, account, mailbox);
      return;
    }

    const Mailbox box = mailbox_of(mailbox);
    const FolderChoice folder = select_mailbox_folder(*session, box);
    if (!folder.selected && folder.missing) {
      // Nothing to wait on: polling stores its mail once the server has the folder.
      log::err("[Background Idle] Serwer {} nie ma folderu skrzynki {}, fallback do polling", account.email,
               mailbox.name);
      (void)session->logout();
      poll_mailbox_loop(user_id, account, mailbox);
      return;
    }

    if (auto run = reception(); !run)
      log::err("[Background Idle] Błąd początkowego pobierania {} / {}: {}", account.email, mailbox.name,
               run.error());
    auto ended = fetchbackground::run_idle_for_mailbox(*session, {account.email, mailbox.name}, times, stop_,
                                                       reception, in_idle);
    // Dropped without LOGOUT: after a failure the conversation cannot be trusted, and after a stop the
    // process (or the test) is going away.
    session = fail("dropped");
    if (ended) return;
    log::err("[Background Idle] Błąd IDLE dla {} / {}: {}", account.email, mailbox.name, ended.error());
    stop_.sleep_for(times.reconnect_pause);
  }
}

void BackgroundFetch::poll_mailbox_loop(const std::optional<std::string>& user_id, const Account& account,
                                        const MailboxRecord& mailbox) {
  // A fixed schedule: ticks missed during a long run follow one another at once until it has caught up.
  auto next = fetchbackground::Clock::now();
  while (stop_.sleep_until(next)) {
    if (auto run = handle_idle_update(app_, user_id, account, mailbox); !run)
      log::err("[Background Poll] Błąd pobierania {} / {}: {}", account.email, mailbox.name, run.error());
    next += options_.times.poll_interval;
  }
}

void BackgroundFetch::stop() {
  std::thread scanner;
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(threads_mutex_);
    stopped_ = true;
    stop_.request_stop();
    scanner = std::move(scanner_);
  }
  // The scanner may still be starting watchers until it sees the stop; join it before taking the list.
  if (scanner.joinable()) scanner.join();
  {
    std::lock_guard lock(threads_mutex_);
    watchers = std::move(watchers_);
    watchers_.clear();
  }
  for (std::thread& t : watchers)
    if (t.joinable()) t.join();
}

std::size_t BackgroundFetch::watcher_count() const {
  std::lock_guard lock(threads_mutex_);
  return watchers_.size();
}

namespace {

std::mutex g_fetch_mutex;
std::unique_ptr<BackgroundFetch> g_fetch;

}  // namespace

void start_background_fetch(App& app) {
  std::lock_guard lock(g_fetch_mutex);
  if (g_fetch) return;
  g_fetch = std::make_unique<BackgroundFetch>(app, BackgroundFetch::Options{}, ACTIVE_IDLE_WATCHERS());
  g_fetch->start();
}

void stop_background_fetch() {
  std::unique_ptr<BackgroundFetch> fetch;
  {
    std::lock_guard lock(g_fetch_mutex);
    fetch = std::move(g_fetch);
  }
  if (fetch) fetch->stop();
}

}  // namespace velmora
