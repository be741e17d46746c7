// The added credential wordings, as RE2 patterns with a check of what they captured. The templates and
// the limits of the checks come from the table the page's detector reads too (credential_rules.h).
#include "classify/sensitive_wordings.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classify/credential_rules.h"
#include "classify/pattern_forms.h"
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
    std::string key(1, '{');
    key.append(f.name).push_back('}');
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

std::unique_ptr<const re2::RE2> compile(const std::string& pattern, bool case_sensitive) {
  return compile_pattern(pattern, case_sensitive);
}

int group(const re2::RE2& re, const char* name) {
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

// The indexes of the captures the checks read in a form, -1 where it has none.
struct Groups {
  int tok = -1, w1 = -1, w2 = -1, end = -1;
  explicit Groups(const re2::RE2& re)
      : tok(group(re, "tok")), w1(group(re, "w1")), w2(group(re, "w2")), end(group(re, "end")) {}
};

// A template of the table with what its check needs.
struct Pattern {
  std::string_view reason;
  Check check = Check::kNone;
  Scope scope = Scope::kText;
  PatternForms forms;

  Pattern(std::string filled, bool case_sensitive) : forms(std::move(filled), case_sensitive) {}
};

// The address of a link, "<scheme>[chars]{m,n}": found in two steps with two small programs, since the
// counted repetition alone makes a program of thousands of instructions. The first finds where the
// leftmost address starts ("<scheme>[chars]{m}" starts wherever the whole does, and with the same
// scheme), the second takes the run of address characters from there ("<scheme>[chars]{m,}", within
// a stretch long enough for n characters), which is cut after n characters as the bound cuts it.
struct UrlSearch {
  std::unique_ptr<const re2::RE2> start, run, whole;  // `whole` where the template has no such shape
  std::size_t extra = 0;                              // n - m
};

UrlSearch url_search(const std::string& filled) {
  UrlSearch u;
  const std::size_t brace = filled.rfind('{');
  if (brace != std::string::npos && brace > 0 && filled[brace - 1] == ']' && filled.back() == '}') {
    const std::string_view bounds = std::string_view(filled).substr(brace + 1, filled.size() - brace - 2);
    const std::size_t comma = bounds.find(',');
    int m = -1, n = -1;
    if (comma != std::string_view::npos && comma > 0 && comma + 1 < bounds.size() &&
        bounds.find_first_not_of("0123456789,") == std::string_view::npos && comma == bounds.rfind(',')) {
      m = std::stoi(std::string(bounds.substr(0, comma)));
      n = std::stoi(std::string(bounds.substr(comma + 1)));
    }
    if (m >= 1 && n >= m && n <= 100000) {
      const std::string head = filled.substr(0, brace);
      u.start = compile(expand_pattern(head + "{" + std::to_string(m) + "}"), false);
      u.run = compile(expand_pattern(head + "{" + std::to_string(m) + ",}"), false);
      u.extra = static_cast<std::size_t>(n - m);
      return u;
    }
  }
  u.whole = compile(expand_pattern(filled), false);
  return u;
}

struct Compiled {
  std::vector<std::unique_ptr<Pattern>> rules;
  std::vector<std::size_t> text_rules;  // the rules that read the text, not the subject
  Pattern code_subject{fill(table::kCodeSubject), false}, signin_subject{fill(table::kSignInSubject), false};
  UrlSearch url;
  std::unique_ptr<const re2::RE2> signin_in_url, token_param;
  // Every text rule in its wide form, and the start of an address, in one automaton: one pass over a
  // text tells which of them can match it at all. Its entries: the rules of `text_rules`, then the address.
  // Built when first needed: the detector reads the prefilters in a set of its own.
  std::vector<std::string> prefilters;
  std::once_flag any_once;
  std::unique_ptr<const re2::RE2::Set> any_set;

  const re2::RE2::Set* any() {
    std::call_once(any_once, [&] { any_set = compile_pattern_set(prefilters); });
    return any_set.get();
  }

  Compiled() {
    for (const table::Rule& t : table::kRules) {
      auto r = std::make_unique<Pattern>(fill(t.tmpl), t.case_sensitive);
      r->reason = t.reason;
      r->check = *check_named(t.check);
      r->scope = *scope_named(t.scope);
      if (r->scope != Scope::kSubjectIfCodeSubject) text_rules.push_back(rules.size());
      rules.push_back(std::move(r));
    }
    const std::string address = fill(table::kUrl);
    url = url_search(address);
    signin_in_url = compile(expand_pattern(fill(table::kSignInInUrl)), false);
    token_param = compile(expand_pattern(fill(table::kTokenParam)), false);
    // An address starts where its first step finds one start (or, without the steps, where the wide
    // form of the whole matches).
    for (std::size_t i : text_rules) {
      const std::string wide = wide_pattern(rules[i]->forms.tmpl());
      prefilters.push_back(rules[i]->forms.case_sensitive() ? "(?-i:" + wide + ")" : wide);
    }
    prefilters.push_back(url.start ? url.start->pattern() : wide_pattern(address));
  }
};

Compiled& compiled() {
  static Compiled built;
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

bool passes(const Pattern& p, const Groups& g, const std::vector<re2::StringPiece>& sub) {
  const auto tok = [&] { return std::string_view(sub[g.tok].data(), sub[g.tok].size()); };
  switch (p.check) {
    case Check::kNone: break;
    case Check::kCode:
      if (!code_shape(tok())) return false;
      break;
    case Check::kValue:
      if (!value_shape(tok())) return false;
      break;
    case Check::kCapital:
      if (!capital_shape(tok(), g.end >= 0 && sub[g.end].data() != nullptr)) return false;
      break;
    case Check::kSecret:
      if (!secret_shape(tok())) return false;
      break;
  }
  if (g.w1 >= 0 && stop_word(sub[g.w1])) return false;
  if (g.w2 >= 0 && stop_word(sub[g.w2])) return false;
  return true;
}

enum class Scan { kFound, kNotFound, kUnsure };

// Searches `text` from `pos` on for a match of a form that passes the pattern's check. After a match that
// does not, the search goes on right after its code (or value), so every candidate is looked at and the
// scan stays linear. In a checked form, a match it cannot vouch for (a widened class took a character the
// exact class does not hold) stops the scan there, `pos` left at the search that found it: the exact
// form's first match from there on may be another, which only a form closer to it can tell.
Scan scan(const Pattern& p, const PatternForm& f, std::string_view text, std::size_t& pos) {
  const re2::StringPiece whole(text.data(), text.size());
  const Groups g(*f.re);
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(f.re->NumberOfCapturingGroups()) + 1);
  while (pos <= text.size()) {
    if (!f.re->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size())))
      return Scan::kNotFound;
    if (!vouched_for(f, sub, p.forms.case_sensitive())) return Scan::kUnsure;
    if (passes(p, g, sub)) return Scan::kFound;
    const re2::StringPiece& t = g.tok >= 0 ? sub[static_cast<std::size_t>(g.tok)] : sub[0];
    const std::size_t next = static_cast<std::size_t>(t.data() - text.data()) + t.size();
    pos = next > pos ? next : pos + 1;
  }
  return Scan::kNotFound;
}

