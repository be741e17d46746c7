#pragma once
// The classification tools that need no network: the rule classifier of senders and the detector of
// mail that carries credentials and so must never reach an AI service.
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace velmora {

// Sorts a mail by fixed rules on its sender and subject: "automated", "human" or no decision.
struct MailClassifier {
  static std::optional<std::string> classify(const MailRecord& mail);
};

// True when the mail's subject, sender, recipients, preview or content (raw, and with headers and
// text parts decoded) match one of the credential patterns, or when their decoded text, in the normal
// form of sensitive_text.h, matches those patterns or one of the wider wordings (sensitive_wordings.h).
bool is_ai_sensitive_mail(const MailRecord& mail);
// The same for the mail with `content` in place of its own (a new body, checked without copying it in).
bool is_ai_sensitive_mail(const MailRecord& mail, std::string_view content);

using PatternList = std::vector<std::unique_ptr<const re2::RE2>>;

// The detector's compiled patterns, built once on first use and only read afterwards. They keep the
// Unicode meaning of word boundaries, white space and digits, which RE2 spells out by classes.
const PatternList& SENSITIVE_STRONG_PATTERNS();
const PatternList& SENSITIVE_MEDIUM_PATTERNS();

// Whether `text` (any bytes; ill-formed UTF-8 is read as U+FFFD) matches one of the patterns above.
bool matches_sensitive_pattern(std::string_view text);

}  // namespace velmora
