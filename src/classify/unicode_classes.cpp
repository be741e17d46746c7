// Unicode classes for RE2 patterns, built from ICU's character properties, and the templates' forms.
#include "classify/unicode_classes.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <bitset>
#include <cctype>
#include <cstdint>
#include <mutex>

#include <fmt/core.h>

#include "common/log.h"

namespace velmora {
namespace {

using Ascii = std::bitset<128>;

// The sets behind the classes, as ICU patterns.
enum class Named { kWhite, kDigit, kWord, kLetter, kNumber };
constexpr const char* kSetPatterns[] = {
    "[[:White_Space:]]",
    "[[:Nd:]]",
    "[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]",
    // RE2's \p{L} and \p{N} are Unicode's, as ICU's are; ignoring case, RE2 adds what folds into them.
    "[:L:]",
    "[:N:]",
};

// A set as it is and closed over case, each built on first use (building takes ICU milliseconds, and
// most processes need neither: the cheap forms need only the ASCII parts), then frozen, safe to read
// from any thread.
class LazySet {
 public:
  const icu::UnicodeSet& get(Named name, bool close_case) {
    const std::size_t k = close_case ? 1 : 0;
    std::call_once(once_[k], [&] {
      icu::UnicodeSet& set = sets_[k];
      const char* pattern = kSetPatterns[static_cast<std::size_t>(name)];
      UErrorCode status = U_ZERO_ERROR;
      set.applyPattern(icu::UnicodeString(pattern, -1, US_INV), status);
      if (U_FAILURE(status)) {
        log::err("[classifier] zbiór znaków {} nieczytelny: {}", pattern, u_errorName(status));
        set.clear();
      }
      if (close_case) {
        set.closeOver(USET_CASE_INSENSITIVE);
        set.removeAllStrings();
      }
      set.freeze();
    });
    return sets_[k];
  }

 private:
  std::once_flag once_[2];
  icu::UnicodeSet sets_[2];
};

const icu::UnicodeSet& named_set(Named name, bool close_case) {
  static LazySet sets[std::size(kSetPatterns)];
  return sets[static_cast<std::size_t>(name)].get(name, close_case);
}

// The ranges of an ICU set as the body of an RE2 class.
std::string class_body(const icu::UnicodeSet& set) {
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i), b = set.getRangeEnd(i);
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(a));
    if (b != a) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(b));
  }
  return out;
}

// The ASCII parts of the sets, from the same properties character by character (no set to build); the
// tests hold the forms built from them to the exact classes.
struct AsciiParts {
  Ascii white, digit, word;
  AsciiParts() {
    for (UChar32 c = 0; c < 128; ++c) {
      const auto k = static_cast<std::size_t>(c);
      const auto category = static_cast<std::uint32_t>(U_MASK(u_charType(c)));
      white[k] = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
      digit[k] = u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
      word[k] = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || (category & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
                u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) != 0;
    }
  }
};

const AsciiParts& ascii_parts() {
  static const AsciiParts parts;
  return parts;
}

Ascii ascii_range(char32_t from, char32_t to) {
  Ascii a;
  for (char32_t c = from; c <= to && c < 128; ++c) a[c] = true;
  return a;
}

// ASCII characters as the body of an RE2 class.
std::string ascii_body(const Ascii& a) {
  std::string out;
  for (std::size_t c = 0; c < 128; ++c) {
    if (!a[c]) continue;
    std::size_t last = c;
    while (last + 1 < 128 && a[last + 1]) ++last;
    out += fmt::format("\\x{{{:X}}}", c);
    if (last != c) out += fmt::format("-\\x{{{:X}}}", last);
    c = last;
  }
  return out;
}

constexpr std::string_view kBeyondAscii = "\\x{80}-\\x{10FFFF}";

// A class of the ASCII characters `ascii_part` (a class body) and everything beyond ASCII, the latter
// without case folding: RE2 folding the whole range costs a tenth of a millisecond a class, and would
// only add the four ASCII letters that Kelvin and long s fold to (the caller adds them where it must).
std::string ascii_or_beyond(const std::string& ascii_part) {
  const std::string beyond = "(?-i:[" + std::string(kBeyondAscii) + "])";
  return ascii_part.empty() ? beyond : "(?:[" + ascii_part + "]|" + beyond + ")";
}

