// Rule classification of senders and detection of credential-bearing mail.
#include "classify/classifier.h"

#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "classify/credential_reading.h"
#include "classify/credential_table.h"
#include "classify/sensitive_text.h"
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

// A header field as it reads once its encoded words are decoded; empty when the field is.
std::string decoded_header(const std::string& field) {
  if (only_unicode_white_space(field)) return {};
  return decode_mime_header(field);
}

struct TextPart {
  std::string text;
  bool html = false;
};

struct ReadableParts {
  std::vector<TextPart> texts;
  std::vector<std::string> file_names;
};

// The decoded text parts of the stored source as the reader sees them: text/plain and text/html parts,
// other text parts, and inline parts named as text files (a "code.txt" shown in the body), those of a
// message forwarded inline too. Parts sent as attachments are left out, as the AI classifier's excerpt
// leaves them out, but their names are shown, so they are read too. Empty for a source that is no message.
std::optional<ReadableParts> decoded_text_parts(std::string_view content) {
  if (only_unicode_white_space(content)) return ReadableParts{};
  auto message = mime::parse_message(content);
  if (!message) return std::nullopt;
  ReadableParts parts;
  // Iterative walk: a message may nest parts deeper than the stack allows.
  std::vector<GMimeObject*> stack;
  if (GMimeObject* top = mime::top_part(message->get())) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* part = stack.back();
    stack.pop_back();
    const auto name = mime::file_name(part);
    if (name && !name->empty()) parts.file_names.push_back(*name);
    if (mime::disposition(part).kind == mime::DispositionKind::kAttachment) continue;
    // A message forwarded inline: its parts are read as its reader sees them on opening it.
    if (GMIME_IS_MESSAGE_PART(part)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)))
        if (GMimeObject* top = mime::top_part(inner)) stack.push_back(top);
      continue;
    }
    auto children = mime::subparts(part);
    if (children.empty() && !GMIME_IS_MULTIPART(part)) {
      const std::string type = mime::mime_type(part);
      const bool text_file = name && (ascii_iends_with(*name, ".txt") || ascii_iends_with(*name, ".text"));
      if (type.starts_with("text/") || text_file) {
        if (auto body = mime::decoded_body(part)) {
          std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
          auto cs = mime::charset(part);
          parts.texts.push_back({cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes), type == "text/html"});
        }
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return parts;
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

namespace {

// The floor patterns, built once: each on its own, and all seven in one automaton, so that a body of tens
// of megabytes is read once, not once per pattern (empty when the set failed to build: the patterns are
// then tried one by one).
struct Floor {
  PatternList strong, medium;
  std::vector<std::string> reasons;  // of the seven, in order
  std::unique_ptr<re2::RE2::Set> all;
  // Whether no pattern asks about the end of the text or the lack of a word's boundary ("$", "\\B"), so
  // that a match in an opening of the text that ends at white space is one of the whole text.
  bool openings_hold = true;

  Floor() {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const auto& floor = credential_table().floor;
    all = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    bool set_ok = true;
    for (std::size_t i = 0; i < floor.size(); ++i) {
      auto re = std::make_unique<const re2::RE2>(floor[i].pattern, options);
      if (!re->ok()) log::err("[classifier] ❌ wzorzec wykrywania nie kompiluje się: {}", re->error());
      (i < 5 ? strong : medium).push_back(std::move(re));
      reasons.push_back(floor[i].reason);
      const std::string& p = floor[i].pattern;
      openings_hold = openings_hold && p.find('$') == std::string::npos && p.find("\\B") == std::string::npos;
      set_ok = set_ok && all->Add(floor[i].pattern, nullptr) >= 0;
    }
    if (!set_ok || !all->Compile()) {
      log::err("[classifier] ⚠️ zbiór wzorców wykrywania nie powstał; wzorce są sprawdzane osobno");
      all.reset();
    }
  }

  const re2::RE2& pattern(std::size_t i) const { return *(i < strong.size() ? strong[i] : medium[i - strong.size()]); }
  std::size_t size() const { return strong.size() + medium.size(); }
};

const Floor& floor_patterns() {
  static const Floor built;
  return built;
}

// The floor reasons found in folded text.
void floor_hits(std::string_view folded, CredentialHits& hits) {
  const Floor& f = floor_patterns();
  const re2::StringPiece text(folded.data(), folded.size());
  if (f.all) {
    std::vector<int> found;
    re2::RE2::Set::ErrorInfo info{};
    // For a verdict alone the set stops at its first match, which it does not name.
    if (hits.first_only) {
      if (f.all->Match(text, nullptr, &info)) hits.add("floor");
      if (info.kind == re2::RE2::Set::kNoError) return;
    } else if (f.all->Match(text, &found, &info)) {
      std::ranges::sort(found);
      for (int i : found) hits.add(f.reasons[static_cast<std::size_t>(i)]);
      return;
    }
    if (info.kind == re2::RE2::Set::kNoError) return;
  }
  // The set ran out of memory on this text: one by one. A pattern that failed to build clears nothing.
  for (std::size_t i = 0; i < f.size() && !hits.done(); ++i) {
    const re2::RE2& re = f.pattern(i);
    if (!re.ok() || re2::RE2::PartialMatch(text, re)) hits.add(f.reasons[i]);
  }
}

// More words and characters than a floor pattern reads on one side of a line feed (a few words with any
// white space between them, or a login pair's two lines).
constexpr int kReachWords = 12;
constexpr std::size_t kReachChars = 512;
bool blank(char c) { return c == ' ' || c == '\n'; }

// Where the words of `text` before `end` that a pattern can read start, cut between words.
std::size_t reach_before(std::string_view text, std::size_t end) {
  std::size_t from = end;
  for (int words = 0; from > 0 && (words < kReachWords || end - from < kReachChars); --from)
    words += !blank(text[from - 1]) && (from == end || blank(text[from]));
  while (from > 0 && !blank(text[from - 1])) --from;
  return from;
}

// Where a floor pattern could match across the line feed that joins two parts of the scan text: the end
// of the part before and the start of the next, each with that reach, cut between words so that both
// ends read as they do whole.
std::string junction(std::string_view before, std::string_view after) {
  const std::size_t from = reach_before(before, before.size());
  std::size_t to = 0;
  for (int words = 0; to < after.size() && (words < kReachWords || to < kReachChars); ++to)
    words += !blank(after[to]) && (to == 0 || blank(after[to - 1]));
  while (to < after.size() && !blank(after[to])) ++to;
  std::string out(before.substr(from));
  out += '\n';
  out.append(after.substr(0, to));
  return out;
}

// How many bytes `a` and `b` open with alike.
std::size_t common_start(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool ascii_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A part of the scan text that opens as an earlier part `seen` does and differs only late (the padding of
// base64 lines, which reads as a soft line break): its fold is the earlier part's up to the white space
// before the first difference, and its own from there (folding reads nothing across ASCII white space).
// A match that ends before that white space is one of the earlier part's; one that reaches it starts
// within the words a pattern reads before it. So only from there is the part read again: `from` is where
// in the returned fold. Nothing where the parts differ early.
struct LateFold {
  std::string folded;
  std::size_t from = 0;
};
std::optional<LateFold> fold_late_difference(std::string_view part, std::string_view seen, std::string_view seen_folded) {
  std::size_t cut = common_start(part, seen);
  while (cut > 0 && !ascii_white(part[cut - 1])) --cut;
  if (cut == 0 || cut < part.size() / 2 || cut < seen.size() / 2) return std::nullopt;
  const std::string rest = fold_for_matching(part.substr(cut)), seen_rest = fold_for_matching(seen.substr(cut));
  if (!seen_folded.ends_with(seen_rest)) return std::nullopt;
  const std::size_t shared = seen_folded.size() - seen_rest.size();
  LateFold out;
  out.folded.reserve(shared + rest.size());
  out.folded.append(seen_folded.substr(0, shared)).append(rest);
  out.from = reach_before(out.folded, shared);
  return out;
}

// The floor on the scan text of `text`, without reading a part twice: a part that is the one before it
// again (a text without tags, or one quoted-printable does not change) is read only where a match could
// run across the line feed between them, and one that differs from an earlier part only late only from
// where a match could reach the difference. The reasons are those of the whole scan text.
void floor_on_scan_text(std::string_view text, CredentialHits& hits) {
  // The text as its reader reads it: the bodies of its quoted-printable parts decoded.
  const std::optional<std::string> joined = quoted_printable_parts_read(text);
  const std::string_view read = joined ? std::string_view(*joined) : text;
  // For a verdict, the opening of a long text first (its first part opens with it): a match there, in a
  // stretch that ends at white space, is one of the whole (where no pattern asks what follows white
  // space), and most flagged mail shows it early.
  constexpr std::size_t kOpening = 64 << 10;
  if (hits.first_only && floor_patterns().openings_hold && read.size() > 2 * kOpening) {
    std::size_t cut = kOpening;
    while (cut > 0 && !ascii_white(read[cut - 1])) --cut;
    if (cut > 0) {
      floor_hits(fold_for_matching(read.substr(0, cut)), hits);
      if (hits.done()) return;
    }
  }
  const std::vector<std::string> parts = sensitivity_scan_parts(read);
  std::vector<std::string> folded;
  const auto at = [&](std::size_t k) -> std::string_view {
    while (folded[k].empty() && k > 0 && parts[k] == parts[k - 1]) --k;
    return folded[k];
  };
  for (std::size_t i = 0; i < parts.size() && !hits.done(); ++i) {
    const bool again = i > 0 && parts[i] == parts[i - 1];
    std::optional<LateFold> late;
    for (std::size_t k = 0; k < i && !again && !late; ++k) late = fold_late_difference(parts[i], parts[k], at(k));
    if (again) {
      folded.emplace_back();
    } else if (late) {
      folded.push_back(std::move(late->folded));
      floor_hits(std::string_view(folded.back()).substr(late->from), hits);
    } else {
      folded.push_back(fold_for_matching(parts[i]));
      floor_hits(folded.back(), hits);
    }
    if (i > 0 && !hits.done()) floor_hits(junction(at(i - 1), at(i)), hits);
  }
}

// What a reading of a mail's fields read word by word: the same fields and subject read again give the
// same reasons.
struct FieldsRead {
  std::vector<std::string> fields;
  std::string subject;
};

// Every reason the detector finds in one reading of the mail's fields with `content`; all of them, or
// the first when `first_only`. With `seen`: when the readable fields and the subject are those of `seen`
// (read before and found clear), they are not read again, only the text as it stands; `read` keeps what
// this reading read.
CredentialHits detect(const MailRecord& mail, std::string_view content, bool first_only,
                      const FieldsRead* seen = nullptr, FieldsRead* read = nullptr) {
  CredentialHits hits;
  hits.first_only = first_only;
  if (!credential_table().ok) {
    hits.add(floor_patterns().reasons.empty() ? "otp-code" : floor_patterns().reasons.front());
    return hits;
  }
  const std::string subject = to_valid_utf8(mail.subject), from = to_valid_utf8(mail.from_email),
                    to = to_valid_utf8(mail.to_email), preview = to_valid_utf8(mail.preview);
  // A mail body can be tens of megabytes: copied only when it must be mended.
  std::string mended;
  if (!is_valid_utf8(content)) mended = to_valid_utf8(content);
  const std::string_view body = mended.empty() ? content : std::string_view(mended);
  if (subject.empty() && from.empty() && to.empty() && preview.empty() && body.empty()) return hits;

  std::string text = subject + '\n' + from + '\n' + to + '\n' + preview + '\n';
  text.append(body);
  floor_on_scan_text(text, hits);
  if (hits.done()) return hits;
  text.clear();
  text.shrink_to_fit();

  // A body that is no message is its own reader's body (not copied for it).
  const bool own_body = message_body(body).size() == body.size();
  std::vector<std::string> fields{readable_text(subject), readable_text(from), readable_text(to),
                                 readable_text(preview), own_body ? readable_text(body) : readable_text(reader_body(body))};
  if (seen && seen->fields == fields && seen->subject == mail.subject) return hits;
  std::string core = fields.front();
  for (std::size_t i = 1; i < fields.size(); ++i) core.append("\n\n").append(fields[i]);
  const std::string folded = fold_for_matching(core);
  floor_hits(folded, hits);
  if (hits.done()) return hits;
  read_credentials(fields, core, folded, mail.subject, hits);
  if (read && hits.reasons.empty()) *read = FieldsRead{std::move(fields), mail.subject};
  return hits;
}

// The reasons in the page's order: the floor's, then the sign-in link.
std::vector<std::string> in_order(const std::vector<std::string>& found) {
  std::vector<std::string> order = floor_patterns().reasons;
  order.emplace_back("sign-in-link");
  std::vector<std::string> out;
  for (const std::string& r : order)
    if (std::ranges::find(found, r) != found.end()) out.push_back(r);
  return out;
}

}  // namespace

const PatternList& SENSITIVE_STRONG_PATTERNS() { return floor_patterns().strong; }
const PatternList& SENSITIVE_MEDIUM_PATTERNS() { return floor_patterns().medium; }

bool matches_sensitive_pattern(std::string_view text) {
  CredentialHits hits;
  hits.first_only = true;
  floor_hits(fold_for_matching(is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text)), hits);
  return !hits.reasons.empty();
}

std::vector<std::string> credential_reasons(const MailRecord& mail) {
  return in_order(detect(mail, mail.content, false).reasons);
}

std::optional<MailRecord> decoded_for_detection(const MailRecord& mail, std::string_view content) {
  MailRecord decoded;
  decoded.subject = decoded_header(mail.subject);
  decoded.from_email = decoded_header(mail.from_email);
  decoded.to_email = decoded_header(mail.to_email);
  decoded.preview = to_valid_utf8(mail.preview);
  auto parts = decoded_text_parts(content);
  if (!parts) {
    if (decoded.subject == mail.subject && decoded.from_email == mail.from_email && decoded.to_email == mail.to_email)
      return std::nullopt;
    decoded.content = to_valid_utf8(content);
    return decoded;
  }
  for (const TextPart& p : parts->texts) {
    if (!decoded.content.empty()) decoded.content += "\n\n";
    decoded.content += p.html ? html_to_text(p.text) : p.text;
  }
  for (const std::string& name : parts->file_names) {
    if (!decoded.content.empty()) decoded.content += "\n\n";
    decoded.content += to_valid_utf8(name);
  }
  return decoded;
}

bool is_ai_sensitive_mail(const MailRecord& mail) { return is_ai_sensitive_mail(mail, mail.content); }

bool is_ai_sensitive_mail(const MailRecord& mail, std::string_view content) {
  FieldsRead read;
  if (!detect(mail, content, true, nullptr, &read).reasons.empty()) return true;
  // Encodings must not hide a credential: the mail again with its headers and text parts decoded. Where
  // decoding gives the reader the same text, only the decoded text's own floor is new.
  const auto decoded = decoded_for_detection(mail, content);
  return decoded && !detect(*decoded, decoded->content, true, read.fields.empty() ? nullptr : &read).reasons.empty();
}

}  // namespace velmora
