// The credential detector's reading of text as words (see credential_reading.h). Each step has its twin
// in frontend/js/mail/credential_detector.js, under the same name where the languages allow.
#include "classify/credential_reading.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "classify/credential_table.h"
#include "classify/sensitive_text.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velmora {

void CredentialHits::add(std::string_view reason) {
  if (std::ranges::find(reasons, reason) == reasons.end()) reasons.emplace_back(reason);
}

namespace {

// The table's limits, read once.
struct Limits {
  int window_after, window_before, sign_in_window, sentence_window, label_gap, code_min_digits, code_max_digits,
      far_code_min_digits, mixed_min_length, mixed_max_length, mixed_max_letter_run, value_min_length,
      word_value_min_length, value_min_length_unlinked, secret_min_length, secret_min_distinct, secret_min_changes,
      secret_letters_only_min_length, digit_key_min_groups, digit_key_min_digits, list_lines, list_min_values,
      link_token_min_length, phone_min_groups, phone_min_digits, pin_max_digits, before_gap;
};

const Limits& limits() {
  static const Limits l = [] {
    const CredentialTable& t = credential_table();
    return Limits{t.limit("window_after"), t.limit("window_before"), t.limit("sign_in_window"),
                  t.limit("sentence_window"), t.limit("label_gap"), t.limit("code_min_digits"),
                  t.limit("code_max_digits"), t.limit("far_code_min_digits"), t.limit("mixed_min_length"),
                  t.limit("mixed_max_length"), t.limit("mixed_max_letter_run"), t.limit("value_min_length"),
                  t.limit("word_value_min_length"), t.limit("value_min_length_unlinked"),
                  t.limit("secret_min_length"), t.limit("secret_min_distinct"), t.limit("secret_min_changes"),
                  t.limit("secret_letters_only_min_length"), t.limit("digit_key_min_groups"),
                  t.limit("digit_key_min_digits"), t.limit("list_lines"), t.limit("list_min_values"),
                  t.limit("link_token_min_length"), t.limit("phone_min_groups"), t.limit("phone_min_digits"),
                  t.limit("pin_max_digits"), t.limit("before_gap")};
  }();
  return l;
}

// The table's word lists, looked up by their names once.
struct Words {
  const WordSet &password, &password_label, &password_link_en, &password_link_pl, &code, &pin, &code_qualifier,
      &secret, &sign_in, &entry_verbs, &determiners, &code_stop_before, &code_stop_after, &promo_context,
      &neutral, &currency, &prose, &notice, &example, &slogan, &abbreviations;
};

const Words& words() {
  static const Words w = [] {
    const CredentialTable& t = credential_table();
    return Words{t.list("password"),         t.list("password_label"), t.list("password_link_en"),
                 t.list("password_link_pl"), t.list("code"),           t.list("pin"),
                 t.list("code_qualifier"),   t.list("secret"),         t.list("sign_in"),
                 t.list("entry_verbs"),      t.list("determiners"),    t.list("code_stop_before"),
                 t.list("code_stop_after"),  t.list("promo_context"),  t.list("neutral"),
                 t.list("currency"),         t.list("prose"),          t.list("notice"),
                 t.list("example"),          t.list("slogan"),         t.list("abbreviations")};
  }();
  return w;
}

// --- characters ------------------------------------------------------------------------------------

bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return upper(c) || lower(c); }
bool has(std::string_view s, bool (*pred)(char)) { return std::any_of(s.begin(), s.end(), pred); }

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The code point that starts at `i` of valid UTF-8, and where the next one starts.
char32_t at(std::string_view s, std::size_t& i) {
  UChar32 c;
  auto k = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(k);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}
// The code point that ends at `end`, and where it starts.
char32_t before(std::string_view s, std::size_t& end) {
  UChar32 c;
  auto k = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, k, c);
  end = static_cast<std::size_t>(k);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

