// Rule classification of senders and detection of credential-bearing mail.
#include "classify/classifier.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

// Full Unicode lower-casing, independent of the user's locale.
std::string lower_unicode(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Social-network notification mail and three bulk or transactional delivery services.
constexpr std::array<std::string_view, 8> kAutomatedSenders = {
    "noreply@", "newsletter@", "notifications@", "mailer-daemon@",
    "facebookmail.com", "amazonses.com", "sendgrid.net", "mcsv.net",
};
constexpr std::array<std::string_view, 5> kAutomatedSubjects = {
    "receipt", "invoice", "password reset", "unsubscribe", "[automated]",
};
constexpr std::array<std::string_view, 3> kReplyPrefixes = {"re:", "fwd:", "odp:"};

const re2::RE2& personal_address() {
  static const re2::RE2 pattern(R"(^[a-z0-9\._-]+@[a-z0-9\._-]+\.[a-z]{2,4}$)");
  return pattern;
}

bool contains_any(std::string_view text, auto const& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// The ranges of an ICU set as the body of an RE2 class, e.g. "\x{9}-\x{D}\x{20}".
std::string class_body(const char* icu_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
  std::string out;
  if (U_FAILURE(status)) {
    log::err("[classifier] zbiór znaków {} nieczytelny: {}", icu_pattern, u_errorName(status));
    return out;
  }
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i), b = set.getRangeEnd(i);
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(a));
    if (b != a) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(b));
  }
  return out;
}

// RE2 knows neither Unicode \b nor Unicode \s, so the patterns are written with explicit classes:
// S white space (White_Space), D decimal digits (Nd), W word characters (Alphabetic, marks, Nd,
// connector punctuation, the joiners). A word boundary before a word is "start of text or a non-word
// character" and after one "end of text or a non-word character"; for a yes/no search consuming that
// one neighbour is the same as looking at it. Where the next pattern element can only be a non-word
// character the boundary is implied and left out.
struct Classes {
  std::string S, D, W;
};

std::string expand(std::string_view tmpl, const Classes& c) {
  std::string out;
  out.reserve(tmpl.size() * 4);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      switch (tmpl[++i]) {
        case 'S': out += c.S; continue;
        case 'D': out += c.D; continue;
        case 'W': out += c.W; continue;
        case 'B': out += "(?-i:\\A|[^" + c.W + "])"; continue;  // boundary before a word
        case 'E': out += "(?-i:\\z|[^" + c.W + "])"; continue;  // boundary after a word
        case '%': out += '%'; continue;
        default: --i; break;
      }
    }
    out += tmpl[i];
  }
  return out;
}

// %S etc. stand for class bodies, to be used inside [...]; %B and %E are whole boundary groups.
constexpr std::array<std::string_view, 5> kStrongTemplates = {
    // Password or PIN assignment.
    R"(%B(?:password|passwd|passcode|hasł[oae]?|hasl[oae]?|pin)[%S]*[:=][%S]*["']?[^%S"'<>]{4,}["']?)",
    // One-time or verification code: the boundary after the word needs at least one separator before
    // the digits, and the digit run ends at a non-word character or the end.
    R"(%B(?:otp|kod(?:[%S]+jednorazowy)?|verification code|security code|one[\-%S]?time(?:[%S]+password)?|2fa|mfa)[%S:\-=]{1,8}[%D]{4,10}%E)",
    // API key, secret or token assignment.
    R"(%B(?:api[_%S\-]?key|secret|access[_%S\-]?token|refresh[_%S\-]?token|bearer)[%S]*[:=][%S]*["']?[A-Za-z0-9_\-\.=]{12,}["']?)",
    // Opening line of a PEM private key.
    R"(-----BEGIN[%S]+(?:RSA|OPENSSH|EC|PGP)?[%S]*PRIVATE KEY-----)",
    // HTTP authorization header with a bearer credential.
    R"(%Bauthorization[%S]*:[%S]*bearer[%S]+[A-Za-z0-9\-._~+/]+=*)",
};

// A login word, then on the same or the next line a password word with a value. Between the two words
// lie up to 6 separators, up to 80 characters, one optional line feed and up to 80 more; the character
// right after the login word and the one right before the password word must be non-word characters.
// The middle is therefore spelled out case by case: no line feed (the two stretches merge into 1 to 160
// characters ending in a non-word character), or a line feed with the stretch after it empty or ending
// in a non-word character; in each case either a separator or a non-word character comes first.
constexpr std::string_view kLoginMiddle =
    R"((?:[%S:\-=]{1,6}[^\n]{0,159}[^%W\n])"
    R"(|[^%W\n](?:[^\n]{0,158}[^%W\n])?)"
    R"(|(?:[%S:\-=]{1,6}[^\n]{1,80}|[^%W\n][^\n]{0,79})\n(?:[^\n]{0,79}[^%W\n])?))";

