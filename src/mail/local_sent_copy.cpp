/*
 * Builds and recognises the ids of local copies, and keeps a process-wide list, under one mutex,
 * of the ids being filed: a SentCopyTask enters its id when constructed and removes it when
 * destroyed.
 */
#include "mail/local_sent_copy.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/core.h>

namespace velmora {
namespace {

constexpr std::string_view kMarker = "-sent-local-";

std::mutex running_mutex;
std::multiset<std::string, std::less<>> running;  // local ids whose Sent-copy task runs

}  // namespace

std::string local_sent_copy_id(std::string_view account_email, std::int64_t ms) {
  return fmt::format("{}{}{}", account_email, kMarker, ms);
}

bool is_local_sent_copy_id(std::string_view account_email, std::string_view id) {
  if (!id.starts_with(account_email)) return false;
  id.remove_prefix(account_email.size());
  if (!id.starts_with(kMarker)) return false;
  id.remove_prefix(kMarker.size());
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SentCopyTask::SentCopyTask(std::string local_id) : local_id_(std::move(local_id)) {
  std::lock_guard lock(running_mutex);
  running.insert(local_id_);
}

SentCopyTask::~SentCopyTask() {
  std::lock_guard lock(running_mutex);
  // Erasing by iterator drops one entry. Erasing by key would also drop the marks of other live
  // tasks with the same id.
  if (auto it = running.find(local_id_); it != running.end()) running.erase(it);
}

bool sent_copy_task_running(std::string_view local_id) {
  std::lock_guard lock(running_mutex);
  return running.find(local_id) != running.end();
}

}  // namespace velmora