constexpr std::u32string_view kLeading = U"([{<\"'\u201E\u201C\u201D\u2018\u2019\u00AB\u00BB*\u2022\u00B7>`|";
constexpr std::u32string_view kTrailing = U")]}>\"'\u201E\u201C\u201D\u2018\u2019\u00AB\u00BB`|*";
constexpr std::u32string_view kClosing = U".,;:!?";
bool dash(std::string_view chunk) { return chunk == "-" || chunk == "\u2013" || chunk == "\u2014" || chunk == "|"; }

// "^[0-9]+(?:-[0-9]+)*$"
bool digit_group(std::string_view s) {
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!digit(s[i]) && !(s[i] == '-' && digit(s[i + 1]))) return false;
  return true;
}
// "^[A-Za-z0-9]+(?:-[A-Za-z0-9]+)*$"
bool mixed_chars(std::string_view s) {
  const auto alnum = [](char c) { return digit(c) || letter(c); };
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!alnum(s[i]) && !(s[i] == '-' && alnum(s[i + 1]))) return false;
  return true;
}

// The label of "label:value": a letter or "_" first, then letters, numbers, "_", "." and "-".
bool label_word(std::string_view s) {
  std::size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    const char32_t c = at(s, i);
    const auto gc = U_GET_GC_MASK(static_cast<UChar32>(c));
    const bool ok = (gc & U_GC_L_MASK) || c == '_' || (!first && ((gc & U_GC_N_MASK) || c == '.' || c == '-'));
    if (!ok) return false;
    first = false;
  }
  return !first;
}

