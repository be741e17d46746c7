#include "database/list_filter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"
#include "parsermime/mime_header.h"

namespace velmora::list_filter {
namespace {

// Whether a character that begins with this byte may be white space: ASCII blanks, and the lead bytes
// of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool may_be_white(unsigned char lead) {
  return lead == ' ' || (lead >= '\t' && lead <= '\r') || lead == 0xC2 || lead == 0xE1 || lead == 0xE2 || lead == 0xE3;
}

// Whether `text` is its own trimmed form for certain (else it is trimmed the slow way).
bool surely_trimmed(std::string_view text) {
  if (text.empty() || may_be_white(static_cast<unsigned char>(text.front()))) return false;
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return !may_be_white(static_cast<unsigned char>(text[last]));
}

// `text` lower-cased into `out`, one character for one, as the full mapping does for every character
// but two: U+0130 (which becomes two) and U+03A3 (final or not by what follows). False for those, and
// for ill-formed UTF-8: the caller then takes the full mapping.
bool lower_simply(std::string_view text, std::string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      const char c = static_cast<char>(s[i++]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || c == 0x130 || c == 0x3A3) return false;
    append_utf8(out, static_cast<char32_t>(u_tolower(c)));
  }
  return true;
}

bool holds(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The whole rule, each text made as the list shows it and lower-cased with the full mapping.
bool matches_exactly(std::string_view subject, std::string_view from_email, std::string_view needle) {
  const std::string shown_subject = stored_header_text(subject);
  return holds(unicode_lower(shown_subject), needle) || holds(unicode_lower(stored_header_text(from_email)), needle) ||
         holds(unicode_lower(build_preview_from_subject(shown_subject)), needle);
}

void match_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = [&](int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return std::string_view(p ? p : "", p ? static_cast<std::size_t>(sqlite3_value_bytes(argv[i])) : 0);
  };
  sqlite3_result_int(ctx, matches(text(0), text(1), text(2)) ? 1 : 0);
}

}  // namespace

std::string needle_of(std::string_view text) { return unicode_lower(text); }

bool matches(std::string_view subject, std::string_view from_email, std::string_view needle) {
  if (needle.empty()) return true;
  // Most rows: texts that need no trimming, lower-cased a character at a time into kept buffers. The
  // preview is the subject's beginning, so it holds the needle where the subject does, except across
  // its "...".
  if (surely_trimmed(subject) && surely_trimmed(from_email)) {
    thread_local std::string lowered;
    if (lower_simply(subject, lowered)) {
      if (holds(lowered, needle)) return true;
      const bool dotted = needle.find('.') != std::string_view::npos;
      if (dotted && holds(build_preview_from_subject(lowered), needle)) return true;
      if (lower_simply(from_email, lowered)) return holds(lowered, needle);
    }
  }
  return matches_exactly(subject, from_email, needle);
}

bool register_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, "velmora_list_match", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, match_sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace velmora::list_filter
