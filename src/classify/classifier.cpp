// Rule classification of senders and detection of credential-bearing mail.
#include "classify/classifier.h"

#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "classify/pattern_forms.h"
#include "classify/sensitive_text.h"
#include "classify/sensitive_wordings.h"
#include "classify/unicode_classes.h"
#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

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

// The patterns are templates (see unicode_classes.h). Where the next pattern element can only be a
// non-word character the boundary after a word is implied and left out.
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

std::vector<std::string> templates() {
  std::vector<std::string> t(kStrongTemplates.begin(), kStrongTemplates.end());
  t.push_back(login_pair_template());
  t.push_back(std::string(kResetTemplate));
  return t;
}

// The patterns are built when first needed, each part once for all threads. Their exact programs are
// large (word-character classes spelled out, windows of 160 characters) and most mail never needs them:
// the wide forms (see unicode_classes.h), in one automaton, tell first which patterns can match at all,
// and the checked forms then answer for those as the exact ones would.
struct Patterns {
  std::once_flag lists_once, all_once;
  std::vector<std::unique_ptr<PatternForms>> forms;
  PatternList strong, medium;
  // All of them in one automaton, so that a body of tens of megabytes is read once, not once per
  // pattern. Empty when a pattern or the set failed to build: the patterns are then tried one by one.
  std::unique_ptr<const re2::RE2::Set> all;
  std::unique_ptr<const re2::RE2::Set> wide;  // empty when it failed to build: the exact forms then

  Patterns() {
    std::vector<std::string> texts;
    for (const std::string& t : templates()) {
      forms.push_back(std::make_unique<PatternForms>(t, false));
      texts.push_back(wide_pattern(t));
    }
    wide = compile_pattern_set(texts);
  }

  const Patterns& lists() {
    std::call_once(lists_once, [&] {
      const std::vector<std::string> t = templates();
      for (std::size_t i = 0; i < t.size(); ++i)
        (i < kStrongTemplates.size() ? strong : medium).push_back(compile_pattern(expand_pattern(t[i]), false));
    });
    return *this;
  }

  const re2::RE2::Set* exact_set() {
    // A pattern that does not build fails the set too (it cannot parse, or the set, holding it, runs out
    // of memory as well), and the patterns one by one then say it cannot clear a mail.
    std::call_once(all_once, [&] {
      std::vector<std::string> texts;
      for (const std::string& t : templates()) texts.push_back(expand_pattern(t));
      all = compile_pattern_set(texts);
    });
    return all.get();
  }
};

Patterns& patterns() {
  static Patterns built;
  return built;
}

bool search(const re2::RE2& re, std::string_view valid_text) {
  // A pattern that failed to build cannot clear a mail.
  if (!re.ok()) return true;
  return re2::RE2::PartialMatch(re2::StringPiece(valid_text.data(), valid_text.size()), re);
}

// A header field as it reads once its encoded words are decoded; empty when the field is.
std::string decoded_header(const std::string& field) {
  if (only_unicode_white_space(field)) return {};
  return decode_mime_header(field);
}

struct TextPart {
  std::string text;
  bool html = false;
};

