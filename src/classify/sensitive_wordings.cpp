// The added credential wordings, as RE2 patterns with a check of what they captured. The templates and
// the limits of the checks come from the table the page's detector reads too (credential_rules.h).
#include "classify/sensitive_wordings.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classify/credential_rules.h"
#include "classify/unicode_classes.h"
#include "common/log.h"

namespace velmora {
namespace {

namespace table = credential_rules;

enum class Check { kNone, kCode, kValue, kCapital, kSecret };
enum class Scope { kText, kTextIfCodeSubject, kSubjectIfCodeSubject };

// The table's names of checks and scopes; a name the code does not know fails the build.
constexpr std::optional<Check> check_named(std::string_view name) {
  if (name == "none") return Check::kNone;
  if (name == "code") return Check::kCode;
  if (name == "value") return Check::kValue;
  if (name == "capital") return Check::kCapital;
  if (name == "secret") return Check::kSecret;
  return std::nullopt;
}
constexpr std::optional<Scope> scope_named(std::string_view name) {
  if (name == "text") return Scope::kText;
  if (name == "text-if-code-subject") return Scope::kTextIfCodeSubject;
  if (name == "subject-if-code-subject") return Scope::kSubjectIfCodeSubject;
  return std::nullopt;
}
static_assert(std::ranges::all_of(table::kRules, [](const auto& r) { return check_named(r.check) && scope_named(r.scope); }),
              "a credential rule names a check or a scope this detector does not know");

// Each {NAME} of `fills` in `out` replaced by its text; whether any was.
bool fill_in(std::string& out, std::span<const table::Fragment> fills) {
  bool changed = false;
  for (const table::Fragment& f : fills) {
    const std::string key = "{" + std::string(f.name) + "}";
    for (std::size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
      out.replace(at, key.size(), f.text);
      at += f.text.size();
      changed = true;
    }
  }
  return changed;
}

std::string fill(std::string_view tmpl) {
  std::string out(tmpl);
  // Fragments may hold placeholders of others; as many rounds as there are fragments resolve any nesting.
  for (std::size_t round = 0; round <= std::size(table::kFragments); ++round)
    if (!fill_in(out, table::kFragments)) break;
  // Then the numbers of the limits ({VALUE_MIN_LENGTH}), which hold no placeholders.
  fill_in(out, table::kLimitFills);
  return out;
}

std::unique_ptr<const re2::RE2> compile(std::string_view tmpl, bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto re = std::make_unique<const re2::RE2>(expand_pattern(fill(tmpl)), options);
  if (!re->ok()) log::err("[classifier] wzorzec nie skompilował się: {}", re->error());
  return re;
}

struct Rule {
  std::string_view reason;
  Check check;
  Scope scope;
  std::unique_ptr<const re2::RE2> re;
  int tok = -1, w1 = -1, w2 = -1, end = -1;  // capture indexes, -1 when the pattern has none
};

struct Compiled {
  std::vector<Rule> rules;
  std::unique_ptr<const re2::RE2> code_subject, signin_subject, url, signin_in_url, token_param;
};

int group(const re2::RE2& re, const char* name) {
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

const Compiled& compiled() {
  static const Compiled built = [] {
    Compiled c;
    for (const table::Rule& t : table::kRules) {
      Rule r{t.reason, *check_named(t.check), *scope_named(t.scope), compile(t.tmpl, t.case_sensitive)};
      r.tok = group(*r.re, "tok");
      r.w1 = group(*r.re, "w1");
      r.w2 = group(*r.re, "w2");
      r.end = group(*r.re, "end");
      c.rules.push_back(std::move(r));
    }
    c.code_subject = compile(table::kCodeSubject, false);
    c.signin_subject = compile(table::kSignInSubject, false);
    c.url = compile(table::kUrl, false);
    c.signin_in_url = compile(table::kSignInInUrl, false);
    c.token_param = compile(table::kTokenParam, false);
    return c;
  }();
  return built;
}

bool has(std::string_view s, auto pred) { return std::any_of(s.begin(), s.end(), pred); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return upper(c) || lower(c); }

// The number of characters (code points) of UTF-8 text, as the page counts them too.
std::size_t characters(std::string_view v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Whether the text holds a capital letter of any script (general category Lu).
bool has_capital(std::string_view v) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(v.data());
  const auto n = static_cast<std::int32_t>(v.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isupper(c)) return true;
  }
  return false;
}

// Digits (grouped or not) always pass; a code with letters needs capitals and digits, both.
bool code_shape(std::string_view tok) {
  if (std::all_of(tok.begin(), tok.end(), [](char c) { return digit(c) || c == ' ' || c == '-'; })) return true;
  const auto n = static_cast<int>(tok.size());
  return n >= table::kCodeLettersMinLength && n <= table::kCodeLettersMaxLength && has(tok, digit) &&
         has(tok, upper) && !has(tok, lower);
}

bool stop_word(re2::StringPiece word) {
  if (word.data() == nullptr) return false;
  std::string w(word.data(), word.size());
  for (char& ch : w)
    if (upper(ch)) ch = static_cast<char>(ch - 'A' + 'a');
  return std::ranges::find(table::kStopWords, w) != std::end(table::kStopWords);
}

// Closing punctuation that ends a sentence after a value, not part of it.
std::string_view cut_closing(std::string_view v) {
  while (!v.empty() && table::kClosingPunctuation.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

// A password value: enough characters once closing punctuation is cut, with a digit, or with a letter
// and a symbol; prose ("never", "safe.") is no value, nor is a word that ends its sentence with "!" or
// "?" ("Nasze hasło to źródło!", where the word means a slogan).
bool value_shape(std::string_view v) {
  v = cut_closing(v);
  if (characters(v) < table::kValueMinLength) return false;
  if (has(v, digit)) return true;
  return has(v, letter) && has(v, [](char c) { return table::kValueSymbols.find(c) != std::string_view::npos; });
}

// The text in small letters, as the page's toLowerCase() writes it (the root locale's full mapping).
std::string lower_case(std::string_view v) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<std::int32_t>(v.size())));
  std::string out;
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool notice_word(std::string_view v) {
  return std::ranges::find(table::kNoticeWords, lower_case(v)) != std::end(table::kNoticeWords);
}

// A password given as one word: enough characters once closing punctuation is cut, a capital, which prose
// right after the password word does not have, and the value ending there (closing punctuation, or the
// rule's end: a quote, the end of the line, a word starting another clause), where a notice in title case
// goes on with more words ("Your Password Is Expiring Soon"); a word of a notice ("Required.") is none.
bool capital_shape(std::string_view tok, bool ended) {
  const std::string_view v = cut_closing(tok);
  return characters(v) >= table::kValueMinLength && has_capital(v) && (ended || v.size() != tok.size()) &&
         !notice_word(v);
}

// A value that looks generated, as keys and tokens are: a letter or digit first (so that a separator before
// it, which the pattern may take into the value, never counts towards its length), enough characters once
// closing punctuation is cut, enough of them different, with a digit (or, when longer still, capitals and
// small letters), and enough changes between capitals, small letters and digits. Words and codes made of
// words and numbers ("SPRING2024SALE50OFF", "early-bird-2024") change far less often.
bool secret_shape(std::string_view v) {
  v = cut_closing(v);
  if (v.empty() || !(digit(v.front()) || letter(v.front()))) return false;
  if (characters(v) < table::kSecretMinLength) return false;
  bool seen[128] = {};
  int distinct = 0, changes = 0, last = -1;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 128 && !seen[u]) seen[u] = true, ++distinct;
    const int kind = digit(c) ? 0 : upper(c) ? 1 : lower(c) ? 2 : -1;
    if (kind < 0) continue;
    if (last >= 0 && kind != last) ++changes;
    last = kind;
  }
  const bool mixed_case = has(v, upper) && has(v, lower);
  if (!has(v, letter)) return false;
  if (!has(v, digit) && !(mixed_case && characters(v) >= table::kSecretLettersOnlyMinLength)) return false;
  return distinct >= table::kSecretMinDistinct && changes >= table::kSecretMinChanges;
}

