#pragma once
// The application handle: what every command, service and background task reaches the running
// application through: the per-user folders, the current user, the task pool and the event emitter.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/task_pool.h"
#include "platform/app_handle.h"

namespace velmora {

// The only managed state: the current user id, as it was set or adopted (not sanitised).
class CurrentUserState {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return user_id_;
  }
  void set(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    user_id_ = std::move(id);
  }
  // Stores `id` only while no user is set; gives the user that is current afterwards.
  std::string set_if_empty(std::string id) {
    std::lock_guard lock(mutex_);
    if (!user_id_) user_id_ = std::move(id);
    return *user_id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_id_;
};

// Sends an application-wide event (kebab-case name, JSON payload text) to the page.
using EventEmitter = std::function<void(const std::string& event, const std::string& payload_json)>;

class App {
 public:
  explicit App(AppHandle paths = {}, unsigned workers = 0) : paths(std::move(paths)), pool_(workers) {}

  AppHandle paths;
  CurrentUserState current_user;

  TaskPool& pool() { return pool_; }

  void set_emitter(EventEmitter emitter) {
    std::lock_guard lock(emit_mutex_);
    emitter_ = std::move(emitter);
  }
  // A failed or missing emitter is ignored: events are notifications.
  void emit(const std::string& event, const std::string& payload_json) const {
    EventEmitter e;
    {
      std::lock_guard lock(emit_mutex_);
      e = emitter_;
    }
    if (e) e(event, payload_json);
  }

 private:
  mutable std::mutex emit_mutex_;
  EventEmitter emitter_;
  TaskPool pool_;  // last: its workers stop before the rest goes
};

}  // namespace velmora
