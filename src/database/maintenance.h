#pragma once
// The store's one maintenance thread: the log's background checkpoints and the closing of kept
// connections that stayed idle too long run on it, one task at a time, so that neither holds up a
// caller. Tasks are named by a key: one task per key waits at a time.
//
// The thread starts with the first task and stops at exit, before the cryptography library's own
// clean-up (a running task is asked to stop first; see `on_stop`). A forked child has no maintenance
// thread: what it asks for is dropped.
#include <chrono>
#include <functional>
#include <string>

namespace velmora::maintenance {

using Clock = std::chrono::steady_clock;

// Runs `task` on the maintenance thread once `when` has come. When a task of the same `key` is already
// waiting, one task is kept, the newer one, at the earlier of the two times. False when there is no
// thread to run it (a forked child, or the process is exiting).
bool schedule(const std::string& key, Clock::time_point when, std::function<void()> task);

// Drops the waiting task of `key` and waits until a running one of that key has ended.
void cancel(const std::string& key);

// True while a task of `key` waits or runs.
bool pending(const std::string& key);

// Waits until no task is due or running (tasks set for later do not count; tests).
void wait_idle();

// `stop` runs, on the exiting thread, when the thread is told to stop at exit, before it is joined: to
// interrupt a task that may run long. Set once per caller, before its first task.
void on_stop(std::function<void()> stop);

}  // namespace velmora::maintenance
