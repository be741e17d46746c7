#pragma once
// Credential wordings beyond the assignment-style patterns: one-time codes before or after their
// keyword, codes split by a blank or hyphen, letter-and-digit codes, PINs and passwords given in words,
// temporary-password and reset wording, well-known token prefixes and sign-in links. They read text
// as normalize_for_detection gives it (white space only blanks and line feeds).
//
// A bare number or letter-and-digit code never counts alone. It counts only
//  - right after a code keyword, with nothing between but separators (":", "=", "-", blanks, up to
//    one blank line), one linking word ("is", "to", "jest", "wynosi"...) and a "for X"/"dla X" of up to
//    three words: "Your verification code is 592637", "Kod SMS: 592637", "Twój kod to 592637";
//  - right before one: "592637 is your code", "592637 to Twój kod weryfikacyjny";
//  - on a line of its own, or in the subject, when the subject speaks of a code or of signing in.
// A plain "code" keyword needs "your"/"Twój" or the start of a line before it ("Your Slack code",
// "Code:"), or "the"/"this"/"enter" with a number; qualified keywords (verification, sign-in, SMS,
// one-time, 2FA, OTP, weryfikacyjny, jednorazowy, SMS...) stand alone; "X code" where X names a
// non-secret code (zip, promo, discount, order, tracking, customer...) never counts. A code is 4 to 10
// digits, two groups of 3 or 4 digits joined by a blank or hyphen, or 6 to 8 capital letters and digits
// with at least one of each (6 to 8 digits on a line of its own). Numbers in order, tracking, phone,
// price and date wording therefore stay clear: no code keyword stands next to them.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The page's reason name of the first added wording found in `text` ("otp-code", "password-value",
// "password-reset-link", "api-token" or "sign-in-link"), or nothing. `subject` is the mail's subject
// in the same normal form; it opens the code-on-its-own-line and code-in-subject rules.
std::optional<std::string_view> find_credential_wording(std::string_view text, std::string_view subject);

// The same answer found the plain way, with every pattern in its exact form on every text: what
// find_credential_wording is held to by the tests (it skips the rules that cannot match and builds the
// large programs only when a match needs them).
std::optional<std::string_view> find_credential_wording_exactly(std::string_view text, std::string_view subject);

}  // namespace velmora
