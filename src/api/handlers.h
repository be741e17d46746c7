#pragma once
// The route handlers of the loopback HTTP API and the JSON envelope of their answers. Handlers return
// complete answers; a failure is a bare status code with an empty body, so no store error text leaves
// the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "records/records.h"

namespace velmora::api {

// The envelope of every JSON answer: always the three keys "success", "data", "error", in this order,
// absent values as null.
template <class T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
};

inline void write_payload(std::string& out, const std::string& text) { write_json_string(out, text); }
template <class R>
void write_payload(std::string& out, const R& value) { write_json(out, value); }

template <class T>
std::string write_api_response(const ApiResponse<T>& response) {
  std::string out;
  JsonObject(out)
      .boolean("success", response.success)
      .value("data",
             [&](std::string& o) {
               if (response.data) write_payload(o, *response.data); else o += "null";
             })
      .text("error", response.error);
  return out;
}

// One answer: the status and, for JSON answers, the envelope text.
struct ApiAnswer {
  int status = 200;
  std::string body;  // empty: a bare status without content type
};

// Percent escapes decoded (an escape that is not two hex digits stays as it is); with `plus_is_space`,
// as in form encoding, "+" is a blank. Ill-formed UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space);

// A query string as form-encoded key/value pairs, in order; a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// The "limit" of a mail list: an optional "+", then decimal digits up to 4294967295; anything else 50.
std::uint32_t parse_limit(const std::optional<std::string>& value);

inline constexpr std::uint32_t kDefaultMailLimit = 50;

// The answer to a client run by another OS user than the application's: 403 with the envelope and
// this text, whatever it asked for.
inline constexpr std::string_view kAnotherUserRefused =
    "Brak dostępu: lokalne API obsługuje tylko użytkownika systemu, który uruchomił aplikację";
ApiAnswer another_user_refused();

ApiAnswer health_check();
ApiAnswer get_mails(App& app, std::string_view query);
ApiAnswer get_mail_by_id(App& app, const std::string& id);
ApiAnswer get_all_mails(App& app);
ApiAnswer get_mailboxes(App& app);
ApiAnswer get_accounts(App& app);

}  // namespace velmora::api