// The length of the escape at `i` (t[i] is a backslash).
std::size_t escape_length(std::string_view t, std::size_t i) {
  if (i + 1 >= t.size()) return 1;
  const char c = t[i + 1];
  if ((c == 'p' || c == 'P' || c == 'x') && i + 2 < t.size() && t[i + 2] == '{') {
    const std::size_t close = t.find('}', i + 3);
    return close == std::string_view::npos ? t.size() - i : close + 1 - i;
  }
  if (c == 'p' || c == 'P') return std::min<std::size_t>(3, t.size() - i);
  if (c == 'x') return std::min<std::size_t>(4, t.size() - i);
  std::size_t n = 2;
  while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

bool is_property(std::string_view esc, char name) {
  return esc == std::string{'\\', 'p', name} || esc == std::string{'\\', 'p', '{', name, '}'};
}

// A repetition operator at `i`: its length (0 when there is none), and its bounds (max -1: no bound).
struct Quantifier {
  std::size_t length = 0;
  int min = 0, max = 0;
};

Quantifier quantifier_at(std::string_view t, std::size_t i) {
  if (i >= t.size()) return {};
  Quantifier q;
  if (t[i] == '*') q = {1, 0, -1};
  else if (t[i] == '+') q = {1, 1, -1};
  else if (t[i] == '?') q = {1, 0, 1};
  else if (t[i] == '{') {
    // RE2 reads "{m}", "{m,}" and "{m,n}"; any other brace is a literal.
    std::size_t j = i + 1;
    auto number = [&](int& out) {
      const std::size_t from = j;
      out = 0;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - from < 6) out = out * 10 + (t[j++] - '0');
      return j > from;
    };
    if (!number(q.min)) return {};
    q.max = q.min;
    if (j < t.size() && t[j] == ',') {
      ++j;
      if (!number(q.max)) q.max = -1;
    }
    if (j >= t.size() || t[j] != '}') return {};
    q.length = j + 1 - i;
  } else {
    return {};
  }
  if (i + q.length < t.size() && t[i + q.length] == '?') ++q.length;  // non-greedy
  return q;
}

// A bracketed class of a template: where it ends and what its items name.
struct Bracket {
  std::size_t end = 0;  // past the closing "]"
  bool negated = false;
  bool letters = false, numbers = false;  // \p{L}, \p{N}
  bool placeholders = false;              // %S, %D, %W
  bool white = false, digits = false, word = false;
  bool beyond_ascii = false;              // another item beyond ASCII
  bool unknown = false;                   // an item not read here (other properties, POSIX classes...)
  Ascii ascii;                            // the ASCII characters its items name
  std::string exact;                      // the class as the exact form writes it, when asked for
};

// One code point of a class item at `j` (a character or an escape naming one); false when the item
// names no single code point.
bool class_char(std::string_view t, std::size_t& j, char32_t& c) {
  if (t[j] == '\\') {
    const std::size_t len = escape_length(t, j);
    const std::string_view esc = t.substr(j, len);
    j += len;
    if (esc.size() >= 3 && esc[1] == 'x') {
      const std::string_view hex = esc[2] == '{' ? esc.substr(3, esc.size() - 4) : esc.substr(2);
      if (hex.empty() || hex.size() > 6) return false;
      c = 0;
      for (char h : hex) {
        const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (v < 0) return false;
        c = c * 16 + static_cast<char32_t>(v);
      }
      return true;
    }
    if (esc.size() != 2) return false;
    switch (esc[1]) {
      case 'n': c = '\n'; return true;
      case 't': c = '\t'; return true;
      case 'r': c = '\r'; return true;
      case 'f': c = '\f'; return true;
      case 'v': c = '\v'; return true;
      case 'a': c = '\a'; return true;
      default:
        // An escaped punctuation character stands for itself.
        if (static_cast<unsigned char>(esc[1]) < 0x80 && !std::isalnum(static_cast<unsigned char>(esc[1]))) {
          c = static_cast<char32_t>(esc[1]);
          return true;
        }
        return false;
    }
  }
  const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
  auto i = static_cast<int32_t>(j);
  UChar32 u;
  U8_NEXT(s, i, static_cast<int32_t>(t.size()), u);
  j = static_cast<std::size_t>(i);
  if (u < 0) return false;
  c = static_cast<char32_t>(u);
  return true;
}