bool passes(const Rule& r, const std::vector<re2::StringPiece>& sub) {
  const auto tok = [&] { return std::string_view(sub[r.tok].data(), sub[r.tok].size()); };
  switch (r.check) {
    case Check::kNone: break;
    case Check::kCode:
      if (!code_shape(tok())) return false;
      break;
    case Check::kValue:
      if (!value_shape(tok())) return false;
      break;
    case Check::kCapital:
      if (!capital_shape(tok(), r.end >= 0 && sub[r.end].data() != nullptr)) return false;
      break;
    case Check::kSecret:
      if (!secret_shape(tok())) return false;
      break;
  }
  if (r.w1 >= 0 && stop_word(sub[r.w1])) return false;
  if (r.w2 >= 0 && stop_word(sub[r.w2])) return false;
  return true;
}

// Searches `text` for a match that passes the rule's check. After a match that does not, the search
// goes on right after its code (or value), so every candidate is looked at and the scan stays linear.
bool search(const Rule& r, std::string_view text) {
  if (!r.re->ok()) return true;  // a pattern that failed to build cannot clear a mail
  const re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(r.re->NumberOfCapturingGroups()) + 1);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!r.re->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size())))
      return false;
    if (passes(r, sub)) return true;
    const re2::StringPiece& t = r.tok >= 0 ? sub[r.tok] : sub[0];
    const std::size_t next = static_cast<std::size_t>(t.data() - text.data()) + t.size();
    pos = next > pos ? next : pos + 1;
  }
  return false;
}

