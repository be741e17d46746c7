/*
 * Answers the API's read requests: it takes the query apart, opens the current user's store for
 * that one request, reads from it and writes the records into the JSON envelope. Failures of the
 * store routes come back as a bare status: 400 for a missing parameter, 404 for a mail that is not
 * there, 500 when the store cannot be opened or read. Mail fields are normalized and account
 * passwords masked before anything is written.
 */
#include "api/handlers.h"

#include <limits>

#include "common/utf8.h"
#include "core/current_user.h"
#include "core/mail_fields.h"
#include "database/database.h"

namespace velmora::api {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ApiAnswer status_only(int status) { return ApiAnswer{status, {}}; }

template <class T>
ApiAnswer ok(const T& data) {
  return ApiAnswer{200, write_api_response(ApiResponse<T>{true, data, std::nullopt})};
}

// The current user's store, opened for this one request; nullopt when there is none or it cannot be
// opened (the reason is not sent).
std::optional<DatabaseManager> open_store(App& app) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return std::nullopt;
  return std::move(*db);
}

// Takes the list by value, so the fields can be normalized in place before writing.
ApiAnswer mail_list(Result<std::vector<MailRecord>> mails) {
  if (!mails) return status_only(500);
  for (auto& mail : *mails) normalize_context_mail_fields(mail);
  return ok(*mails);
}

}  // namespace

// UTF-8 is checked only on the finished text, because one character may be spread over several
// escapes: "%C5%82" decodes to two bytes that are valid only together.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two characters after the "%": in "a%4" the escape is cut short and stays as written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". The `continue` below skips the plus rule, so "%2B"
        // stays a real plus sign in form encoding.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return is_valid_utf8(out) ? out : to_valid_utf8(out);
}

// The text is split before it is decoded, so an escaped "&" or "=" stays inside its key or value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled or trailing "&" add no pair: "a=1&&b=2&" gives two.
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the key "a" and the value "b=c".
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(percent_decode(key, true), percent_decode(value, true));
  }
  return pairs;
}

std::uint32_t parse_limit(const std::optional<std::string>& value) {
  if (!value) return kDefaultMailLimit;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultMailLimit;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultMailLimit;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the sum far from overflow: n is at most 4294967295 before a
    // step, so at most 42949672959 after it. "+20" gives 20 and "0" gives 0, while "-5", "20x" and
    // "4294967296" give the default.
    if (n > std::numeric_limits<std::uint32_t>::max()) return kDefaultMailLimit;
  }
  return static_cast<std::uint32_t>(n);
}

ApiAnswer another_user_refused() {
  return ApiAnswer{403, write_api_response(ApiResponse<std::string>{false, std::nullopt, std::string(kAnotherUserRefused)})};
}

ApiAnswer health_check() { return ok(std::string("OK")); }

ApiAnswer get_mails(App& app, std::string_view query) {
  std::optional<std::string> mailbox_type, account_email, limit;
  // A key given twice counts with its last value.
  for (auto& [key, value] : parse_form_query(query)) {
    if (key == "mailbox_type") mailbox_type = std::move(value);
    else if (key == "account_email") account_email = std::move(value);
    else if (key == "limit") limit = std::move(value);
  }
  // Only an absent key is refused here; "account_email=" counts as given and goes to the store as
  // an empty text.
  if (!mailbox_type || !account_email) return status_only(400);

  auto db = open_store(app);
  if (!db) return status_only(500);
  return mail_list(db->get_mails(*mailbox_type, *account_email, parse_limit(limit)));
}

ApiAnswer get_mail_by_id(App& app, const std::string& id) {
  auto db = open_store(app);
  if (!db) return status_only(500);
  auto mail = db->get_mail_by_id(id);
  if (!mail) return status_only(500);
  // The outer result says whether the read worked, the inner optional whether the mail exists.
  if (!*mail) return status_only(404);
  return ok(normalize_context_mail_fields(**mail));
}

ApiAnswer get_all_mails(App& app) {
  auto db = open_store(app);
  if (!db) return status_only(500);
  return mail_list(db->get_all_mails());
}

ApiAnswer get_mailboxes(App& app) {
  auto db = open_store(app);
  if (!db) return status_only(500);
  auto mailboxes = db->get_mailboxes();
  if (!mailboxes) return status_only(500);
  return ok(*mailboxes);
}

ApiAnswer get_accounts(App& app) {
  auto db = open_store(app);
  if (!db) return status_only(500);
  auto accounts = db->get_accounts();
  if (!accounts) return status_only(500);
  // The password never leaves the process, and its length is not hinted either.
  for (auto& account : *accounts) account.password = "***";
  return ok(*accounts);
}

}  // namespace velmora::api
