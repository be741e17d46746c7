#include "compose/plain_copy.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "common/utf8.h"
#include "compose/compose_attachments.h"
#include "compose/gmime_support.h"
#include "compose/text_body.h"

namespace velmora::compose {
namespace {

std::string take_gchar(char* p) {
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

// GMime folds long encoded headers with bare LF; our lines end in CRLF.
std::string crlf_folds(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

enum class Kind { kText, kAddresses };

// Recipients as typed, separated by commas or semicolons as the composer takes them, written as the list
// of mailboxes a reader finds there (a semicolon ends a group in a header and would hide those after it).
// Nothing when a piece is no mailbox: a draft may hold such text, and keeps it as typed.
std::optional<std::string> mailbox_list(std::string_view name, std::string_view value) {
  auto mailboxes = parse_recipients(value);
  if (!mailboxes || mailboxes->empty()) return std::nullopt;
  ensure_gmime();
  InternetAddressList* list = internet_address_list_new();
  for (const MailAddress& m : *mailboxes) {
    InternetAddress* ia = internet_address_mailbox_new(m.name.empty() ? nullptr : m.name.c_str(), m.addr.c_str());
    internet_address_set_charset(ia, "utf-8");
    internet_address_list_add(list, ia);
    g_object_unref(ia);
  }
  // Folded as the message's own header is, the header's name counted on its first line.
  GString* text = g_string_new(fmt::format("{}: ", name).c_str());
  internet_address_list_encode(list, nullptr, text);
  g_object_unref(list);
  std::string out(text->str + name.size() + 2, text->len - name.size() - 2);
  g_string_free(text, TRUE);
  return crlf_folds(std::move(out));
}

// Non-ASCII text encoded in UTF-8 words and folded, as the message's own header is.
std::string encoded_text(std::string_view name, std::string_view value) {
  ensure_gmime();
  const std::string n(name), v(value);
  GMimeHeaderList* headers = g_mime_header_list_new(nullptr);
  g_mime_header_list_set(headers, n.c_str(), v.c_str(), "utf-8");
  std::string out = take_gchar(g_mime_header_list_to_string(headers, nullptr));
  g_object_unref(headers);
  return crlf_folds(out.substr(std::min(out.size(), name.size() + 2)));
}

Result<std::string> header_value(std::string_view name, std::string_view value, Kind kind) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(fmt::format("header {} contains CR, LF or NUL", name));
  if (kind == Kind::kAddresses)
    if (auto list = mailbox_list(name, value)) return std::move(*list);
  if (is_ascii(value)) return std::string(value);
  ensure_gmime();
  const std::string v(value);
  if (kind == Kind::kAddresses) {
    InternetAddressList* list = internet_address_list_parse(nullptr, v.c_str());
    if (list && internet_address_list_length(list) > 0) {
      for (int i = 0; i < internet_address_list_length(list); ++i)
        internet_address_set_charset(internet_address_list_get_address(list, i), "utf-8");
      std::string out = take_gchar(internet_address_list_to_string(list, nullptr, TRUE));
      g_object_unref(list);
      return crlf_folds(std::move(out));
    }
    if (list) g_object_unref(list);
  }
  return encoded_text(name, value);
}

// An id header's value, checked and folded.
Result<std::string> id_value(std::string_view name, std::string_view value, bool single) {
  if (auto ok = check_msg_ids(name, value, single); !ok) return fail(ok.error());
  return fold_ids(name, value);
}

}  // namespace

std::string rfc2822_date_utc(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::weekday wd(day);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t - day).count();
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

Result<std::string> build_plain_copy(const PlainCopy& copy) {
  std::string out;
  auto line = [&out](std::string_view name, Result<std::string> value) -> Result<void> {
    if (!value) return fail(value.error());
    out += name;
    out += ": ";
    out += *value;
    out += "\r\n";
    return {};
  };
  if (auto r = line("From", header_value("From", copy.from, Kind::kAddresses)); !r) return fail(r.error());
  if (auto r = line("To", header_value("To", copy.to, Kind::kAddresses)); !r) return fail(r.error());
  const std::string cc = trim_unicode_white_space(copy.cc);
  if (!cc.empty())
    if (auto r = line("Cc", header_value("Cc", cc, Kind::kAddresses)); !r) return fail(r.error());
  if (auto r = line("Subject", header_value("Subject", copy.subject, Kind::kText)); !r) return fail(r.error());
  out += "Date: " + rfc2822_date_utc(std::chrono::system_clock::now()) + "\r\n";
  std::string message_id(copy.message_id);
  if (message_id.empty()) {
    auto made = make_message_id(copy.from);
    if (!made) return fail(made.error());
    message_id = std::move(*made);
  }
  if (auto r = line("Message-ID", id_value("Message-ID", message_id, true)); !r) return fail(r.error());
  if (!copy.in_reply_to.empty())
    if (auto r = line("In-Reply-To", id_value("In-Reply-To", copy.in_reply_to, true)); !r) return fail(r.error());
  if (!copy.references.empty())
    if (auto r = line("References", id_value("References", copy.references, false)); !r) return fail(r.error());
  // A MIME text, so that every client of the account reads the body as the UTF-8 it is.
  EncodedText body = encode_plain_text(copy.body);
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: ";
  out += body.transfer_encoding;
  out += "\r\n\r\n";
  out += body.body;
  return out;
}

}  // namespace velmora::compose
