/*
 * Runs a named job on a new POSIX thread with a requested stack size and blocks until it ends,
 * turning pthread error codes into text.
 */
#include "shell/shell_thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace velmora::shell {
namespace {

struct Job {
  std::string name;
  std::function<void()> work;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  job->work();
  return nullptr;
}

}  // namespace

Result<void> run_on_own_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> work) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(std::strerror(e));
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (int e = pthread_attr_setstacksize(&attr, stack_bytes); e != 0) return fail(std::strerror(e));
  // The new thread reads this object through a bare pointer, so it has to outlive that thread; the
  // join below ensures it.
  Job job{name, std::move(work)};
  pthread_t thread;
  if (int e = pthread_create(&thread, &attr, thread_main, &job); e != 0) return fail(std::strerror(e));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace velmora::shell
