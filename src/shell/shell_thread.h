#pragma once
// Runs one piece of start-up work on a thread of its own with a chosen stack size, and waits for it.
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace velmora::shell {

inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// Starts `work` on a new thread with `stack_bytes` of stack, named `name`, and joins it at once.
// Fails only when the thread cannot be created, with the system's error text.
Result<void> run_on_own_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> work);

}  // namespace velmora::shell
