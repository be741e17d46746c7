#pragma once
// The IMAP side of the background watchers: a stop signal that every wait of a watcher honours, the
// watcher's own session opening (quiet, retried), and the IDLE session on one selected folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/result.h"
#include "connect/imap_client.h"
#include "connect/imap_connect.h"

namespace velmora::fetchbackground {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set once; wakes every waiter at once. Watchers sleep only through it, so that stopping is prompt.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  // True when the whole time passed; false when a stop cut the wait short.
  bool sleep_for(milliseconds duration);
  bool sleep_until(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Every interval of the background fetch; the defaults are the production schedule.
struct BackgroundTimes {
  milliseconds first_scan{5000};
  milliseconds scan_interval{300000};
  milliseconds poll_interval{60000};
  milliseconds idle_refresh{1500000};    // longest quiet IDLE wait before DONE, fetch, IDLE again
  // A server gone without a FIN is otherwise only noticed by the next refresh. Every `idle_check` the
  // watcher ends IDLE and enters it again, and the server must answer DONE and the new IDLE within
  // `idle_answer` each, or the connection is dropped and opened anew: a dead server is found within
  // idle_check + idle_answer (3.5 minutes), or sooner by TCP keepalive (`keepalive`, 2 minutes).
  milliseconds idle_check{180000};
  milliseconds idle_answer{30000};
  imap::TcpKeepAlive keepalive;
  milliseconds reconnect_pause{5000};
  // After the server refused a connection for its limit, the pause before the next one doubles from
  // 2 x reconnect_pause with each refusal in a row, up to this.
  milliseconds refusal_pause_limit{300000};
  // The connections the watchers of an account hold drop by one at each refusal (theirs, or the user's
  // own command's); one more is tried again after this long without a refusal.
  milliseconds budget_recovery{1800000};
  // After the user's own command was refused, the watchers open no connection of theirs for this long.
  milliseconds user_hold{10000};
  // How long the user's command waits for a watcher to close its connection for it.
  milliseconds room_wait{5000};
  milliseconds first_retry_pause{1000};  // doubles before each further attempt
  milliseconds pause_after_handshake = imap::kPauseAfterHandshake;
  milliseconds login_limit{30000};
  // How long one read in IDLE may block before the stop signal is looked at again.
  milliseconds idle_slice{250};
};

// One attempt, as the other sessions open, except that a LOGIN running out of time reads
// "Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund".
Result<imap::ImapSession> connect_to_imap(const imap::ImapAccount& account, const BackgroundTimes& times);

// Up to `max_attempts` attempts with pauses of 1 s, 2 s, ... and no line per attempt. Fails with
// "Failed to connect to IMAP after {} attempts. Last error: {}", or with "stopped" when a stop cut a pause.
// A refusal for the server's connection limit is not tried again at once: it fails with that attempt's own
// text (imap::is_connection_limit_refusal), and the watcher waits longer.
Result<imap::ImapSession> connect_to_imap_with_retry(const imap::ImapAccount& account, std::uint32_t max_attempts,
                                                     const BackgroundTimes& times, StopSignal& stop);

// What the IDLE session needs besides its connection.
struct IdleTarget {
  std::string account_email;  // for log lines
  std::string folder;         // the configured mailbox's name, selected as it is
};

// One reception run; its error is only logged.
using ReceptionRun = std::function<Result<void>()>;

// Selects the folder and waits in IDLE, running `reception` on every report (still in IDLE) and, after each
// quiet `idle_refresh`, between DONE and a new IDLE. Every `idle_check` it also ends IDLE and enters it again
// to see that the server still answers (a report that comes with the answer to DONE runs `reception`).
// Gives the text that ended the session ("Błąd wyboru skrzynki {}: {}", "Błąd startu IDLE dla {}: {}",
// "Błąd IDLE: {}", "Błąd zakończenia IDLE: {}", "Błąd restartu IDLE: {}"), or success once a stop was
// requested. `in_idle`, when set, is called each time the session has entered IDLE.
Result<void> run_idle_for_mailbox(imap::ImapSession& session, const IdleTarget& target, const BackgroundTimes& times,
                                  StopSignal& stop, const ReceptionRun& reception,
                                  const std::function<void()>& in_idle = {});

}  // namespace velmora::fetchbackground