bool found(const re2::RE2& re, std::string_view text) {
  return !re.ok() || re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A link that signs in or confirms by itself: a sign-in word in the address and, after it, a long
// token (a path piece or parameter value of 20+ letters, digits, "_", "-", "." or "~" with a digit and a
// letter); or, in a mail whose subject is about signing in, any address with a token parameter.
bool sign_in_link(const Compiled& c, std::string_view text, bool signin_subject) {
  if (!c.url->ok() || !c.signin_in_url->ok() || !c.token_param->ok()) return true;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece url_match;
  std::size_t pos = 0;
  while (pos < text.size() && c.url->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &url_match, 1)) {
    const std::string_view url(url_match.data(), url_match.size());
    pos = static_cast<std::size_t>(url_match.data() - text.data()) + url_match.size();
    if (signin_subject && found(*c.token_param, url)) return true;
    re2::StringPiece word;
    if (!c.signin_in_url->Match(re2::StringPiece(url.data(), url.size()), 0, url.size(), re2::RE2::UNANCHORED, &word,
                                1))
      continue;
    std::string_view rest = url.substr(static_cast<std::size_t>(word.data() - url.data()) + word.size());
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of("/?#&=;");
      const std::string_view piece = rest.substr(0, cut);
      const bool token_chars = std::all_of(piece.begin(), piece.end(), [](char ch) {
        return digit(ch) || letter(ch) || ch == '_' || ch == '-' || ch == '.' || ch == '~';
      });
      if (characters(piece) >= table::kLinkTokenMinLength && token_chars && has(piece, digit) && has(piece, letter))
        return true;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> find_credential_wording(std::string_view text, std::string_view subject) {
  const Compiled& c = compiled();
  const bool code_subject = !subject.empty() && found(*c.code_subject, subject);
  for (const Rule& r : c.rules) {
    switch (r.scope) {
      case Scope::kText:
        if (search(r, text)) return r.reason;
        break;
      case Scope::kTextIfCodeSubject:
        if (code_subject && search(r, text)) return r.reason;
        break;
      case Scope::kSubjectIfCodeSubject:
        if (code_subject && search(r, subject)) return r.reason;
        break;
    }
  }
  const bool signin_subject = !subject.empty() && found(*c.signin_subject, subject);
  if (sign_in_link(c, text, signin_subject)) return "sign-in-link";
  return std::nullopt;
}

}  // namespace velmora
