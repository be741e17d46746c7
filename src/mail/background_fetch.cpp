#include "mail/background_fetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>

#include <nlohmann/json.hpp>

#include "classify/classifier.h"
#include "common/ascii.h"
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

Result<ReceptionOutcome> receive_new_mail(App& app, const std::optional<std::string>& user_id, const Account& account,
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
    return ReceptionOutcome{fetched.error()};
  }
  log::info("[fetch_mailbox_background] INFO: Skrzynka {} - pobrano {} maili z IMAP", record.name, fetched->size());
  if (fetched->empty()) {
    log::info("[fetch_mailbox_background] INFO: Skrzynka {} - brak maili do zapisu", record.name);
    return ReceptionOutcome{};
  }

  std::size_t stored = 0;
  std::size_t unsaved = 0;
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
      return ReceptionOutcome{std::nullopt, fetched->size()};
    }
    for (const ImapMail& mail : *fetched) {
      // A failed look-up counts as "not stored": the save below replaces nothing it should keep (the store
      // keeps a stored body and a credential mark).
      if (auto existing = db->get_mail_by_id(mail.id); existing && *existing) continue;
      MailRecord r = convert_imap_mail_to_record(mail, account, mailbox);
      r.sender_type = MailClassifier::classify(r);
      if (auto saved = db->save_mail(r); !saved) {
        log::err("[fetch_mailbox_background] ❌ Błąd zapisywania maila {}: {}", r.id, saved.error());
        ++unsaved;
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
  return ReceptionOutcome{std::nullopt, unsaved};
}

Result<void> handle_idle_update(App& app, const std::optional<std::string>& user_id, const Account& account,
                                const MailboxRecord& mailbox) {
  auto run = receive_new_mail(app, user_id, account, mailbox);
  if (!run) return fail(run.error());
  return {};
}

// ---------------------------------------------------------------------------------------------------
// The watchers of one account

namespace {

using fetchbackground::Clock;

// Where a reception run was asked for, which names its failure in the log.
enum class RunCause { initial, update, poll };

// What the polling saw of a folder: the run that follows is due only when it changed.
struct FolderStatus {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  bool operator==(const FolderStatus&) const = default;
};

bool same_server(const imap::ImapAccount& a, const imap::ImapAccount& b) {
  return a.imap_port == b.imap_port && a.email == b.email && ascii_iequals(a.imap_server, b.imap_server);
}

}  // namespace

// An IDLE session for each of the account's best-ranked mailboxes within its connections (plan_watch), and
// one worker that polls the other mailboxes over one session at a time and runs every reception run of the
// account, one after another, on the connection left. What the server's refusals teach lowers the budget
// for the rest of the process, but for one more connection tried after each quiet budget_recovery.
class BackgroundFetch::AccountWatch {
 public:
  AccountWatch(BackgroundFetch& owner, std::optional<std::string> user_id, Account account)
      : owner_(owner),
        times_(owner.options_.times),
        user_id_(std::move(user_id)),
        account_(std::move(account)),
        target_(imap_account_of(account_)),
        connections_(std::max<std::size_t>(owner.options_.connections, 1)) {}

  const std::optional<std::string>& user_id() const { return user_id_; }
  const Account& account() const { return account_; }

  void start() {
    std::lock_guard lock(mutex_);
    lane_ = std::thread([this] { lane_loop(); });
  }

  // Mailboxes not watched yet, all planned at once, so that a better one coming later in the list does
  // not first take a session from a lesser one.
  void add(const std::vector<MailboxRecord>& mailboxes) {
    std::lock_guard lock(mutex_);
    for (const MailboxRecord& m : mailboxes) boxes_.push_back(Box{m, watch_rank(m)});
    std::stable_sort(boxes_.begin(), boxes_.end(), [](const Box& a, const Box& b) { return a.rank < b.rank; });
    next_poll_ = Clock::now();
    replan();
  }

  void request_stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Box& box : boxes_)
      if (box.idle) box.idle->stop.request_stop();
    for (auto& idle : retired_) idle->stop.request_stop();
    cv_.notify_all();
  }

  // After request_stop: every thread of this account.
  void join() {
    if (lane_.joinable()) lane_.join();
    std::vector<std::shared_ptr<IdleSession>> sessions;
    {
      std::lock_guard lock(mutex_);
      for (Box& box : boxes_)
        if (box.idle) sessions.push_back(std::move(box.idle));
      for (auto& idle : retired_) sessions.push_back(std::move(idle));
      retired_.clear();
    }
    for (auto& idle : sessions)
      if (idle->thread.joinable()) idle->thread.join();
  }

  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  bool make_room(const imap::ImapAccount& who) {
    if (!target_ || !same_server(*target_, who)) return false;
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    // The worker's next connection waits; a connection of its in progress is short.
    hold_until_ = std::max(hold_until_, now + times_.user_hold);
    lower_budget("polecenie użytkownika");
    cv_.wait_until(lock, now + times_.room_wait, [&] { return stopped_ || idle_open_ <= idle_capacity_; });
    return true;
  }

 private:
  struct IdleSession {
    std::thread thread;
    fetchbackground::StopSignal stop;
    std::atomic<bool> done{false};  // its loop has ended, and with it its connection
  };
  struct Box {
    MailboxRecord record;
    int rank = 0;
    bool can_idle = true;
    std::shared_ptr<IdleSession> idle;  // while it waits in IDLE on a session of its own
    std::optional<FolderStatus> seen;   // what the polling saw last
    std::optional<FolderStatus> received;  // what its last successful run followed
    std::uint64_t runs = 0;             // reception runs ended, whatever their outcome
  };
  struct Pending {
    RunCause cause;
    std::optional<FolderStatus> status;  // what the poll that asked for it saw
  };

  Box* find(const std::string& id) {
    for (Box& box : boxes_)
      if (box.record.id == id) return &box;
    return nullptr;
  }

  bool has_polled() const {
    return std::any_of(boxes_.begin(), boxes_.end(), [](const Box& b) { return !b.idle; });
  }

  // Under the lock: IDLE sessions for the mailboxes the plan names, polling for the others.
  void replan() {
    std::vector<WatchCandidate> candidates;
    for (const Box& box : boxes_) candidates.push_back({box.record.id, box.rank, box.can_idle});
    const WatchPlan plan = plan_watch(candidates, connections_);
    idle_capacity_ = plan.idle.size();
    for (Box& box : boxes_) {
      const bool idle = std::find(plan.idle.begin(), plan.idle.end(), box.record.id) != plan.idle.end();
      if (idle && !box.idle && !stopped_) {
        auto session = std::make_shared<IdleSession>();
        session->thread = std::thread([this, record = box.record, session] {
          idle_mailbox_loop(record, *session);
          session->done = true;
        });
        box.idle = std::move(session);
      } else if (!idle && box.idle) {
        box.idle->stop.request_stop();
        retired_.push_back(std::move(box.idle));
        box.seen.reset();  // polled from now on, at once
        next_poll_ = Clock::now();
      }
    }
    cv_.notify_all();
  }

  // Under the lock: one connection less for the watchers (never below one).
  void lower_budget(const char* why) {
    last_refusal_ = Clock::now();
    if (connections_ <= 1) return;
    --connections_;
    log::err("[Background Idle] Limit połączeń serwera dla {} ({}): watchery używają teraz najwyżej {}",
             account_.email, why, connections_);
    replan();
  }

  // Under the lock: after a quiet budget_recovery, one more connection is tried.
  void recover(Clock::time_point now) {
    if (connections_ >= std::max<std::size_t>(owner_.options_.connections, 1)) return;
    if (now < last_refusal_ + times_.budget_recovery) return;
    ++connections_;
    last_refusal_ = now;
    log::err("[Background Idle] Watchery {} próbują znów {} połączeń", account_.email, connections_);
    replan();
  }

  void request_run(const std::string& id, RunCause cause, std::optional<FolderStatus> status = std::nullopt) {
    std::lock_guard lock(mutex_);
    auto [at, added] = pending_.try_emplace(id, Pending{cause, status});
    if (!added && status) at->second.status = status;
    cv_.notify_all();
  }

  // Asks for a run and waits until one has ended (or the session is stopped).
  void run_and_wait(const std::string& id, RunCause cause, IdleSession& me) {
    std::unique_lock lock(mutex_);
    const Box* box = find(id);
    if (!box) return;
    const std::uint64_t before = box->runs;
    pending_.try_emplace(id, Pending{cause, std::nullopt});
    cv_.notify_all();
    // Looked up at each wake: a scan that adds mailboxes moves the others.
    cv_.wait(lock, [&] {
      const Box* now = find(id);
      return me.stop.stop_requested() || !now || now->runs > before;
    });
  }

  // The mailbox's session of its own, in IDLE, until it is stopped or moved to the polling for good.
  void idle_mailbox_loop(const MailboxRecord& mailbox, IdleSession& me) {
    const std::string key = watcher_key(account_.email, mailbox.id);
    std::function<void()> in_idle;
    if (owner_.options_.in_idle) in_idle = [this, &key] { owner_.options_.in_idle(key); };
    auto reception = [this, &mailbox] {
      request_run(mailbox.id, RunCause::update);
      return Result<void>{};
    };
    std::size_t refusals = 0;
    while (!me.stop.stop_requested()) {
      // A session of a mailbox the plan has just given up may still be open: at most idle_capacity_ at once.
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return me.stop.stop_requested() || idle_open_ < idle_capacity_; });
        if (me.stop.stop_requested()) return;
        ++idle_open_;
      }
      const auto closed = [this] {
        std::lock_guard lock(mutex_);
        --idle_open_;
        cv_.notify_all();
      };
      auto session = target_ ? fetchbackground::connect_to_imap_with_retry(*target_, imap::kConnectAttempts, times_,
                                                                           me.stop)
                             : Result<imap::ImapSession>(fail(target_.error()));
      if (me.stop.stop_requested()) {
        session = fail("stopped");
        closed();
        return;
      }
      if (!session) {
        closed();
        log::err("[Background Idle] Błąd połączenia IMAP dla {} / {}: {}", account_.email, mailbox.name,
                 session.error());
        if (imap::is_connection_limit_refusal(session.error())) {
          {
            std::lock_guard lock(mutex_);
            lower_budget(mailbox.name.c_str());
          }
          me.stop.sleep_for(refusal_pause(++refusals, times_.reconnect_pause, times_.refusal_pause_limit));
        } else {
          me.stop.sleep_for(times_.reconnect_pause);
        }
        continue;
      }
      refusals = 0;
      if (auto caps = session->capability(); !caps) {
        log::err("[Background Idle] Błąd odczytu CAPABILITY dla {}: {}", account_.email, caps.error());
        (void)session->logout();
        closed();
        me.stop.sleep_for(times_.reconnect_pause);
        continue;
      }
      if (!session->has_capability("IDLE")) {
        log::err("[Background Idle] Serwer {} nie wspiera IDLE, fallback do polling dla {}", account_.email,
                 mailbox.name);
        (void)session->logout();
        closed();
        to_polling(mailbox.id, /*server_has_no_idle=*/true);
        return;
      }
      const FolderChoice folder = select_mailbox_folder(*session, mailbox_of(mailbox));
      if (!folder.selected && folder.missing) {
        // Nothing to wait on: the polling stores its mail once the server has the folder.
        log::err("[Background Idle] Serwer {} nie ma folderu skrzynki {}, fallback do polling", account_.email,
                 mailbox.name);
        (void)session->logout();
        closed();
        to_polling(mailbox.id, /*server_has_no_idle=*/false);
        return;
      }

      // The initial fetch ends before IDLE begins, as a session's first look at its folder.
      run_and_wait(mailbox.id, RunCause::initial, me);
      auto ended = fetchbackground::run_idle_for_mailbox(*session, {account_.email, mailbox.name}, times_, me.stop,
                                                         reception, in_idle);
      // Dropped without LOGOUT: after a failure the conversation cannot be trusted, and after a stop the
      // connection is wanted elsewhere (or the process is going away).
      session = fail("dropped");
      closed();
      if (ended) return;
      log::err("[Background Idle] Błąd IDLE dla {} / {}: {}", account_.email, mailbox.name, ended.error());
      me.stop.sleep_for(times_.reconnect_pause);
    }
  }

  // The mailbox is polled for good: its server has no IDLE (then none of the account's mailboxes waits in
  // IDLE), or no folder for it.
  void to_polling(const std::string& id, bool server_has_no_idle) {
    std::lock_guard lock(mutex_);
    for (Box& box : boxes_)
      if (server_has_no_idle || box.record.id == id) box.can_idle = false;
    replan();
  }

  // The account's worker: the polling of every mailbox without a session of its own, and every reception run.
  void lane_loop() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      reap(lock);
      const auto now = Clock::now();
      recover(now);
      const bool held = now < hold_until_;
      if (!held && has_polled() && now >= next_poll_) {
        // Ticks missed while runs went on come to one poll: it sees every change there is.
        next_poll_ = now + times_.poll_interval;
        lock.unlock();
        poll_round();
        lock.lock();
        continue;
      }
      if (!held && !pending_.empty()) {
        // The best-ranked mailbox first (boxes_ is in rank order).
        auto it = pending_.end();
        for (const Box& box : boxes_)
          if ((it = pending_.find(box.record.id)) != pending_.end()) break;
        if (it == pending_.end()) it = pending_.begin();
        const std::string id = it->first;
        const Pending asked = it->second;
        pending_.erase(it);
        const Box* box = find(id);
        if (!box) continue;
        const MailboxRecord record = box->record;
        lock.unlock();
        auto run = receive_new_mail(owner_.app_, user_id_, account_, record);
        lock.lock();
        after_run(record, asked, run);
        continue;
      }
      auto until = Clock::time_point::max();
      if (has_polled()) until = std::min(until, std::max(next_poll_, hold_until_));
      if (!pending_.empty()) until = std::min(until, hold_until_);
      if (connections_ < owner_.options_.connections) until = std::min(until, last_refusal_ + times_.budget_recovery);
      if (!retired_.empty()) until = std::min(until, now + times_.idle_slice);
      if (until == Clock::time_point::max()) cv_.wait(lock);
      else cv_.wait_until(lock, until);
    }
  }

  // Under the lock (released while joining): the threads of sessions given up that have ended.
  void reap(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<IdleSession>> ended;
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    if (ended.empty()) return;
    lock.unlock();
    for (auto& idle : ended)
      if (idle->thread.joinable()) idle->thread.join();
    lock.lock();
  }

  void after_run(const MailboxRecord& record, const Pending& asked, const Result<ReceptionOutcome>& run) {
    Box* box = find(record.id);
    if (box) ++box->runs;
    cv_.notify_all();
    if (!run) {
      switch (asked.cause) {
        case RunCause::initial:
          log::err("[Background Idle] Błąd początkowego pobierania {} / {}: {}", account_.email, record.name,
                   run.error());
          break;
        case RunCause::update:
          log::err("[Background Idle] Błąd obsługi update {} / {}: {}", account_.email, record.name, run.error());
          break;
        case RunCause::poll:
          log::err("[Background Poll] Błąd pobierania {} / {}: {}", account_.email, record.name, run.error());
          break;
      }
      return;
    }
    if (run->fetch_error && imap::is_connection_limit_refusal(*run->fetch_error)) {
      // Asked again once the pause is over: the mail is still to be fetched.
      pending_.try_emplace(record.id, asked);
      refused_by_server();
      return;
    }
    lane_refusals_ = 0;
    // A folder some of whose mail could not be stored is run again at the next poll.
    if (box && !run->fetch_error && asked.status) box->received = run->unsaved ? std::nullopt : asked.status;
  }

  // Under the lock: the worker's connection was refused for the server's limit.
  void refused_by_server() {
    hold_until_ = std::max(hold_until_, Clock::now() + refusal_pause(++lane_refusals_, times_.reconnect_pause,
                                                                     times_.refusal_pause_limit));
    lower_budget("pobieranie w tle");
  }

  // One round of the polling: one session selects each polled folder in turn, and a folder whose next UID
  // (or UIDVALIDITY) moved since its last run gets one.
  void poll_round() {
    std::vector<MailboxRecord> polled;
    {
      std::lock_guard lock(mutex_);
      for (const Box& box : boxes_)
        if (!box.idle) polled.push_back(box.record);
    }
    if (polled.empty()) return;
    auto session = target_ ? fetchbackground::connect_to_imap(*target_, times_)
                           : Result<imap::ImapSession>(fail(target_.error()));
    if (!session) {
      log::err("[Background Poll] Błąd połączenia IMAP dla {}: {}", account_.email, session.error());
      std::lock_guard lock(mutex_);
      if (imap::is_connection_limit_refusal(session.error())) refused_by_server();
      return;
    }
    for (const MailboxRecord& mailbox : polled) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) break;
      }
      const FolderChoice folder = select_mailbox_folder(*session, mailbox_of(mailbox));
      if (!folder.selected && folder.missing) continue;  // nothing to fetch until the server has it
      if (!folder.selected) {
        // The run says what failed, and tries on a connection of its own.
        request_run(mailbox.id, RunCause::poll);
        if (!session->is_open()) break;
        continue;
      }
      const FolderStatus status{folder.selected->uidvalidity, folder.selected->uidnext};
      std::lock_guard lock(mutex_);
      Box* box = find(mailbox.id);
      if (!box || box->idle) continue;
      box->seen = status;
      if (!status.uidnext || box->received != status) {
        pending_.try_emplace(mailbox.id, Pending{RunCause::poll, status});
        cv_.notify_all();
      }
    }
    (void)session->logout();
    std::lock_guard lock(mutex_);
    lane_refusals_ = 0;
  }

  BackgroundFetch& owner_;
  const BackgroundTimes& times_;
  const std::optional<std::string> user_id_;
  const Account account_;
  const Result<imap::ImapAccount> target_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<Box> boxes_;  // in rank order
  std::map<std::string, Pending> pending_;
  std::vector<std::shared_ptr<IdleSession>> retired_;  // sessions given up, their threads still to join
  std::size_t connections_;
  std::size_t idle_capacity_ = 0;
  std::size_t idle_open_ = 0;
  std::size_t lane_refusals_ = 0;
  Clock::time_point next_poll_ = Clock::now();
  Clock::time_point hold_until_{};
  Clock::time_point last_refusal_ = Clock::now();
  std::thread lane_;
};

