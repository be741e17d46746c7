/*
 * Makes, reads, checks and folds the ids that thread mail. msg_ids is the shared scanner:
 * reply_ids runs it over the stored mail's headers to build the reply's ids, and check_msg_ids
 * compares what it finds with the whole value. A chain leaves as one blank-separated string, the
 * form that fold_ids splits again at its blanks. fold_ids does no checking, so a value has to pass
 * check_msg_ids first.
 */
#include "compose/message_id.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "compose/compose_attachments.h"
#include "parsermime/header_fields.h"

namespace velmora::compose {
namespace {

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// dot-atom-text: what the right side of a msg-id made here may hold.
bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (!is_atext(c) && c != '.') return false;
  return true;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

}  // namespace

Result<std::string> make_message_id(std::string_view sender) {
  sender = trim_ascii(sender);
  if (!sender.empty() && sender.back() == '>') sender.remove_suffix(1);
  const auto at = sender.rfind('@');
  if (at == std::string_view::npos) return fail("no domain in the sender address");
  // An internationalised domain goes in its ASCII form.
  const std::string addr = with_ascii_domain(sender);
  const std::string domain = addr.substr(addr.rfind('@') + 1);
  if (!is_dot_atom(domain)) return fail("no usable domain in the sender address");
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (unsigned char b : random) {
    // Two digits a byte, high half first: 0xa7 gives "a7", so 16 bytes make 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  out += '@';
  out += domain;
  out += '>';
  return out;
}

std::vector<std::string> msg_ids(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = value.find('<', i)) != std::string_view::npos) {
    const std::size_t end = value.find_first_of("<>", i + 1);
    if (end == std::string_view::npos) break;
    // A second '<' before any '>' drops the unfinished id and starts again there: "<a <b@c>" gives
    // "<b@c>".
    if (value[end] == '<') {
      i = end;
      continue;
    }
    const std::string_view inner = value.substr(i + 1, end - i - 1);
    const bool printable = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (printable && inner.size() + 2 <= kMaxMsgIdLength) out.emplace_back(value.substr(i, end - i + 1));
    i = end + 1;
  }
  return out;
}

MessageIds reply_ids(std::string_view original) {
  static constexpr std::array<std::string_view, 3> kNames = {"Message-ID", "References", "In-Reply-To"};
  auto values = first_header_values(original, kNames);
  if (!values) return {};
  const auto own = msg_ids((*values)[0].value_or(""));
  // Without exactly one id of its own the mail cannot be named as the parent, so the reply carries
  // no threading ids.
  if (own.size() != 1) return {};
  std::vector<std::string> chain = msg_ids((*values)[1].value_or(""));
  if (chain.empty()) {
    auto parent = msg_ids((*values)[2].value_or(""));
    if (parent.size() == 1) chain = std::move(parent);
  }
  chain.push_back(own.front());
  // With 25 ids, positions 1 to 5 go: the first stays with the last 19, the answered mail's id
  // among them, 20 in all.
  if (chain.size() > kMaxReferences) {
    // The thread's first message and the newest ones tell a reader where the reply belongs.
    chain.erase(chain.begin() + 1, chain.end() - static_cast<std::ptrdiff_t>(kMaxReferences - 1));
  }
  return MessageIds{"", own.front(), join(chain)};
}

Result<void> check_msg_ids(std::string_view name, std::string_view value, bool single) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(fmt::format("header {} contains CR, LF or NUL", name));
  const auto ids = msg_ids(value);
  // The ids plus one character between neighbours must account for the whole value: two
  // 5-character ids need 11, so a second blank between them, making 12, fails. The empty case
  // keeps 0 - 1 from wrapping.
  std::size_t length = ids.empty() ? 0 : ids.size() - 1;
  for (const std::string& id : ids) length += id.size();
  if (ids.empty() || length != value.size() || (single && ids.size() != 1))
    return fail(fmt::format("header {} is not a list of message ids", name));
  return {};
}

std::string fold_ids(std::string_view name, std::string_view ids) {
  std::string out;
  std::size_t line = name.size() + 2;  // "Name: "
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find(' ', start);
    if (end == std::string_view::npos) end = ids.size();
    const std::string_view id = ids.substr(start, end - start);
    if (!id.empty()) {
      if (!out.empty()) {
        // The 1 is the blank before the id. After "References: " (12) a 40-character id ends at
        // 52; another would reach 93, so it starts a new line, where that blank marks the
        // continuation.
        if (line + 1 + id.size() > 78) {
          out += "\r\n";
          line = 0;
        }
        out += ' ';
        ++line;
      }
      out += id;
      line += id.size();
    }
    start = end + 1;
  }
  return out;
}

}  // namespace velmora::compose