// "^[a-z][a-z0-9+.-]*://", any case.
bool url_start(std::string_view s) {
  if (s.empty() || !letter(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (letter(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  return s.substr(i).starts_with("://");
}

// The parts of a folded word split at "_", "." and "-".
bool some_part_in(std::string_view f, const WordSet& set) {
  std::size_t from = 0;
  while (true) {
    const std::size_t cut = f.find_first_of("_.-", from);
    if (set.contains(f.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from))) return true;
    if (cut == std::string_view::npos) return false;
    from = cut + 1;
  }
}

// --- tokens ----------------------------------------------------------------------------------------

struct Token {
  std::string text, f;
  int line = 0;
  bool para = false, first = false, end = false, dash = false;
  char sep = 0;
};

Token make_token(std::string_view text, int line, bool para, bool first) {
  std::size_t end = text.size();
  bool sentence_end = false;
  char sep = 0;
  while (end > 0) {
    std::size_t start_of_last = end;
    const char32_t c = before(text, start_of_last);
    if (one_of(c, kClosing)) {
      if (c == '.' || c == '!' || c == '?') sentence_end = true;
      if (c == ':') sep = ':';
    } else if (!one_of(c, kTrailing)) {
      break;
    }
    end = start_of_last;
  }
  std::size_t start = 0;
  while (start < end) {
    std::size_t next = start;
    if (!one_of(at(text, next), kLeading)) break;
    start = next;
  }
  Token t;
  t.text = std::string(text.substr(start, end - start));
  t.f = fold_for_matching(t.text);
  t.line = line;
  t.para = para;
  t.first = first;
  // "No." and "ul." end no sentence.
  if (sentence_end && text.ends_with('.') && words().abbreviations.contains(fold_for_matching(text.substr(start))))
    sentence_end = false;
  t.end = sentence_end;
  t.sep = sep;
  return t;
}

bool list_marker(std::string_view chunk) {
  if (chunk.size() < 2 || chunk.size() > 3) return false;
  const char last = chunk.back();
  if (last != '.' && last != ')') return false;
  return std::all_of(chunk.begin(), chunk.end() - 1, digit);
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  bool para = true;
  int line = 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view row = text.substr(from, nl - from);
    if (row.empty()) {
      para = true;
    } else {
      bool first = true;
      const auto push = [&](Token t) {
        if (t.text.empty()) {
          // Punctuation alone: a full stop ends the sentence of the token before it.
          if (!tokens.empty() && tokens.back().line == line) {
            if (t.end) tokens.back().end = true;
            if (t.sep) tokens.back().sep = t.sep;
          }
          return;
        }
        tokens.push_back(std::move(t));
        para = false;
        first = false;
      };
      std::size_t c = 0;
      while (c <= row.size()) {
        std::size_t sp = row.find(' ', c);
        if (sp == std::string_view::npos) sp = row.size();
        const std::string_view chunk = row.substr(c, sp - c);
        c = sp + 1;
        if (chunk.empty()) continue;
        if (first && list_marker(chunk)) continue;
        if (dash(chunk) || chunk == ":" || chunk == "=") {
          if (!tokens.empty() && tokens.back().line == line) {
            if (dash(chunk)) tokens.back().dash = true;
            else tokens.back().sep = chunk[0];
          }
          continue;
        }
        const std::size_t cut = url_start(chunk) ? std::string_view::npos : chunk.find_first_of(":=");
        std::string_view label = cut == std::string_view::npos ? std::string_view() : chunk.substr(0, cut);
        while (!label.empty() && (label[0] == '"' || label[0] == '\'' || label[0] == '`')) label.remove_prefix(1);
        if (cut != std::string_view::npos && cut > 0 && label_word(label)) {
          Token l = make_token(chunk.substr(0, cut), line, para, first);
          l.sep = chunk[cut];
          push(std::move(l));
          const std::string_view rest = chunk.substr(cut + 1);
          if (!rest.empty()) push(make_token(rest, line, para, first));
        } else {
          push(make_token(chunk, line, para, first));
        }
      }
    }
    ++line;
    from = nl + 1;
  }
  return tokens;
}

// --- values ------------------------------------------------------------------------------------------

enum class RunKind { kCode, kLong, kPhone, kDate, kPostal, kYear, kDigitKey };
struct Run {
  std::size_t from = 0, to = 0;
  RunKind kind = RunKind::kCode;
  int digits = 0;
};

// Runs of digit groups on one line, keyed by their first and by their last token.
struct Runs {
  std::unordered_map<std::size_t, Run> starts, ends;
};

Runs digit_runs(const std::vector<Token>& t) {
  const Limits& lim = limits();
  Runs runs;
  for (std::size_t i = 0; i < t.size();) {
    if (!digit_group(t[i].text)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (!t[j].end && !t[j].sep && j + 1 < t.size() && t[j + 1].line == t[i].line && !t[j + 1].para &&
           digit_group(t[j + 1].text))
      ++j;
    std::vector<std::size_t> groups;
    for (std::size_t k = i; k <= j; ++k) {
      std::size_t n = 0;
      for (char ch : t[k].text) {
        if (ch == '-') groups.push_back(n), n = 0;
        else ++n;
      }
      groups.push_back(n);
    }
    int digits = 0;
    for (std::size_t g : groups) digits += static_cast<int>(g);
    const auto sizes = [&](std::initializer_list<std::size_t> want) { return std::ranges::equal(groups, want); };
    Run run{i, j, RunKind::kCode, digits};
    const std::string& only = t[i].text;
    if (digits < lim.code_min_digits || digits > lim.code_max_digits) run.kind = RunKind::kLong;
    else if (static_cast<int>(groups.size()) >= lim.phone_min_groups && digits >= lim.phone_min_digits)
      run.kind = RunKind::kPhone;
    else if (i == j && (sizes({2, 2, 4}) || sizes({4, 2, 2}))) run.kind = RunKind::kDate;
    else if (i == j && sizes({2, 3})) run.kind = RunKind::kPostal;
    else if (groups.size() == 1 && only.size() == 4 && (only.starts_with("19") || only.starts_with("20")))
      run.kind = RunKind::kYear;
    if (run.kind == RunKind::kLong && static_cast<int>(groups.size()) >= lim.digit_key_min_groups &&
        digits >= lim.digit_key_min_digits)
      run.kind = RunKind::kDigitKey;
    runs.starts[i] = run;
    runs.ends[j] = run;
    i = j + 1;
  }
  return runs;
}

bool is_keyword(const Token& t) {
  const Words& w = words();
  return w.code.contains(t.f) || w.pin.contains(t.f) || w.code_qualifier.contains(t.f) || w.password.contains(t.f);
}

// Letters and digits mixed as generated codes are: no run of letters long enough to be a word.
bool mixed_code(const Token& t) {
  const Limits& lim = limits();
  if (!mixed_chars(t.text) || is_keyword(t)) return false;
  std::string s;
  for (char c : t.text)
    if (c != '-') s += c;
  const auto n = static_cast<int>(s.size());
  if (n < lim.mixed_min_length || n > lim.mixed_max_length || !has(s, digit) || !has(s, letter)) return false;
  int run = 0, longest = 0;
  for (char c : s) {
    run = digit(c) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest <= lim.mixed_max_letter_run;
}

// A value that looks generated, as keys and tokens are.
bool secret_shape(const Token& t) {
  const Limits& lim = limits();
  const std::string& v = t.text;
  const auto secret_char = [](char c) {
    return digit(c) || letter(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=' || c == '.' || c == '~';
  };
  if (v.empty() || !std::all_of(v.begin(), v.end(), secret_char) || !(digit(v[0]) || letter(v[0]))) return false;
  if (static_cast<int>(v.size()) < lim.secret_min_length || !has(v, letter)) return false;
  const bool mixed_case = has(v, upper) && has(v, lower);
  if (!has(v, digit) && !(mixed_case && static_cast<int>(v.size()) >= lim.secret_letters_only_min_length)) return false;
  int changes = 0, last = -1;
  std::array<bool, 128> seen{};
  int distinct = 0;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!seen[u]) seen[u] = true, ++distinct;
    const int kind = digit(c) ? 0 : upper(c) ? 1 : lower(c) ? 2 : -1;
    if (kind < 0) continue;
    if (last >= 0 && kind != last) ++changes;
    last = kind;
  }
  return distinct >= lim.secret_min_distinct && changes >= lim.secret_min_changes;
}

// A password that stands without a label or a linking word: long enough, with a digit, or with a letter
// and a sign.
bool value_shape(const Token& t) {
  const std::string& v = t.text;
  if (static_cast<int>(code_points(v)) < limits().value_min_length_unlinked) return false;
  bool any_letter = false;
  for (std::size_t i = 0; i < v.size();)
    if (U_GET_GC_MASK(static_cast<UChar32>(at(v, i))) & U_GC_L_MASK) any_letter = true;
  if (!any_letter) return false;
  return has(v, digit) || v.find_first_of("!@#$%^&*+=?~_") != std::string::npos;
}

bool masked(std::string_view v) {
  if (v.empty()) return false;
  for (std::size_t i = 0; i < v.size();) {
    const char32_t c = at(v, i);
    if (c != '*' && c != 0x2022 && c != 0xB7) return false;
  }
  return true;
}

// --- the reading -------------------------------------------------------------------------------------

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

class Reading {
 public:
  explicit Reading(std::vector<Token> tokens) : t_(std::move(tokens)), runs_(digit_runs(t_)), next_(t_.size()) {
    for (std::size_t i = t_.size(); i-- > 0;) next_[i] = i + 1 >= t_.size() || t_[i + 1].first ? i + 1 : next_[i + 1];
  }

  void reasons(CredentialHits& out) const;
  bool code_alone() const;
  bool any_code() const;
  bool about_codes() const;

 private:
  const Run* run_from(std::size_t i) const {
    const auto it = runs_.starts.find(i);
    return it == runs_.starts.end() ? nullptr : &it->second;
  }
  const Run* run_to(std::size_t j) const {
    const auto it = runs_.ends.find(j);
    return it == runs_.ends.end() ? nullptr : &it->second;
  }
  bool link_word(const Token& a) const {
    return words().password_link_en.contains(a.f) || words().password_link_pl.contains(a.f);
  }

  // Whether a neutral word ("order", "nr", "tel.") or a price stands right before the value (after
  // `after`, the credential word's place), or a unit or currency right after it.
  bool neutral(std::size_t i, std::size_t to, long after) const {
    const Words& w = words();
    for (long k = static_cast<long>(i) - 1; k >= std::max(after + 1, static_cast<long>(i) - 2); --k) {
      const Token& a = t_[static_cast<std::size_t>(k)];
      if (a.end || a.line != t_[i].line) break;
      if (w.neutral.contains(a.f) || w.currency.contains(a.f) || (a.text.size() > 1 && a.text[0] == '+' && digit(a.text[1])))
        return true;
      // A linking word or a label right before the value gives it to what stands before them.
      if (a.sep || link_word(a)) break;
    }
    return to + 1 < t_.size() && !t_[to].end && t_[to + 1].line == t_[to].line && w.currency.contains(t_[to + 1].f);
  }

  Span code_at(std::size_t i, bool tight, int min_digits) const {
    if (const Run* run = run_from(i)) {
      const bool ok = (run->kind == RunKind::kCode && run->digits >= min_digits) || (run->kind == RunKind::kYear && tight);
      return ok ? Span({run->from, run->to}) : std::nullopt;
    }
    return min_digits <= limits().code_min_digits && mixed_code(t_[i]) ? Span({i, i}) : std::nullopt;
  }
  Span code_at(std::size_t i, bool tight) const { return code_at(i, tight, limits().code_min_digits); }

  Span code_ending_at(std::size_t j, bool tight) const {
    if (const Run* run = run_to(j)) {
      const bool ok = run->kind == RunKind::kCode || (run->kind == RunKind::kYear && tight);
      return ok ? Span({run->from, run->to}) : std::nullopt;
    }
    return mixed_code(t_[j]) ? Span({j, j}) : std::nullopt;
  }

  // Whether reading on from token `k` to the next stays within what a word there can refer to.
  bool goes_on(std::size_t k, std::size_t word) const {
    if (k + 1 >= t_.size()) return false;
    const Token& a = t_[k];
    if (a.end) return false;
    if (t_[k + 1].para) return k == word || a.sep || a.dash || link_word(a);
    return true;
  }

  // The words around `k` in its sentence, at most a sentence window on either side.
  std::pair<std::size_t, std::size_t> sentence_of(std::size_t k) const {
    const auto window = static_cast<std::size_t>(limits().sentence_window);
    std::size_t from = k;
    while (from > 0 && k - from < window && !t_[from - 1].end && !t_[from].para) --from;
    std::size_t to = k;
    while (to + 1 < t_.size() && to - k < window && !t_[to].end && !t_[to + 1].para) ++to;
    return {from, to};
  }

  bool code_word_counts(std::size_t k) const {
    const Words& w = words();
    if (k > 0 && !t_[k - 1].end && t_[k - 1].line == t_[k].line && w.code_stop_before.contains(t_[k - 1].f)) return false;
    if (k + 1 < t_.size() && !t_[k].end && !t_[k].sep && t_[k + 1].line == t_[k].line &&
        w.code_stop_after.contains(t_[k + 1].f))
      return false;
    const auto [from, to] = sentence_of(k);
    for (std::size_t i = from; i <= to; ++i)
      if (w.promo_context.contains(t_[i].f)) return false;
    return true;
  }

  bool strong_code_word(std::size_t k) const {
    const std::string& f = t_[k].f;
    if (f == "otp" || f == "passcode" || f == "otps" || f == "passcodes") return true;
    const WordSet& q = words().code_qualifier;
    return (k > 0 && !t_[k - 1].end && q.contains(t_[k - 1].f)) || (k + 1 < t_.size() && !t_[k].end && q.contains(t_[k + 1].f));
  }

  bool code_near(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.window_after && goes_on(i, k); ++n) {
      ++i;
      Span v = code_at(i, n <= 1);
      if (!v && secret_shape(t_[i])) v = Span({i, i});
      if (v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
      if (const Run* run = run_from(i)) i = run->to;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.window_before && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const auto u = static_cast<std::size_t>(j);
      const Span v = code_ending_at(u, n <= 1);
      if (v && !neutral(v->first, v->second, -1)) return true;
      if (const Run* run = run_to(u)) j = static_cast<long>(run->from);
    }
    if (strong_code_word(k)) {
      for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.sentence_window && goes_on(i, k); ++n) {
        ++i;
        const Span v = code_at(i, false, lim.far_code_min_digits);
        if (v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
        if (const Run* run = run_from(i)) i = run->to;
      }
    }
    return false;
  }

  bool sign_in_word(std::size_t k) const {
    const std::string& f = t_[k].f;
    if (!words().sign_in.contains(f)) return false;
    if (f == "sign" || f == "log" || f == "signing" || f == "logging") {
      if (k + 1 >= t_.size() || t_[k].end) return false;
      const std::string& n = t_[k + 1].f;
      return n == "in" || n == "into" || n == "on";
    }
    return true;
  }

  bool code_by_sign_in(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.sign_in_window && goes_on(i, k); ++n) {
      ++i;
      const Span v = code_at(i, n == 0);
      if (v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.sign_in_window && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const auto u = static_cast<std::size_t>(j);
      const Span v = code_ending_at(u, false);
      if (v && !neutral(v->first, v->second, -1)) return true;
      if (const Run* run = run_to(u)) j = static_cast<long>(run->from);
    }
    return false;
  }

  bool code_after_verb(std::size_t k) const {
    const Words& w = words();
    if (!w.entry_verbs.contains(t_[k].f) || t_[k].end) return false;
    std::size_t i = k + 1;
    if (i < t_.size() && w.determiners.contains(t_[i].f) && !t_[i].end) ++i;
    if (i >= t_.size() || t_[i].line != t_[k].line) return false;
    const Span v = code_at(i, false);
    return v && !neutral(v->first, v->second, static_cast<long>(k));
  }

  bool alone(std::size_t from, std::size_t to) const {
    return t_[from].first && (to + 1 >= t_.size() || t_[to + 1].line != t_[to].line);
  }

  bool code_list(std::size_t k) const {
    const Limits& lim = limits();
    int found = 0;
    const int last_line = t_[k].line + lim.list_lines;
    for (std::size_t i = next_[k]; i < t_.size() && t_[i].line <= last_line; i = next_[i]) {
      Span v;
      if (const Run* run = run_from(i)) {
        if (run->kind == RunKind::kCode) v = Span({run->from, run->to});
      } else if (mixed_code(t_[i]) || secret_shape(t_[i])) {
        v = Span({i, i});
      }
      if (v && alone(v->first, v->second)) ++found;
      if (found >= lim.list_min_values) return true;
    }
    return false;
  }

  bool password_word(std::size_t k) const {
    const Words& w = words();
    const Token& a = t_[k];
    if (w.password.contains(a.f)) return true;
    if (w.password_label.contains(a.f) && a.sep) return true;
    return some_part_in(a.f, w.password) && a.sep;
  }

  bool password_value(std::size_t k) const {
    const Words& w = words();
    const Limits& lim = limits();
    const bool polish = t_[k].f.starts_with("has");
    const WordSet& links = polish ? w.password_link_pl : w.password_link_en;
    for (long j = static_cast<long>(k) - 1; j >= std::max(0L, static_cast<long>(k) - 3); --j) {
      if (t_[static_cast<std::size_t>(j)].end) break;
      if (w.example.contains(t_[static_cast<std::size_t>(j)].f)) return false;
    }
    if (k + 1 < t_.size() && !t_[k].end && (w.example.contains(t_[k + 1].f) || w.slogan.contains(t_[k + 1].f))) return false;
    const bool slogan = k > 0 && !t_[k - 1].end && w.slogan.contains(t_[k - 1].f);
    for (std::size_t j = k, n = 0; static_cast<int>(n) <= lim.label_gap && j < t_.size(); ++j, ++n) {
      if (t_[j].sep) return password_value_at(j + 1, true, k);
      if (!goes_on(j, k) || j + 1 >= t_.size()) return false;
      const Token& link = t_[j + 1];
      // In a table the value stands in the cell beside its word: "Password Autumn-Leaf-42".
      if (j == k && !links.contains(link.f) && value_shape(link)) return true;
      if (links.contains(link.f)) {
        if (j == k && slogan) return false;
        const bool will_be = link.f == "will" && j + 2 < t_.size() && t_[j + 2].f == "be";
        const std::size_t after = will_be ? j + 3 : j + 2;
        if (link.end || (will_be && t_[j + 2].end)) return false;
        return password_value_at(after, false, k);
      }
    }
    return false;
  }

  bool password_value_at(std::size_t i, bool label, std::size_t k) const {
    const Words& w = words();
    const Limits& lim = limits();
    if (i >= t_.size()) return false;
    const Token& v = t_[i];
    if ((v.para && !label) || v.line > t_[k].line + 2) return false;
    if (static_cast<int>(code_points(v.text)) < (label ? lim.value_min_length : lim.word_value_min_length)) return false;
    if (masked(v.text)) return false;
    if (w.notice.contains(v.f)) return false;
    if (unicode_lower(v.text) == v.text && w.prose.contains(v.f)) return false;
    return !w.password.contains(v.f) && !w.code.contains(v.f);
  }

  bool password_before(std::size_t k) const {
    const Words& w = words();
    const Limits& lim = limits();
    const bool polish = t_[k].f.starts_with("has");
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 1 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const Token& link = t_[static_cast<std::size_t>(j)];
      if (!(polish ? w.password_link_pl : w.password_link_en).contains(link.f)) continue;
      const Token& v = t_[static_cast<std::size_t>(j) - 1];
      if (v.end || v.line != link.line) return false;
      return static_cast<int>(code_points(v.text)) >= lim.word_value_min_length && has(v.text, digit) &&
             !digit_group(v.text);
    }
    return false;
  }

  bool pin_value(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, k); ++n) {
      ++i;
      const Run* run = run_from(i);
      if (run && (run->kind == RunKind::kCode || run->kind == RunKind::kYear) && run->digits <= lim.pin_max_digits)
        return true;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const Run* run = run_to(static_cast<std::size_t>(j));
      if (run && run->kind == RunKind::kCode && run->digits <= lim.pin_max_digits) return true;
    }
    return false;
  }

  bool secret_word(std::size_t k) const {
    const WordSet& s = words().secret;
    return s.contains(t_[k].f) || some_part_in(t_[k].f, s);
  }

  bool secret_value(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap + 1 && goes_on(i, k); ++n) {
      ++i;
      if (secret_shape(t_[i])) return true;
      const Run* run = run_from(i);
      if (run && run->kind == RunKind::kDigitKey) return true;
      if (run) i = run->to;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n)
      if (secret_shape(t_[static_cast<std::size_t>(j)])) return true;
    return false;
  }

  std::vector<Token> t_;
  Runs runs_;
  std::vector<std::size_t> next_;
};