// The class at `i`; its exact text only `with_exact` (that needs the Unicode classes, which take ICU
// milliseconds to build and which the wide forms never need).
Bracket read_bracket(std::string_view t, std::size_t i, bool with_exact) {
  const AsciiParts& a = ascii_parts();
  Bracket b;
  std::size_t j = i + 1;
  if (j < t.size() && t[j] == '^') b.negated = true, ++j;
  b.exact = b.negated ? "[^" : "[";
  bool first = true;
  while (j < t.size() && (t[j] != ']' || first)) {
    const std::size_t from = j;
    first = false;
    if (t[j] == '[' && j + 1 < t.size() && t[j + 1] == ':') {
      const std::size_t close = t.find(":]", j + 2);
      j = close == std::string_view::npos ? t.size() : close + 2;
      b.unknown = true;
      b.exact += t.substr(from, j - from);
      continue;
    }
    if (t[j] == '%' && j + 1 < t.size() && (t[j + 1] == 'S' || t[j + 1] == 'D' || t[j + 1] == 'W')) {
      const char k = t[j + 1];
      j += 2;
      b.placeholders = true;
      (k == 'S' ? b.white : k == 'D' ? b.digits : b.word) = true;
      b.ascii |= k == 'S' ? a.white : k == 'D' ? a.digit : a.word;
      if (with_exact) {
        const UnicodeClasses& bodies = unicode_classes();
        b.exact += k == 'S' ? bodies.S : k == 'D' ? bodies.D : bodies.W;
      }
      continue;
    }
    if (t[j] == '%' && j + 1 < t.size() && t[j + 1] == '%') {
      j += 2;
      b.ascii['%'] = true;
      b.exact += '%';
      continue;
    }
    if (t[j] == '\\') {
      const std::string_view esc = t.substr(j, escape_length(t, j));
      if (is_property(esc, 'L') || is_property(esc, 'N')) {
        j += esc.size();
        const bool letters = is_property(esc, 'L');
        (letters ? b.letters : b.numbers) = true;
        b.ascii |= letters ? ascii_range('A', 'Z') | ascii_range('a', 'z') : ascii_range('0', '9');
        b.exact += esc;
        continue;
      }
      if (esc == "\\d" || esc == "\\s" || esc == "\\w") {
        // RE2's Perl classes are ASCII only.
        j += esc.size();
        b.ascii |= esc == "\\d"   ? ascii_range('0', '9')
                   : esc == "\\s" ? ascii_range('\t', '\n') | ascii_range('\f', '\r') | ascii_range(' ', ' ')
                                  : ascii_range('0', '9') | ascii_range('A', 'Z') | ascii_range('a', 'z') |
                                        ascii_range('_', '_');
        b.exact += esc;
        continue;
      }
    }
    char32_t lo = 0, hi = 0;
    if (!class_char(t, j, lo)) {
      b.unknown = true;
      b.exact += t.substr(from, j - from);
      continue;
    }
    hi = lo;
    if (j + 1 < t.size() && t[j] == '-' && t[j + 1] != ']') {
      ++j;
      if (!class_char(t, j, hi)) b.unknown = true;
    }
    b.exact += t.substr(from, j - from);
    if (lo < 128) b.ascii |= ascii_range(lo, hi);
    if (hi >= 128) b.beyond_ascii = true;
  }
  b.end = std::min(j + 1, t.size());
  b.exact += ']';
  return b;
}

// Writes the wide or the checked form of a template.
class FormWriter {
 public:
  FormWriter(std::string_view t, bool checked, bool exact_boundaries = false)
      : t_(t), checked_(checked), exact_boundaries_(exact_boundaries) {}

  CheckedPattern run() {
    for (std::size_t i = 0; i < t_.size();) step(i);
    return {std::move(out_), std::move(groups_), ok_};
  }

 private:
  void step(std::size_t& i) {
    const char c = t_[i];
    if (c == '%' && i + 1 < t_.size()) return placeholder(i);
    if (c == '\\') return escape(i);
    if (c == '[') return bracket(i);
    if (c == '(') return open(i);
    if (c == ')') return close(i);
    if ((c == '*' || c == '+' || c == '?' || c == '{') && quantifier_at(t_, i).length) {
      quantifier(i);
      return;
    }
    out_ += c;
    ++i;
  }

  // The repetition at `i`, if any, copied; the wide form lifts a counted one's upper bound.
  Quantifier quantifier(std::size_t& i) {
    const Quantifier q = quantifier_at(t_, i);
    if (!q.length) return q;
    if (!checked_ && t_[i] == '{' && q.max != q.min) {
      out_ += fmt::format("{{{},}}", q.min);
      if (t_[i + q.length - 1] == '?' && q.length > 1) out_ += '?';
    } else {
      out_ += t_.substr(i, q.length);
    }
    i += q.length;
    return q;
  }