std::string login_pair_template() {
  return std::string(R"(%B(?:login|username|użytkownik|uzytkownik|email|e-mail))") + std::string(kLoginMiddle) +
         R"((?:password|passwd|hasł[oae]?|hasl[oae]?|pin))" +
         // The value: at least one separator, or a value whose first character is not a word character.
         R"((?:[%S:\-=]{1,6}[^%S]{4}|[^%W%S][^%S]{3}))";
}

constexpr std::string_view kResetTemplate =
    R"(%B(?:reset(?:uj)?[%S]+hasł[oae]?|reset[%S]+password|temporary password|tymczasowe hasł[oae]?)%E)";

std::unique_ptr<const re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);  // RE2 folds case with Unicode's simple folding
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // room for the lazy DFA on long bodies
  auto re = std::make_unique<const re2::RE2>(pattern, options);
  if (!re->ok()) log::err("[classifier] wzorzec nie skompilował się: {}", re->error());
  return re;
}

struct Patterns {
  PatternList strong, medium;
};

const Patterns& patterns() {
  static const Patterns built = [] {
    const Classes c{class_body("[[:White_Space:]]"), class_body("[[:Nd:]]"),
                    class_body("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]")};
    Patterns p;
    for (std::string_view t : kStrongTemplates) p.strong.push_back(compile(expand(t, c)));
    p.medium.push_back(compile(expand(login_pair_template(), c)));
    p.medium.push_back(compile(expand(kResetTemplate, c)));
    return p;
  }();
  return built;
}

bool search(const re2::RE2& re, std::string_view valid_text) {
  // A pattern that failed to build cannot clear a mail.
  if (!re.ok()) return true;
  return re2::RE2::PartialMatch(re2::StringPiece(valid_text.data(), valid_text.size()), re);
}

bool blank(std::string_view valid_text) {
  const auto* s = reinterpret_cast<const uint8_t*>(valid_text.data());
  const auto len = static_cast<int32_t>(valid_text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// A header field as it reads once its encoded words are decoded; empty when the field is.
std::string decoded_header(const std::string& field) {
  if (blank(to_valid_utf8(field))) return {};
  return decode_mime_header(field);
}

// The decoded text/plain and text/html parts of the stored source, attachments left out, as the AI
// classifier's excerpt collects them.
void append_decoded_text_parts(const std::string& content, std::string& out) {
  if (blank(to_valid_utf8(content))) return;
  auto message = mime::parse_message(content);
  if (!message) return;
  // Iterative walk: a message may nest parts deeper than the stack allows.
  std::vector<GMimeObject*> stack;
  if (GMimeObject* top = mime::top_part(message->get())) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* part = stack.back();
    stack.pop_back();
    if (mime::disposition(part).kind == mime::DispositionKind::kAttachment) continue;
    const std::string type = mime::mime_type(part);
    if (type == "text/plain" || type == "text/html") {
      if (auto body = mime::decoded_body(part)) {
        std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
        auto cs = mime::charset(part);
        out += '\n';
        out += cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes);
      }
    }
    auto children = mime::subparts(part);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

std::optional<std::string> MailClassifier::classify(const MailRecord& mail) {
  const std::string from = lower_unicode(mail.from_email);
  const std::string subject = lower_unicode(mail.subject);
  if (contains_any(from, kAutomatedSenders)) return "automated";
  if (contains_any(subject, kAutomatedSubjects)) return "automated";
  if (re2::RE2::FullMatch(from, personal_address())) return "human";
  for (std::string_view p : kReplyPrefixes)
    if (subject.starts_with(p)) return "human";
  return std::nullopt;
}

const PatternList& SENSITIVE_STRONG_PATTERNS() { return patterns().strong; }
const PatternList& SENSITIVE_MEDIUM_PATTERNS() { return patterns().medium; }

bool matches_sensitive_pattern(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  for (const auto& re : SENSITIVE_STRONG_PATTERNS())
    if (search(*re, valid)) return true;
  for (const auto& re : SENSITIVE_MEDIUM_PATTERNS())
    if (search(*re, valid)) return true;
  return false;
}

bool is_ai_sensitive_mail(const MailRecord& mail) {
  std::string text = mail.subject + '\n' + mail.from_email + '\n' + mail.to_email + '\n' + mail.preview + '\n' +
                     mail.content;
  text = to_valid_utf8(text);
  if (blank(text)) return false;
  if (matches_sensitive_pattern(text)) return true;

  // Encodings must not hide a credential: the same fields again with encoded words and transfer
  // encodings undone, in the same order so that a login pair across lines still reads as one.
  std::string decoded = decoded_header(mail.subject) + '\n' + decoded_header(mail.from_email) + '\n' +
                        decoded_header(mail.to_email) + '\n' + mail.preview;
  append_decoded_text_parts(mail.content, decoded);
  return matches_sensitive_pattern(decoded);
}

}  // namespace velmora
