#pragma once
// The background fetch: a scanner that keeps one watcher per enabled mailbox of every enabled account of the
// current user, each watcher waiting in IMAP IDLE (or polling where the server has none) and storing the
// mailbox's new mail. Watchers run until the owner stops the fetch; the scanner and every watcher own a
// thread each, so that no long-lived loop sits on the task pool.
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
#include "connect/fetchbackground.h"
#include "records/records.h"
#include "core/mail_config.h"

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

class BackgroundFetch {
 public:
  struct Options {
    BackgroundTimes times;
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

  std::size_t watcher_count() const;

 private:
  void scanner_loop();
  void idle_mailbox_loop(std::optional<std::string> user_id, Account account, MailboxRecord mailbox);
  void poll_mailbox_loop(const std::optional<std::string>& user_id, const Account& account,
                         const MailboxRecord& mailbox);

  App& app_;
  Options options_;
  WatcherRegistry& registry_;
  fetchbackground::StopSignal stop_;
  mutable std::mutex threads_mutex_;
  std::thread scanner_;
  std::vector<std::thread> watchers_;
  bool stopped_ = false;
};

// Starts the application's background fetch once (later calls do nothing) and returns at once.
void start_background_fetch(App& app);
// Stops the fetch started by start_background_fetch, if any, and waits for its threads.
void stop_background_fetch();

}  // namespace velmora
