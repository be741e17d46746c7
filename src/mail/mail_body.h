#pragma once
// A stored mail for the preview, completed with its whole message from the server when it still needs it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/imap_connect.h"
#include "core/app.h"
#include "core/dispatch.h"
#include "common/result.h"
#include "records/records.h"

namespace velmora {

// The message text of `mail` from its folder on the server (three connection attempts).
Result<std::string> fetch_full_mail_content_from_imap(App& app, const MailRecord& mail);

// The header of `mail` from its folder on the server, without marking it read: one connection attempt with
// the given limits.
Result<std::string> fetch_mail_header_from_imap(App& app, const MailRecord& mail, const imap::ConnectOptions& options);

// The key added to the mail's answer when its text was needed and could not be fetched: the fetch's error
// text. A reader of the record passes over it.
inline constexpr std::string_view kContentErrorKey = "content_error";

// The mail as JSON (decoded for display), or null; fetches and stores the body when the mail is unread or has
// none.
Result<std::string> get_mail_by_id_from_db(App& app, const std::string& mail_id);

// The JSON text of `mail`, with `content` as its content when given (a stored content read in place).
std::string mail_answer(const MailRecord& mail, std::optional<std::string_view> content = std::nullopt);

}  // namespace velmora
