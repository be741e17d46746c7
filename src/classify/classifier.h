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

// True when the mail carries credentials: read as it is stored (its fields and raw source), or with its
// headers and text parts decoded (see credential_reasons).
bool is_ai_sensitive_mail(const MailRecord& mail);
// The same for the mail with `content` in place of its own (a new body, checked without copying it in).
bool is_ai_sensitive_mail(const MailRecord& mail, std::string_view content);

// What the detector finds in the mail's fields as they stand, the page's reason names in the page's
// order: the floor patterns in the folded text of the fields and the content (and of that text with its
// tags replaced and its quoted-printable decoded), and the credential words with secret-shaped values
// near them in the readable text. The page's detector gives the same reasons for the same record.
std::vector<std::string> credential_reasons(const MailRecord& mail);

// The mail as a reader sees it: headers with their encoded words decoded, the content replaced by its
// decoded text parts (markup read as text). Nothing when the content is no message and the headers
// hold no encoded words: the mail then reads as it is stored.
std::optional<MailRecord> decoded_for_detection(const MailRecord& mail, std::string_view content);

using PatternList = std::vector<std::unique_ptr<const re2::RE2>>;

// The floor: the seven base patterns as the table writes them, for text folded for matching (see
// sensitive_text.h), built once on first use and only read afterwards.
const PatternList& SENSITIVE_STRONG_PATTERNS();
const PatternList& SENSITIVE_MEDIUM_PATTERNS();

// Whether `text` (any bytes; ill-formed UTF-8 is read as U+FFFD), folded for matching, matches one of
// the floor patterns.
bool matches_sensitive_pattern(std::string_view text);

}  // namespace velmora
