/*
 * Opens a watcher's IMAP session with growing pauses between attempts and then keeps it in IDLE on
 * one folder, running a reception callback when the server reports something or a refresh falls
 * due. run_idle_for_mailbox loops over wait_in_idle, which reads in short slices and looks at the
 * shared StopSignal between them. A stop ends the loop with success, while a failed IMAP step ends
 * it with a text for the caller.
 */
#include "connect/fetchbackground.h"

#include <algorithm>

#include "common/log.h"
#include "connect/connect_texts.h"
#include "connect/connection_limit.h"

namespace velmora::fetchbackground {

void StopSignal::request_stop() {
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::sleep_for(milliseconds duration) { return sleep_until(Clock::now() + duration); }

bool StopSignal::sleep_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // wait_until gives the predicate's value, so a stop already requested returns false at once,
  // without sleeping.
  return !cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

Result<imap::ImapSession> connect_to_imap(const imap::ImapAccount& account, const BackgroundTimes& times) {
  imap::ConnectOptions options;
  options.pause_after_handshake = times.pause_after_handshake;
  options.login_limit = times.login_limit;
  options.login_timeout_text = std::string(imap::kLoginTimeoutText);
  options.timeouts.keepalive = times.keepalive;
  return imap::connect_to_imap(account, options);
}

Result<imap::ImapSession> connect_to_imap_with_retry(const imap::ImapAccount& account, std::uint32_t max_attempts,
                                                     const BackgroundTimes& times, StopSignal& stop) {
  std::string last_error;
  // The test for zero ends the loop if the counter wraps, which could happen only with
  // max_attempts at the largest 32-bit value.
  for (std::uint32_t attempt = 1; attempt <= max_attempts && attempt != 0; ++attempt) {
    if (attempt >= 2) {
      // With a first pause of 1 s, attempt 2 waits 1 s, attempt 3 waits 2 s and attempt 4 waits 4
      // s. The shift stops at 30 to keep the product in range.
      const auto pause = times.first_retry_pause * (1ll << std::min<std::uint32_t>(attempt - 2, 30));
      if (!stop.sleep_for(pause)) return fail("stopped");
    }
    if (stop.stop_requested()) return fail("stopped");
    auto session = connect_to_imap(account, times);
    if (session) return session;
    last_error = session.error();
    if (imap::is_connection_limit_refusal(last_error)) return fail(last_error);
  }
  return fail(fmt::format("Failed to connect to IMAP after {} attempts. Last error: {}", max_attempts, last_error));
}

namespace {

enum class WaitOutcome { report, quiet, stopped };

// Waits in the running IDLE command for at most `limit`, in slices, so that a stop is seen within one slice.
Result<WaitOutcome> wait_in_idle(imap::ImapSession& session, milliseconds limit, const BackgroundTimes& times,
                                 StopSignal& stop) {
  const auto deadline = Clock::now() + limit;
  const auto slice = std::max(times.idle_slice, milliseconds(1));
  while (true) {
    if (stop.stop_requested()) return WaitOutcome::stopped;
    const auto now = Clock::now();
    if (now >= deadline) return WaitOutcome::quiet;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    // The cast drops fractions, so 0.4 ms left becomes 0 and is raised to 1 ms, which avoids a
    // wait of zero length.
    auto waited = session.idle_wait(std::min(slice, std::max(left, milliseconds(1))));
    if (!waited) return fail(waited.error());
    if (waited->woke) return WaitOutcome::report;
  }
}

}  // namespace

Result<void> run_idle_for_mailbox(imap::ImapSession& session, const IdleTarget& target, const BackgroundTimes& times,
                                  StopSignal& stop, const ReceptionRun& reception,
                                  const std::function<void()>& in_idle) {
  auto answer_deadline = [&] { return Clock::now() + times.idle_answer; };
  // A failed reception is logged and the IDLE session goes on.
  auto run_reception = [&](const char* what) {
    if (auto run = reception(); !run)
      log::err("[Background Idle] Błąd {} {} / {}: {}", what, target.account_email, target.folder, run.error());
  };
  constexpr const char* kOnUpdate = "obsługi update";
  constexpr const char* kOnRefresh = "cyklicznego pobierania";

  if (auto selected = session.select(target.folder); !selected)
    return fail(fmt::format(connect_texts::kSelectMailbox.pl, target.folder, selected.error()));
  if (auto started = session.idle_start(answer_deadline()); !started)
    return fail(fmt::format(connect_texts::kIdleStart.pl, target.folder, started.error()));
  if (in_idle) in_idle();

  // The refresh counts from the last report; the check from the last time IDLE was entered.
  auto refresh_due = Clock::now() + times.idle_refresh;
  auto check_due = Clock::now() + times.idle_check;
  while (true) {
    // With the default times, a quiet mailbox is checked about every 3 minutes up to minute 24,
    // and the refresh at minute 25 comes before the next check.
    const auto until = std::min(refresh_due, check_due);
    auto outcome = wait_in_idle(session, std::chrono::duration_cast<milliseconds>(until - Clock::now()), times, stop);
    if (!outcome) return fail(fmt::format(connect_texts::kIdle.pl, outcome.error()));
    // The session is left inside IDLE without a DONE, and in that state ImapSession::logout would
    // refuse to run.
    if (*outcome == WaitOutcome::stopped) return {};
    if (*outcome == WaitOutcome::report) {
      // The run uses a connection of its own; this one stays in the same IDLE command meanwhile.
      run_reception(kOnUpdate);
      refresh_due = Clock::now() + times.idle_refresh;
      // check_due stays as it was, so a steady stream of reports cannot put off the check. Once it
      // has passed, wait_in_idle returns quiet before reading anything.
      continue;
    }
    auto done = session.idle_done(answer_deadline());
    if (!done) return fail(fmt::format(connect_texts::kIdleDone.pl, done.error()));
    // An untagged OK or a BYE is not mailbox news; idle_wait applies the same filter.
    const bool reported = std::any_of(done->begin(), done->end(), [](const imap::Response& r) {
      return !(r.kind == imap::ResponseKind::untagged && r.status == imap::Status::ok) &&
             r.status != imap::Status::bye;
    });
    // A due refresh comes first, and its single run also covers whatever was reported with the
    // answer to DONE.
    if (Clock::now() >= refresh_due) {
      run_reception(kOnRefresh);
      refresh_due = Clock::now() + times.idle_refresh;
    } else if (reported) {
      // New mail told in the answer to DONE would not be told again in the next IDLE.
      run_reception(kOnUpdate);
      refresh_due = Clock::now() + times.idle_refresh;
    }
    // A reception may have taken long, so the stop is looked at again before a new IDLE is
    // entered.
    if (stop.stop_requested()) return {};
    if (auto restarted = session.idle_start(answer_deadline()); !restarted)
      return fail(fmt::format(connect_texts::kIdleRestart.pl, restarted.error()));
    check_due = Clock::now() + times.idle_check;
    if (in_idle) in_idle();
  }
}

}  // namespace velmora::fetchbackground