  // A widened class (`i` just past it): in the checked form a capture group of its own around it and its
  // repetition, so that the group holds every character the class took.
  void widened(std::string_view wide, std::string_view checked, WidenedGroup g, std::size_t& i) {
    if (!checked_) {
      out_ += wide;
      quantifier(i);
      return;
    }
    g.index = ++captures_;
    groups_.push_back(g);
    if (!frames_.empty()) frames_.back() = true;
    out_ += '(';
    out_ += checked;
    quantifier(i);
    out_ += ')';
  }

  void placeholder(std::size_t& i) {
    const char k = t_[i + 1];
    i += 2;
    if (k == 'S' || k == 'D' || k == 'W') {
      const UnicodeClasses& bodies = unicode_classes();
      out_ += k == 'S' ? bodies.S : k == 'D' ? bodies.D : bodies.W;
      return;
    }
    if (k != 'B' && k != 'E' && k != 'U') {
      out_ += k == '%' ? "%" : std::string{'%', k};
      return;
    }
    if (exact_boundaries_) {
      out_ += expand_pattern(std::string{'%', k});
      return;
    }
    Ascii outside = ascii_parts().word;
    if (k == 'U')
      for (char ch : std::string_view("?&/=.#-")) outside[static_cast<unsigned char>(ch)] = true;
    const std::string cls = "[^" + ascii_body(outside) + "]";
    out_ += k == 'E' ? "(?-i:\\z|" : "(?-i:\\A|";
    WidenedGroup g;
    g.word = g.negated = g.own_case = true;
    if (checked_) {
      g.index = ++captures_;
      groups_.push_back(g);
      if (!frames_.empty()) frames_.back() = true;
      out_ += "(" + cls + ")";
    } else {
      out_ += cls;
    }
    out_ += ')';
    // A repeated boundary would capture only its last round.
    if (checked_ && quantifier_at(t_, i).length) ok_ = false;
  }

  void escape(std::size_t& i) {
    const std::string_view esc = t_.substr(i, escape_length(t_, i));
    i += esc.size();
    const bool letters = is_property(esc, 'L'), numbers = is_property(esc, 'N');
    if (!letters && !numbers) {
      out_ += esc;
      return;
    }
    const std::string ascii = letters ? "A-Za-z" : "0-9";
    WidenedGroup g;
    g.letters = letters;
    g.numbers = numbers;
    widened(ascii_or_beyond(ascii), ascii_or_beyond(ascii), g, i);
  }

  void bracket(std::size_t& i) {
    const std::size_t at = i;
    const Bracket b = read_bracket(t_, i, false);
    i = b.end;
    const auto exact = [&] { return b.placeholders ? read_bracket(t_, at, true).exact : b.exact; };
    const bool large = b.letters || b.numbers || b.placeholders;
    if (b.unknown || !large) {
      out_ += exact();
      return;
    }
    if (!checked_) {
      // Beyond ASCII a wide class admits everything (a negated one excludes only what it names in ASCII).
      if (b.negated) out_ += b.ascii.none() ? std::string("(?-i:[\\x{0}-\\x{10FFFF}])") : "[^" + ascii_body(b.ascii) + "]";
      else {
        // Ignoring case, a character it names beyond ASCII may bring in an ASCII one: KELVIN SIGN
        // brings k and K, LATIN SMALL LETTER LONG S s and S (no other character does).
        Ascii ascii = b.ascii;
        if (b.beyond_ascii)
          for (char ch : std::string_view("kKsS")) ascii[static_cast<unsigned char>(ch)] = true;
        out_ += ascii_or_beyond(ascii_body(ascii));
      }
      quantifier(i);
      return;
    }
    // The check knows the sets beyond ASCII; a class that names anything else there stays exact.
    if (b.beyond_ascii) {
      out_ += exact();
      return;
    }
    WidenedGroup g;
    g.letters = b.letters;
    g.numbers = b.numbers;
    g.white = b.white;
    g.digits = b.digits;
    g.word = b.word;
    g.negated = b.negated;
    // A negated class excludes beyond ASCII only what its ASCII characters fold to (which its sets hold
    // anyway); a class that names characters admits everything beyond ASCII, there without case folding,
    // which would bring ASCII letters in.
    widened({}, b.negated ? "[^" + ascii_body(b.ascii) + "]"
                          : ascii_or_beyond(ascii_body(b.ascii)),
            g, i);
  }