// Whether `text` holds a match of the pattern that passes its check: what the exact form finds, found
// with the checked forms as long as they can vouch for their matches (each goes on from where the one
// before could not).
bool search(Pattern& p, std::string_view text, bool exact_only = false) {
  std::size_t pos = 0;
  for (const FormKind kind : {FormKind::kChecked, FormKind::kBounded}) {
    if (exact_only) break;
    const PatternForm& f = p.forms.form(kind);
    if (!f.re || !f.re->ok()) continue;
    const Scan s = scan(p, f, text, pos);
    if (s != Scan::kUnsure) return s == Scan::kFound;
  }
  const PatternForm& exact = p.forms.form(FormKind::kExact);
  if (!exact.re->ok()) return true;  // a pattern that failed to build cannot clear a mail
  return scan(p, exact, text, pos) == Scan::kFound;
}

bool found(const re2::RE2& re, std::string_view text) {
  return !re.ok() || re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The next address in `text` from `pos` on, as the url template's leftmost match finds it; `pos` moves
// past it.
std::optional<std::string_view> next_url(const UrlSearch& u, std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  if (u.whole) {
    if (!u.whole->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  } else {
    if (!u.start->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
    const auto from = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = from + m.size();
    // At most 4 bytes a character: the stretch holds the `extra` characters the bound allows.
    const std::size_t stretch = std::min(text.size(), end + 4 * u.extra);
    re2::StringPiece run;
    if (u.run->Match(whole, from, stretch, re2::RE2::ANCHOR_START, &run, 1)) {
      const std::size_t run_end = from + run.size();
      for (std::size_t left = u.extra; left > 0 && end < run_end; --left) {
        ++end;
        while (end < run_end && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
    }
    m = re2::StringPiece(text.data() + from, end - from);
  }
  pos = static_cast<std::size_t>(m.data() - text.data()) + m.size();
  return std::string_view(m.data(), m.size());
}

// A link that signs in or confirms by itself: a sign-in word in the address and, after it, a long
// token (a path piece or parameter value of 20+ letters, digits, "_", "-", "." or "~" with a digit and a
// letter); or, in a mail whose subject is about signing in, any address with a token parameter.
bool sign_in_link(const Compiled& c, const UrlSearch& urls, std::string_view text, bool signin_subject) {
  std::size_t pos = 0;
  while (const auto url = next_url(urls, text, pos)) {
    if (signin_subject && found(*c.token_param, *url)) return true;
    re2::StringPiece word;
    if (!c.signin_in_url->Match(re2::StringPiece(url->data(), url->size()), 0, url->size(), re2::RE2::UNANCHORED,
                                &word, 1))
      continue;
    std::string_view rest = url->substr(static_cast<std::size_t>(word.data() - url->data()) + word.size());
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

bool usable(const UrlSearch& u) {
  return u.whole ? u.whole->ok() : u.start->ok() && u.run->ok();
}

// Which text rules, and whether an address, can match: from the hits of the prefilters. The rules in table
// order, the address last.
std::vector<bool> candidates(const Compiled& c, std::span<const int> hits) {
  std::vector<bool> out(c.rules.size() + 1, false);
  for (int h : hits) {
    const auto i = static_cast<std::size_t>(h);
    if (i < c.text_rules.size()) out[c.text_rules[i]] = true;
    else if (i == c.text_rules.size()) out.back() = true;
  }
  return out;
}

// The same from one pass over the text: every one when the pass cannot tell (the set did not build, or its
// automaton ran out of memory on this text).
std::vector<bool> candidates(Compiled& c, std::string_view text, bool exact_only) {
  const re2::RE2::Set* any = exact_only ? nullptr : c.any();
  if (!any) return std::vector<bool>(c.rules.size() + 1, true);
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  if (!any->Match(re2::StringPiece(text.data(), text.size()), &hits, &info) && info.kind != re2::RE2::Set::kNoError)
    return std::vector<bool>(c.rules.size() + 1, true);
  return candidates(c, hits);
}

std::optional<std::string_view> find(Compiled& c, std::string_view text, std::string_view subject,
                                     const std::vector<bool>& may, bool exact_only) {
  const bool code_subject = !subject.empty() && search(c.code_subject, subject, exact_only);
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    Pattern& r = *c.rules[i];
    switch (r.scope) {
      case Scope::kText:
        if (may[i] && search(r, text, exact_only)) return r.reason;
        break;
      case Scope::kTextIfCodeSubject:
        if (code_subject && may[i] && search(r, text, exact_only)) return r.reason;
        break;
      case Scope::kSubjectIfCodeSubject:
        if (code_subject && search(r, subject, exact_only)) return r.reason;
        break;
    }
  }
  const bool signin_subject = !subject.empty() && search(c.signin_subject, subject, exact_only);
  if (exact_only) {
    static const UrlSearch whole = [] {
      UrlSearch u;
      u.whole = compile(expand_pattern(fill(table::kUrl)), false);
      return u;
    }();
    if (!usable(whole) || !c.signin_in_url->ok() || !c.token_param->ok()) return "sign-in-link";
    return sign_in_link(c, whole, text, signin_subject) ? std::optional<std::string_view>("sign-in-link")
                                                        : std::nullopt;
  }
  // A pattern that failed to build cannot clear a mail.
  if (!usable(c.url) || !c.signin_in_url->ok() || !c.token_param->ok()) return "sign-in-link";
  if (may.back() && sign_in_link(c, c.url, text, signin_subject)) return "sign-in-link";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_credential_wording(std::string_view text, std::string_view subject) {
  Compiled& c = compiled();
  return find(c, text, subject, candidates(c, text, false), false);
}

std::optional<std::string_view> find_credential_wording_exactly(std::string_view text, std::string_view subject) {
  Compiled& c = compiled();
  return find(c, text, subject, candidates(c, text, true), true);
}

}  // namespace velmora
