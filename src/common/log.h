#pragma once
// Plain diagnostic lines on stdout/stderr. Never pass a password, key, token or setting value.
#include <fmt/core.h>

#include <cstdio>
#include <string_view>

namespace velmora::log {

void line(std::string_view text);   // stdout
void error(std::string_view text);  // stderr

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) { line(fmt::format(f, std::forward<Args>(args)...)); }
template <class... Args>
void err(fmt::format_string<Args...> f, Args&&... args) { error(fmt::format(f, std::forward<Args>(args)...)); }

}  // namespace velmora::log