  void open(std::size_t& i) {
    const std::string_view rest = t_.substr(i);
    if (rest.starts_with("(?<") || rest.starts_with("(?P<")) {
      const std::size_t gt = t_.find('>', i);
      const std::size_t name_from = i + (rest[2] == 'P' ? 4 : 3);
      if (rest.size() > 3 && rest[3] != '=' && rest[3] != '!' && gt != std::string_view::npos) {
        if (checked_) {
          ++captures_;
          out_ += "(?P<";
          out_ += t_.substr(name_from, gt + 1 - name_from);
        } else {
          out_ += "(?:";
        }
        i = gt + 1;
        frames_.push_back(false);
        return;
      }
    }
    if (rest.starts_with("(?")) {
      // "(?:", or flags: "(?i)" sets them for the rest of the group, "(?i:" opens a group with them.
      std::size_t j = i + 2;
      while (j < t_.size() && t_[j] != ':' && t_[j] != ')') ++j;
      if (j > i + 2) ok_ = false;  // a case flag of the template's own: the check assumes the pattern's
      out_ += t_.substr(i, j + 1 - i);
      if (j < t_.size() && t_[j] == ':') frames_.push_back(false);
      i = j + 1;
      return;
    }
    ++captures_;
    out_ += '(';
    ++i;
    frames_.push_back(false);
  }

  void close(std::size_t& i) {
    out_ += ')';
    ++i;
    bool widened_inside = false;
    if (!frames_.empty()) {
      widened_inside = frames_.back();
      frames_.pop_back();
    }
    const Quantifier q = quantifier(i);
    // A group that repeats captures only its last round: a widened class inside could not be checked.
    if (checked_ && widened_inside && q.length && (q.max < 0 || q.max > 1)) ok_ = false;
    if (widened_inside && !frames_.empty()) frames_.back() = true;
  }

  std::string_view t_;
  bool checked_, exact_boundaries_;
  std::string out_;
  std::vector<WidenedGroup> groups_;
  std::vector<bool> frames_;  // per open group: whether a widened class lies inside
  int captures_ = 0;
  bool ok_ = true;
};

}  // namespace

const UnicodeClasses& unicode_classes() {
  static const UnicodeClasses built{class_body(named_set(Named::kWhite, false)), class_body(named_set(Named::kDigit, false)),
                                    class_body(named_set(Named::kWord, false))};
  return built;
}

std::string expand_pattern(std::string_view tmpl) {
  // The classes built only for a template that names them.
  const UnicodeClasses* classes = nullptr;
  const auto c = [&]() -> const UnicodeClasses& { return classes ? *classes : *(classes = &unicode_classes()); };
  std::string out;
  out.reserve(tmpl.size() * 4);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      switch (tmpl[++i]) {
        case 'S': out += c().S; continue;
        case 'D': out += c().D; continue;
        case 'W': out += c().W; continue;
        case 'B': out += "(?-i:\\A|[^" + c().W + "])"; continue;
        case 'U': out += "(?-i:\\A|[^" + c().W + "?&/=.#\\-])"; continue;
        case 'E': out += "(?-i:\\z|[^" + c().W + "])"; continue;
        case '%': out += '%'; continue;
        default: --i; break;
      }
    }
    if (tmpl.substr(i, 3) == "(?<" && i + 3 < tmpl.size() && tmpl[i + 3] != '!' && tmpl[i + 3] != '=') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

std::string wide_pattern(std::string_view tmpl) { return FormWriter(tmpl, false).run().pattern; }

CheckedPattern checked_pattern(std::string_view tmpl, bool exact_boundaries) {
  return FormWriter(tmpl, true, exact_boundaries).run();
}

bool widened_class_holds(const WidenedGroup& group, char32_t c, bool case_insensitive) {
  if (c < 0x80) return true;  // the forms are exact on ASCII
  const auto u = static_cast<UChar32>(c);
  const bool fold = case_insensitive && !group.own_case;
  const auto in = [&](bool named, Named set) { return named && named_set(set, fold).contains(u); };
  const bool named = in(group.letters, Named::kLetter) || in(group.numbers, Named::kNumber) ||
                     in(group.white, Named::kWhite) || in(group.digits, Named::kDigit) || in(group.word, Named::kWord);
  return named != group.negated;
}

bool widened_text_holds(const WidenedGroup& group, std::string_view captured, bool case_insensitive) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(captured.data());
  const auto n = static_cast<int32_t>(captured.size());
  for (int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !widened_class_holds(group, static_cast<char32_t>(c), case_insensitive)) return false;
  }
  return true;
}

}  // namespace velmora