// ---------------------------------------------------------------------------------------------------
// The fetch

BackgroundFetch::BackgroundFetch(App& app, Options options, WatcherRegistry& registry)
    : app_(app), options_(std::move(options)), registry_(registry),
      room_([this](const imap::ImapAccount& account) { return make_room(account); }) {}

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
    std::lock_guard lock(threads_mutex_);
    if (stopped_) return {};
    std::vector<MailboxRecord> added;
    for (const MailboxRecord& mailbox : mailboxes) {
      if (mailbox.account_id != record.id || !mailbox.enabled) continue;
      if (registry_.insert(watcher_key(record.email, mailbox.id))) added.push_back(mailbox);
    }
    if (added.empty()) continue;
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& w) {
      return w->user_id() == user_id && w->account().id == record.id && w->account().email == record.email;
    });
    if (it == accounts_.end()) {
      accounts_.push_back(std::make_shared<AccountWatch>(*this, user_id, std::move(account)));
      it = std::prev(accounts_.end());
      (*it)->start();
    }
    (*it)->add(added);
    watched_ += added.size();
  }
  return {};
}

bool BackgroundFetch::make_room(const imap::ImapAccount& account) {
  std::vector<std::shared_ptr<AccountWatch>> watches;
  {
    std::lock_guard lock(threads_mutex_);
    watches = accounts_;
  }
  bool made = false;
  for (auto& w : watches) made = w->make_room(account) || made;
  return made;
}

void BackgroundFetch::stop() {
  // No command waits on these watchers any more (nor makes the stop wait for it).
  room_.reset();
  std::thread scanner;
  {
    std::lock_guard lock(threads_mutex_);
    stopped_ = true;
    stop_.request_stop();
    scanner = std::move(scanner_);
  }
  // The scanner may still be starting watchers until it sees the stop; join it before taking the list.
  if (scanner.joinable()) scanner.join();
  std::vector<std::shared_ptr<AccountWatch>> watches;
  {
    std::lock_guard lock(threads_mutex_);
    watches = std::move(accounts_);
    accounts_.clear();
    watched_ = 0;
  }
  for (auto& w : watches) w->request_stop();
  for (auto& w : watches) w->join();
}

std::size_t BackgroundFetch::watcher_count() const {
  std::lock_guard lock(threads_mutex_);
  return watched_;
}

std::size_t BackgroundFetch::connections_for(const std::string& account_email) const {
  std::lock_guard lock(threads_mutex_);
  for (const auto& w : accounts_)
    if (w->account().email == account_email) return w->connections();
  return 0;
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
