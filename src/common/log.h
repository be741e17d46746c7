#pragma once
// Plain diagnostic lines on stdout/stderr. Never pass a password, key, token or setting value.
//
// Every line is written as one line: control characters in it (outside text such as a server's folder
// name is among the arguments) are escaped, so nobody can forge a line of their own. A message of several
// lines is logged as several calls.
#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::log {

void line(std::string_view text);   // stdout
void error(std::string_view text);  // stderr

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) { line(fmt::format(f, std::forward<Args>(args)...)); }
template <class... Args>
void err(fmt::format_string<Args...> f, Args&&... args) { error(fmt::format(f, std::forward<Args>(args)...)); }

// `text` as it is logged: CR and LF as "\r" and "\n", every other C0 control but the tab, DEL and every
// byte of ill-formed UTF-8 as "\xNN", the C1 controls and the line and paragraph separators as "\u{NNNN}".
// Everything else, a backslash included, stays as it is.
std::string one_line(std::string_view text);

}  // namespace velmora::log