// The decoded text parts of the stored source as the reader sees them: text/plain and text/html parts,
// other text parts, and inline parts named as text files (a "code.txt" shown in the body). Parts sent
// as attachments are left out, as the AI classifier's excerpt leaves them out. Empty for a source that
// is no message.
std::optional<std::vector<TextPart>> decoded_text_parts(std::string_view content) {
  if (only_unicode_white_space(content)) return std::vector<TextPart>{};
  auto message = mime::parse_message(content);
  if (!message) return std::nullopt;
  std::vector<TextPart> parts;
  // Iterative walk: a message may nest parts deeper than the stack allows.
  std::vector<GMimeObject*> stack;
  if (GMimeObject* top = mime::top_part(message->get())) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* part = stack.back();
    stack.pop_back();
    if (mime::disposition(part).kind == mime::DispositionKind::kAttachment) continue;
    auto children = mime::subparts(part);
    if (children.empty() && !GMIME_IS_MULTIPART(part)) {
      const std::string type = mime::mime_type(part);
      const auto name = mime::file_name(part);
      const bool text_file = name && (ascii_iends_with(*name, ".txt") || ascii_iends_with(*name, ".text"));
      if (type.starts_with("text/") || text_file) {
        if (auto body = mime::decoded_body(part)) {
          std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
          auto cs = mime::charset(part);
          parts.push_back({cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes), type == "text/html"});
        }
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return parts;
}

// Markup is assumed where a tag or a character reference shows.
bool looks_like_html(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i], n = text[i + 1];
    const bool alpha = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
    if (c == '<' && (alpha || n == '/' || n == '!')) return true;
    if (c == '&' && (alpha || n == '#')) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> MailClassifier::classify(const MailRecord& mail) {
  const std::string from = unicode_lower(mail.from_email);
  const std::string subject = unicode_lower(mail.subject);
  if (contains_any(from, kAutomatedSenders)) return "automated";
  if (contains_any(subject, kAutomatedSubjects)) return "automated";
  if (re2::RE2::FullMatch(from, personal_address())) return "human";
  for (std::string_view p : kReplyPrefixes)
    if (subject.starts_with(p)) return "human";
  return std::nullopt;
}

const PatternList& SENSITIVE_STRONG_PATTERNS() { return patterns().lists().strong; }
const PatternList& SENSITIVE_MEDIUM_PATTERNS() { return patterns().lists().medium; }

namespace {

// Whether a pattern matches, by their exact forms.
bool exact_pattern_in(std::string_view valid) {
  const re2::StringPiece text(valid.data(), valid.size());
  if (const re2::RE2::Set* all = patterns().exact_set()) {
    // The set answers whether any pattern matches anywhere, as the patterns one by one would. Only
    // when its automaton runs out of memory on a text are the patterns tried one by one.
    re2::RE2::Set::ErrorInfo info{};
    if (all->Match(text, nullptr, &info)) return true;
    if (info.kind == re2::RE2::Set::kNoError) return false;
  }
  for (const auto& re : SENSITIVE_STRONG_PATTERNS())
    if (search(*re, valid)) return true;
  for (const auto& re : SENSITIVE_MEDIUM_PATTERNS())
    if (search(*re, valid)) return true;
  return false;
}

// Whether a pattern whose wide form matches `valid` matches it, as its exact form would say; nothing
// when the wide forms cannot tell (their automaton ran out of memory). Which wide forms match is read on
// growing starts of the text, so that a match near the start of a long body costs no pass over all of
// it; each pattern found is asked once, on the whole text. The last round reads the whole text, so none
// is missed, and the shorter rounds before it add a third of a pass at most.
std::optional<bool> wide_hits_match(Patterns& p, std::string_view valid) {
  constexpr std::size_t kFirstStretch = 64 << 10;
  std::vector<bool> asked(p.forms.size(), false);
  std::vector<int> hits;
  for (std::size_t upto = std::min(valid.size(), kFirstStretch);; upto = std::min(valid.size(), upto * 4)) {
    hits.clear();
    re2::RE2::Set::ErrorInfo info{};
    if (!p.wide->Match(re2::StringPiece(valid.data(), upto), &hits, &info) && info.kind != re2::RE2::Set::kNoError)
      return std::nullopt;
    for (int h : hits) {
      const auto k = static_cast<std::size_t>(h);
      if (asked[k]) continue;
      asked[k] = true;
      if (matches_anywhere(*p.forms[k], valid)) return true;
    }
    if (upto == valid.size()) return false;
  }
}

bool any_pattern_in(std::string_view valid) {
  Patterns& p = patterns();
  // The wide forms match wherever the patterns do: where none of them matches, no pattern does. Most
  // text ends there, in a pass that stops at the first match.
  if (p.wide) {
    re2::RE2::Set::ErrorInfo info{};
    if (!p.wide->Match(re2::StringPiece(valid.data(), valid.size()), nullptr, &info)) {
      if (info.kind == re2::RE2::Set::kNoError) return false;
    } else if (const std::optional<bool> found = wide_hits_match(p, valid)) {
      return *found;
    }
  }
  return exact_pattern_in(valid);
}

// Where a match that starts before the body must have ended: past the first kJunctionChars visible
// ASCII characters of the body and before a character that ends a word. The patterns' only unbounded
// stretches are runs of white space; everything else in a match is far shorter than kJunctionChars
// characters, so the shortest match that starts before the body ends within this stretch, and the end
// of the text reads there as the word-ending character that follows. Bytes beyond ASCII count as white
// space (some of them are), which can only make the stretch longer. `valid` must be valid UTF-8.
std::size_t junction_end(std::string_view valid) {
  constexpr std::size_t kJunctionChars = 4096;
  std::size_t seen = 0, i = 0;
  for (; i < valid.size() && seen <= kJunctionChars; ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c > 0x20 && c < 0x7f) ++seen;
  }
  for (; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const bool ascii_word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (c < 0x80 && !ascii_word) return i;
  }
  return valid.size();
}

}  // namespace

