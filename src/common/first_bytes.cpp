/*
 * Matches a server's opening bytes against fixed patterns for TLS, SMTP and IMAP; their first
 * characters differ, so at most one can fit.
 */
#include "common/first_bytes.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FirstBytes classify_first_bytes(std::string_view b) {
  if (b.size() >= 3) {
    const auto type = static_cast<unsigned char>(b[0]);
    if (type >= 20 && type <= 23 && b[1] == 0x03 && static_cast<unsigned char>(b[2]) <= 0x04)
      return FirstBytes::kTlsRecord;
  }
  if (b.size() >= 4 && is_digit(b[0]) && is_digit(b[1]) && is_digit(b[2]) && (b[3] == ' ' || b[3] == '-'))
    return FirstBytes::kSmtpGreeting;
  if (b.size() >= 4 && b.starts_with("* ")) {
    // As much of the status word as arrived.
    const std::string_view word = b.substr(2);
    static constexpr std::array<std::string_view, 3> kStatus = {"OK", "PREAUTH", "BYE"};
    for (std::string_view s : kStatus) {
      const std::size_t n = std::min(word.size(), s.size());
      // The shorter of the two lengths is compared, so a cut-off "* PRE" still counts as PREAUTH.
      // A longer word needs a blank after the status: "* BYEX" does not match.
      if (word.substr(0, n) == s.substr(0, n) && (word.size() <= s.size() || word[s.size()] == ' '))
        return FirstBytes::kImapGreeting;
    }
  }
  return FirstBytes::kUnknown;
}

}  // namespace velmora