void Reading::reasons(CredentialHits& out) const {
  const Words& w = words();
  for (std::size_t k = 0; k < t_.size() && !out.done(); ++k) {
    const std::string& f = t_[k].f;
    if (w.code.contains(f) && code_word_counts(k) && (code_near(k) || code_list(k))) out.add("otp-code");
    else if (sign_in_word(k) && code_by_sign_in(k)) out.add("otp-code");
    else if (code_after_verb(k)) out.add("otp-code");
    if (w.pin.contains(f) && pin_value(k)) out.add("password-value");
    if (password_word(k) && (password_value(k) || password_before(k))) out.add("password-value");
    if (secret_word(k) && secret_value(k)) out.add("api-token");
  }
}

bool Reading::code_alone() const {
  for (std::size_t i = 0; i < t_.size(); ++i) {
    if (!t_[i].first) continue;
    const Span v = code_at(i, false);
    if (v && alone(v->first, v->second) && !neutral(v->first, v->second, -1)) return true;
  }
  return false;
}

bool Reading::any_code() const {
  for (std::size_t i = 0; i < t_.size(); ++i) {
    const Span v = code_at(i, false);
    if (v && !neutral(v->first, v->second, -1)) return true;
  }
  return false;
}

bool Reading::about_codes() const {
  const Words& w = words();
  for (std::size_t k = 0; k < t_.size(); ++k) {
    if ((w.code.contains(t_[k].f) || w.pin.contains(t_[k].f)) && code_word_counts(k)) return true;
    if (sign_in_word(k) || w.code_qualifier.contains(t_[k].f)) return true;
  }
  return false;
}

