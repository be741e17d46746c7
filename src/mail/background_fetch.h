#pragma once
// The background fetch: a scanner that watches every enabled mailbox of every enabled account of the current
// user and stores the mailboxes' new mail. Within a budget of connections per account (servers cap a user's
// connections, and the user's own commands must still get one), the mailboxes that matter most wait in IMAP
// IDLE on a session each, and the others are polled over one shared session; every reception run of an
// account goes over the one connection that its polling uses, one run at a time. A connection the server
// refuses for its limit lowers the account's budget and is asked again only after a growing pause, and a
// command of the user's that the server refused makes the account's watchers give one up. Watchers run until
// the owner stops the fetch; the scanner, each account's worker and each IDLE session own a thread each, so
// that no long-lived loop sits on the task pool.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "connect/connection_limit.h"
#include "connect/fetchbackground.h"
#include "records/records.h"
#include "core/mail_config.h"
#include "mail/watch_budget.h"

namespace velmora {

using fetchbackground::BackgroundTimes;

// Keys "{account e-mail}:{mailbox id}" of the watchers started so far; a key is never removed, so no
// second watcher is ever started for it.
class WatcherRegistry {
 public:
  // True when the key was not there and has been added.
  bool insert(const std::string& key);
  std::set<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// The process-wide registry of the fetch that the application starts.
WatcherRegistry& ACTIVE_IDLE_WATCHERS();

// One reception run for a watched mailbox: reads the 20 newest headers, stores every mail the user's store
// does not hold yet (sender classified, headers only) into the database of `user_id`, and emits
// "background-fetch-complete" {"fetched", "new"} when it stored any. Fails only when that database cannot be
// opened or its mailboxes cannot be read; a failed IMAP fetch is logged and is no failure.
Result<void> handle_idle_update(App& app, const std::optional<std::string>& user_id, const Account& account,
                                const MailboxRecord& mailbox);

// What one reception run found on the server: the fetch's error when it failed (the run itself succeeds),
// and how many of the new mails could not be stored (the next run tries them again).
struct ReceptionOutcome {
  std::optional<std::string> fetch_error;
  std::size_t unsaved = 0;
};

// handle_idle_update with what the fetch found.
Result<ReceptionOutcome> receive_new_mail(App& app, const std::optional<std::string>& user_id, const Account& account,
                                          const MailboxRecord& mailbox);

class BackgroundFetch {
 public:
  struct Options {
    BackgroundTimes times;
    // Connections the watchers of one account may hold at once (see kWatchConnections).
    std::size_t connections = kWatchConnections;
    // Called with a watcher's key each time its session has entered IDLE (for tests and diagnostics).
    std::function<void(const std::string& key)> in_idle;
  };

  // `app` and `registry` must outlive this object.
  BackgroundFetch(App& app, Options options, WatcherRegistry& registry);
  ~BackgroundFetch();  // stop()
  BackgroundFetch(const BackgroundFetch&) = delete;
  BackgroundFetch& operator=(const BackgroundFetch&) = delete;

  // Starts the scanner thread (first scan after times.first_scan, then every times.scan_interval).
  void start();
  // One scan: starts a watcher for every eligible mailbox of the current user that has none yet.
  Result<void> ensure_idle_watchers();
  // Ends the scanner and every watcher and joins them. A reception run in progress finishes first.
  void stop();

  // The mailboxes watched (in IDLE or polled).
  std::size_t watcher_count() const;
  // The connections the watchers of the account with that e-mail address may hold now; 0 when none is
  // watched.
  std::size_t connections_for(const std::string& account_email) const;

  // After the server refused a connection of the user's own command for its limit: the watchers of that
  // server's user give one up, and open none for a moment. True when some were there.
  bool make_room(const imap::ImapAccount& account);

 private:
  class AccountWatch;

  void scanner_loop();

  App& app_;
  Options options_;
  WatcherRegistry& registry_;
  fetchbackground::StopSignal stop_;
  mutable std::mutex threads_mutex_;
  std::thread scanner_;
  std::vector<std::shared_ptr<AccountWatch>> accounts_;
  std::size_t watched_ = 0;
  bool stopped_ = false;
  imap::RoomMakerRegistration room_;
};

// Starts the application's background fetch once (later calls do nothing) and returns at once.
void start_background_fetch(App& app);
// Stops the fetch started by start_background_fetch, if any, and waits for its threads.
void stop_background_fetch();

}  // namespace velmora