bool matches_sensitive_pattern(std::string_view text) {
  // A mail body can be tens of megabytes: copied only when it must be mended.
  if (is_valid_utf8(text)) return any_pattern_in(text);
  return any_pattern_in(to_valid_utf8(text));
}

bool is_ai_sensitive_mail(const MailRecord& mail) { return is_ai_sensitive_mail(mail, mail.content); }

bool is_ai_sensitive_mail(const MailRecord& mail, std::string_view content) {
  // The fields and the body read as one text, without copying the body into it: a match lies either
  // wholly in the body, or starts in the fields and ends within the body's first stretch.
  std::string text = mail.subject + '\n' + mail.from_email + '\n' + mail.to_email + '\n' + mail.preview + '\n';
  if (!is_valid_utf8(text)) text = to_valid_utf8(text);
  std::string mended;
  if (!is_valid_utf8(content)) mended = to_valid_utf8(content);
  const std::string_view body = mended.empty() ? content : std::string_view(mended);
  if (only_unicode_white_space(text) && only_unicode_white_space(body)) return false;
  text.append(body.substr(0, junction_end(body)));
  if (any_pattern_in(text) || any_pattern_in(body)) return true;
  text.clear();
  text.shrink_to_fit();
  mended.clear();
  mended.shrink_to_fit();

  // Encodings must not hide a credential: the same fields again with encoded words and transfer
  // encodings undone, in the same order so that a login pair across lines still reads as one.
  const std::string subject = decoded_header(mail.subject);
  const std::string heads =
      subject + '\n' + decoded_header(mail.from_email) + '\n' + decoded_header(mail.to_email) + '\n' + to_valid_utf8(mail.preview);
  auto parts = decoded_text_parts(content);
  std::string decoded = heads;
  for (const TextPart& p : parts.value_or(std::vector<TextPart>{})) decoded += '\n' + p.text;
  if (matches_sensitive_pattern(decoded)) return true;
  decoded.clear();
  decoded.shrink_to_fit();

  // Nor may markup, invisible characters or look-alike letters: the decoded text read as the reader
  // sees it, in one normal form, against the patterns and the wider wordings. A source that is no
  // message is read as it stands, and as markup when it looks like markup.
  std::string seen = heads;
  if (parts) {
    for (const TextPart& p : *parts) seen += '\n' + (p.html ? html_to_text(p.text) : p.text);
  } else {
    const std::string raw = to_valid_utf8(content);
    seen += '\n' + raw;
    if (looks_like_html(raw)) seen += "\n\n" + html_to_text(raw);
  }
  parts.reset();
  const std::string normal = normalize_for_detection(seen);  // valid UTF-8
  if (any_pattern_in(normal)) return true;
  return find_credential_wording(normal, normalize_for_detection(subject)).has_value();
}

}  // namespace velmora