// --- links and other patterns ------------------------------------------------------------------------

std::unique_ptr<const re2::RE2> compile(const std::string& pattern, bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto re = std::make_unique<const re2::RE2>(pattern, options);
  if (!re->ok()) log::err("[classifier] ❌ wzorzec wykrywania nie kompiluje się: {}", re->error());
  return re;
}

struct Patterns {
  std::unique_ptr<const re2::RE2> url, sign_in_in_url, token_param, keys, reset, sign_in_subject;
  Patterns() {
    const CredentialTable& t = credential_table();
    url = compile("(" + t.url + ")", false);
    sign_in_in_url = compile("(" + t.sign_in_in_url + ")", false);
    token_param = compile(t.token_param, false);
    keys = compile(t.key_shapes, true);
    reset = compile(t.reset_wording, true);
    sign_in_subject = compile(t.sign_in_subject, true);
  }
};

const Patterns& patterns() {
  static const Patterns built;
  return built;
}

// A pattern that failed to build cannot clear a mail.
bool found(const re2::RE2& re, std::string_view text) {
  return !re.ok() || re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool token_piece(std::string_view piece) {
  const auto ok = [](char c) { return digit(c) || letter(c) || c == '_' || c == '.' || c == '~' || c == '-'; };
  return static_cast<int>(code_points(piece)) >= limits().link_token_min_length && !piece.empty() &&
         std::all_of(piece.begin(), piece.end(), ok) && has(piece, digit) && has(piece, letter);
}

// A link that signs in or confirms by itself: a sign-in word in the address with a long token after it,
// or, in a mail whose subject is about signing in, any address with a token parameter.
bool sign_in_link(std::string_view text, bool sign_in_subject) {
  const Patterns& p = patterns();
  if (!p.url->ok() || !p.sign_in_in_url->ok() || !p.token_param->ok()) return true;
  re2::StringPiece rest(text.data(), text.size()), url;
  while (re2::RE2::FindAndConsume(&rest, *p.url, &url)) {
    const std::string_view u(url.data(), url.size());
    if (sign_in_subject && found(*p.token_param, u)) return true;
    re2::StringPiece word;
    if (!re2::RE2::PartialMatch(re2::StringPiece(u.data(), u.size()), *p.sign_in_in_url, &word)) continue;
    std::string_view after = u.substr(static_cast<std::size_t>(word.data() - u.data()) + word.size());
    while (true) {
      const std::size_t cut = after.find_first_of("/?#&=;");
      if (token_piece(after.substr(0, cut))) return true;
      if (cut == std::string_view::npos) break;
      after.remove_prefix(cut + 1);
    }
    if (url.empty() && rest.empty()) break;
  }
  return false;
}

}  // namespace

void read_credentials(std::string_view core, std::string_view folded_core, std::string_view subject, CredentialHits& hits) {
  const Patterns& p = patterns();
  if (found(*p.keys, core)) hits.add("api-token");
  if (hits.done()) return;
  if (found(*p.reset, folded_core)) hits.add("password-reset-link");
  if (hits.done()) return;
  const Reading reading(tokenize(core));
  reading.reasons(hits);
  if (hits.done()) return;
  const std::string valid_subject = to_valid_utf8(subject);
  const Reading about(tokenize(readable_text(valid_subject)));
  if (about.about_codes() && (about.any_code() || reading.code_alone())) hits.add("otp-code");
  if (hits.done()) return;
  if (sign_in_link(core, found(*p.sign_in_subject, fold_for_matching(valid_subject)))) hits.add("sign-in-link");
}

}  // namespace velmora
