#pragma once
// The local copy of a sent mail: the store's row of a mail sent from the application, kept until the
// server's copy in the Sent folder takes its place. Its id, and whether the task that files the Sent copy
// is still at work on it.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// "{address}-sent-local-{milliseconds since 1970}".
std::string local_sent_copy_id(std::string_view account_email, std::int64_t ms);
// Whether `id` is the id of a local copy of a mail sent from `account_email`.
bool is_local_sent_copy_id(std::string_view account_email, std::string_view id);

// Marks the Sent-copy task of a local copy as running for as long as it lives. The Sent folder's
// synchronisation leaves such a copy alone meanwhile: it would file a second copy beside the task's.
class SentCopyTask {
 public:
  explicit SentCopyTask(std::string local_id);
  ~SentCopyTask();
  SentCopyTask(const SentCopyTask&) = delete;
  SentCopyTask& operator=(const SentCopyTask&) = delete;

 private:
  std::string local_id_;
};
bool sent_copy_task_running(std::string_view local_id);

}  // namespace velmora
