// The credential detector's reading of text as words (see credential_reading.h). Each step has its twin
// in frontend/js/mail/credential_detector.js, under the same name where the languages allow.
#include "classify/credential_reading.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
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
  int window_after, window_before, sign_in_window, sentence_window, label_gap, label_far, code_min_digits,
      code_max_digits, far_code_min_digits, mixed_min_length, mixed_max_length, mixed_max_letter_run,
      caps_code_min_length, caps_code_max_length, value_min_length, word_value_min_length,
      value_min_length_unlinked, secret_min_length, secret_min_distinct, secret_min_changes,
      secret_letters_only_min_length, digit_key_min_groups, digit_key_min_digits, list_lines, list_min_values,
      link_token_min_length, phone_min_groups, phone_min_digits, pin_max_digits, before_gap, notice_window,
      address_userinfo_max, card_code_min_digits, card_code_max_digits, card_code_window, phrase_min_words,
      phrase_word_min_length, phrase_word_max_length, group_min_groups, group_min_length, group_max_length,
      answer_lines, answer_max_tokens, phrase_max_words, link_token_mixed_min_length, answer_sentence_max_tokens;
};

// Built apart, so that the look-up, asked for at every token, stays small enough to inline.
[[gnu::noinline]] Limits build_limits() {
  return [] {
    const CredentialTable& t = credential_table();
    Limits r{};
    const std::pair<int*, const char*> named[] = {
        {&r.window_after, "window_after"},
        {&r.window_before, "window_before"},
        {&r.sign_in_window, "sign_in_window"},
        {&r.sentence_window, "sentence_window"},
        {&r.label_gap, "label_gap"},
        {&r.label_far, "label_far"},
        {&r.code_min_digits, "code_min_digits"},
        {&r.code_max_digits, "code_max_digits"},
        {&r.far_code_min_digits, "far_code_min_digits"},
        {&r.mixed_min_length, "mixed_min_length"},
        {&r.mixed_max_length, "mixed_max_length"},
        {&r.mixed_max_letter_run, "mixed_max_letter_run"},
        {&r.caps_code_min_length, "caps_code_min_length"},
        {&r.caps_code_max_length, "caps_code_max_length"},
        {&r.value_min_length, "value_min_length"},
        {&r.word_value_min_length, "word_value_min_length"},
        {&r.value_min_length_unlinked, "value_min_length_unlinked"},
        {&r.secret_min_length, "secret_min_length"},
        {&r.secret_min_distinct, "secret_min_distinct"},
        {&r.secret_min_changes, "secret_min_changes"},
        {&r.secret_letters_only_min_length, "secret_letters_only_min_length"},
        {&r.digit_key_min_groups, "digit_key_min_groups"},
        {&r.digit_key_min_digits, "digit_key_min_digits"},
        {&r.list_lines, "list_lines"},
        {&r.list_min_values, "list_min_values"},
        {&r.link_token_min_length, "link_token_min_length"},
        {&r.phone_min_groups, "phone_min_groups"},
        {&r.phone_min_digits, "phone_min_digits"},
        {&r.pin_max_digits, "pin_max_digits"},
        {&r.before_gap, "before_gap"},
        {&r.notice_window, "notice_window"},
        {&r.address_userinfo_max, "address_userinfo_max"},
        {&r.card_code_min_digits, "card_code_min_digits"},
        {&r.card_code_max_digits, "card_code_max_digits"},
        {&r.card_code_window, "card_code_window"},
        {&r.phrase_min_words, "phrase_min_words"},
        {&r.phrase_word_min_length, "phrase_word_min_length"},
        {&r.phrase_word_max_length, "phrase_word_max_length"},
        {&r.group_min_groups, "group_min_groups"},
        {&r.group_min_length, "group_min_length"},
        {&r.group_max_length, "group_max_length"},
        {&r.answer_lines, "answer_lines"},
        {&r.answer_max_tokens, "answer_max_tokens"},
        {&r.answer_sentence_max_tokens, "answer_sentence_max_tokens"},
        {&r.phrase_max_words, "phrase_max_words"},
        {&r.link_token_mixed_min_length, "link_token_mixed_min_length"},
    };
    for (const auto& [field, name] : named) *field = t.limit(name);
    return r;
  }();
}

[[gnu::always_inline]] inline const Limits& limits() {
  static const Limits l = build_limits();
  return l;
}

// Each word list is a bit of a word's lists, so that a token is looked up once.
enum List : unsigned {
  kPassword, kPasswordLabel, kPasswordBare, kPasswordLinkEn, kPasswordLinkPl, kCode, kPin, kCodeQualifier,
  kSecret, kSignIn, kEntryVerbs, kDeterminers, kCodeStopBefore, kCodeStopAfter, kPromoContext, kStatusContext,
  kBookingQualifier, kBookingContext, kNeutral, kCurrency, kProse, kNotice, kExample, kSlogan, kAbbreviations,
  kChanged, kConjunctions, kPointers, kSetTo, kSetVerbs, kCardCode, kCardQualifier, kPhrase, kUserFlags,
  kAskedNumber, kNewDevice, kLockCode, kKeyVerbs, kCommonPasswords, kCardBack, kPhraseContext, kLinkAdverbs, kTryVerbs, kNewValue,
  kVoucher, kWifi, kTechnicalNames, kNegations, kLists
};
using Lists = std::uint64_t;
static_assert(kLists <= 64);

// The table's word lists, looked up by their names once.
struct Words {
  const WordSet *password, *password_label, *password_bare, *password_link_en, *password_link_pl, *code, *pin,
      *code_qualifier, *secret, *sign_in, *entry_verbs, *determiners, *code_stop_before, *code_stop_after,
      *promo_context, *status_context, *booking_qualifier, *booking_context, *neutral, *currency, *prose,
      *notice, *example, *slogan, *abbreviations, *changed, *conjunctions, *pointers, *set_to, *set_verbs,
      *card_code, *card_qualifier, *phrase, *user_flags, *asked_number, *new_device, *lock_code, *key_verbs,
      *common_passwords, *card_back, *phrase_context, *link_adverbs, *try_verbs, *new_value, *voucher, *wifi,
      *technical_names, *negations;
  // Options that give a password on a command line ("-p"), as written: "-P" is another option.
  const WordSet* password_flags;
  // A link's parameters that name a token ("code=", "ticket=").
  const WordSet* token_params;
  // The types that open an SSH public key's line ("ssh-ed25519"), as written.
  const WordSet* ssh_key_types;
  std::vector<std::string> example_stems;
  // Every word of the lists with the lists it is in; and for each first byte, the lengths (31 for any
  // longer) that some word starting with it has, so that most tokens are told apart without a lookup.
  std::unordered_map<std::string, Lists, TextHash, std::equal_to<>> index;
  std::array<std::uint32_t, 256> lengths{};

  // The index again as an open table of a power of two slots, looked up with a short hash: asked for
  // every token, where the map's hash and division cost more than the rest of the look-up.
  struct Slot {
    std::string word;
    Lists lists = 0;
    bool used = false;
  };
  std::vector<Slot> slots;

  static std::uint64_t hash(std::string_view s) {
    // A word of up to eight bytes read as one number (most are), a longer one byte by byte.
    if (s.size() <= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data(), s.size());
      const std::uint64_t h = (w ^ (s.size() * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
      return h ^ (h >> 31);
    }
    std::uint64_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }
  void open_table() {
    std::size_t size = 16;
    while (size < index.size() * 4) size *= 2;
    slots.assign(size, Slot{});
    for (const auto& [word, lists] : index) {
      std::size_t at = hash(word) & (size - 1);
      while (slots[at].used) at = (at + 1) & (size - 1);
      slots[at] = Slot{word, lists, true};
    }
  }

  Lists lists_of(std::string_view f) const {
    if (f.empty() || !(lengths[static_cast<unsigned char>(f[0])] >> std::min<std::size_t>(f.size(), 31) & 1)) return 0;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hash(f) & mask; slots[at].used; at = (at + 1) & mask)
      if (slots[at].word == f) return slots[at].lists;
    return 0;
  }
};

[[gnu::noinline]] Words build_words() {
  return [] {
    const CredentialTable& t = credential_table();
    Words r{};
    const std::pair<const WordSet**, const char*> named[] = {
        {&r.password, "password"},
        {&r.password_label, "password_label"},
        {&r.password_bare, "password_bare"},
        {&r.password_link_en, "password_link_en"},
        {&r.password_link_pl, "password_link_pl"},
        {&r.code, "code"},
        {&r.pin, "pin"},
        {&r.code_qualifier, "code_qualifier"},
        {&r.secret, "secret"},
        {&r.sign_in, "sign_in"},
        {&r.entry_verbs, "entry_verbs"},
        {&r.determiners, "determiners"},
        {&r.code_stop_before, "code_stop_before"},
        {&r.code_stop_after, "code_stop_after"},
        {&r.promo_context, "promo_context"},
        {&r.status_context, "status_context"},
        {&r.booking_qualifier, "booking_qualifier"},
        {&r.booking_context, "booking_context"},
        {&r.neutral, "neutral"},
        {&r.currency, "currency"},
        {&r.prose, "prose"},
        {&r.notice, "notice"},
        {&r.example, "example"},
        {&r.slogan, "slogan"},
        {&r.abbreviations, "abbreviations"},
        {&r.changed, "changed"},
        {&r.conjunctions, "conjunctions"},
        {&r.pointers, "pointers"},
        {&r.set_to, "set_to"},
        {&r.set_verbs, "set_verbs"},
        {&r.card_code, "card_code"},
        {&r.card_qualifier, "card_qualifier"},
        {&r.phrase, "phrase"},
        {&r.user_flags, "user_flags"},
        {&r.asked_number, "asked_number"},
        {&r.new_device, "new_device"},
        {&r.lock_code, "lock_code"},
        {&r.key_verbs, "key_verbs"},
        {&r.common_passwords, "common_passwords"},
        {&r.card_back, "card_back"},
        {&r.phrase_context, "phrase_context"},
        {&r.link_adverbs, "link_adverbs"},
        {&r.try_verbs, "try_verbs"},
        {&r.new_value, "new_value"},
        {&r.voucher, "voucher"},
        {&r.wifi, "wifi"},
        {&r.technical_names, "technical_names"},
        {&r.negations, "negations"},
    };
    static_assert(std::size(named) == kLists);
    for (unsigned l = 0; l < kLists; ++l) {
      *named[l].first = &t.list(named[l].second);
      for (const std::string& word : **named[l].first) {
        r.index[word] |= Lists{1} << l;
        if (!word.empty()) r.lengths[static_cast<unsigned char>(word[0])] |= 1u << std::min<std::size_t>(word.size(), 31);
      }
    }
    r.open_table();
    r.password_flags = &t.list("password_flags");
    r.token_params = &t.list("token_params");
    r.ssh_key_types = &t.list("ssh_key_types");
    r.example_stems.assign(t.list("example_stems").begin(), t.list("example_stems").end());
    return r;
  }();
}

[[gnu::always_inline]] inline const Words& words() {
  static const Words w = build_words();
  return w;
}

// A word that makes a password an example: one of the list, or a form of a word whose stem is listed
// ("najpopularniejszych", "typowe").
bool example_word(std::string_view f) {
  const Words& w = words();
  if (w.example->contains(f)) return true;
  return std::ranges::any_of(w.example_stems, [&](const std::string& stem) { return f.starts_with(stem); });
}

// --- characters ------------------------------------------------------------------------------------

bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

// Whether `f` holds of a word of folded text (a run of small letters and digits), asked word by word
// until it does.
template <class F>
bool any_folded_word(std::string_view folded, F f) {
  const auto word_char = [](char c) { return lower(c) || digit(c); };
  for (std::size_t at = 0; at < folded.size();) {
    while (at < folded.size() && !word_char(folded[at])) ++at;
    const std::size_t from = at;
    while (at < folded.size() && word_char(folded[at])) ++at;
    if (at > from && f(folded.substr(from, at - from))) return true;
  }
  return false;
}
bool letter(char c) { return upper(c) || lower(c); }
bool has(std::string_view s, bool (*pred)(char)) { return std::any_of(s.begin(), s.end(), pred); }
bool all(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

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

bool any_letter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (U_GET_GC_MASK(static_cast<UChar32>(at(s, i))) & U_GC_L_MASK) return true;
  return false;
}

// "^\p{L}+(?:-\p{L}+)*$": a word of letters, its parts joined by dashes ("tymczasowym", "Wi-Fi").
bool letter_word(std::string_view s) {
  bool after_letter = false;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '-') {
      if (!after_letter) return false;
      after_letter = false;
      ++i;
      continue;
    }
    if (!(U_GET_GC_MASK(static_cast<UChar32>(at(s, i))) & U_GC_L_MASK)) return false;
    after_letter = true;
  }
  return after_letter;
}

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Whether `s` holds one of the ASCII characters of `set` (a literal: its characters are compared as
// constants, one pass over `s`).
template <std::size_t N>
[[gnu::always_inline]] inline bool holds_any(std::string_view s, const char (&set)[N]) {
  for (char c : s)
    for (std::size_t k = 0; k + 1 < N; ++k)
      if (c == set[k]) return true;
  return false;
}

bool dash(std::string_view chunk) { return chunk == "-" || chunk == "\u2013" || chunk == "\u2014" || chunk == "|"; }

// "^[0-9]+(?:-[0-9]+)*$"
bool digit_group(std::string_view s) {
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!digit(s[i]) && !(s[i] == '-' && digit(s[i + 1]))) return false;
  return true;
}
// "^[A-Za-z0-9]+(?:[-#&!@$%*?][A-Za-z0-9]+)*$": between its letters and digits a code may hold dashes and,
// as registrars' transfer codes do, signs ("w8R#kq2&Lp9z"); one with signs has capitals and small letters
// ("PR#4821" and "R&D2024" are names).
bool code_sign(char c) { return c == '-' || c == '#' || c == '&' || c == '!' || c == '@' || c == '$' || c == '%' || c == '*' || c == '?'; }
bool mixed_chars(std::string_view s) {
  const auto alnum = [](char c) { return digit(c) || letter(c); };
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!alnum(s[i]) && !(code_sign(s[i]) && alnum(s[i + 1]))) return false;
  return true;
}
// "0x80070005": a number written in hexadecimal, as error codes and addresses are.
bool hex_number(std::string_view s) {
  const auto hex = [](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return s.size() > 2 && s.starts_with("0x") && std::all_of(s.begin() + 2, s.end(), hex);
}

// The label of "label:value": a letter or "_" first, then letters, numbers, "_", "." and "-"; a
// command's option too ("--password=...").
bool label_word(std::string_view s) {
  std::size_t i = s.starts_with("--") ? 2 : s.starts_with('-') ? 1 : 0;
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

// Whether a part of a folded word, split at any of `cuts`, is in `set`.
bool some_part_in(std::string_view f, const WordSet& set, std::string_view cuts) {
  std::size_t from = 0;
  while (true) {
    const std::size_t cut = f.find_first_of(cuts, from);
    if (set.contains(f.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from))) return true;
    if (cut == std::string_view::npos) return false;
    from = cut + 1;
  }
}

// --- tokens ----------------------------------------------------------------------------------------

// A token views its text in the fields and its folded form in the text, where folding changes nothing,
// or in the folded forms its reading keeps. Its flags are single bits and its field a byte (a mail has
// five), so that a long body's hundreds of thousands of tokens take less memory to write and read.
struct Token {
  std::string_view text, f;
  Lists lists = 0;
  int line = 0;
  char sep = 0;
  std::uint8_t field = 0;
  bool para : 1 = false, first : 1 = false, end : 1 = false, dash : 1 = false, cell : 1 = false;
  // On a line that opens with ">"; a value elided as documentation writes one ("whsec_...").
  bool quoted : 1 = false, elided : 1 = false;
  // Its shapes, read once: a mixed code, a generated secret, a password that needs no label.
  bool mixed : 1 = false, secret : 1 = false, shaped : 1 = false;
  // Opened by a bracket: "902 334 (100 zł)" holds another thing than the digits before it.
  bool open : 1 = false;

  bool in(List l) const { return (lists >> l) & 1; }
};
static_assert(sizeof(Token) <= 48);
struct Tokens {
  std::vector<Token> list;
  // A deque, so that adding one moves none; held by pointer, so that moving the tokens moves none.
  std::unique_ptr<std::deque<std::string>> folded = std::make_unique<std::deque<std::string>>();
};
bool mixed_code(const Token& t);
bool secret_shape(const Token& t);
bool value_shape(const Token& t);

// Punctuation around a word, looked up at once for ASCII.
template <std::size_t N>
constexpr std::array<bool, 128> ascii_of(const char32_t (&set)[N]) {
  std::array<bool, 128> out{};
  for (char32_t c : set)
    if (c != 0 && c < 128) out[c] = true;
  return out;
}
constexpr char32_t kLeadingSet[] = U"([{<\"'\u201E\u201C\u201D\u2018\u2019\u00AB\u00BB*\u2022\u00B7>`|";
constexpr char32_t kTrailingSet[] = U")]}>\"'\u201E\u201C\u201D\u2018\u2019\u00AB\u00BB`|*";
constexpr std::array<bool, 128> kLeadingAscii = ascii_of(kLeadingSet), kTrailingAscii = ascii_of(kTrailingSet);
bool leading(char32_t c) { return c < 128 ? kLeadingAscii[c] : one_of(c, kLeadingSet); }
bool trailing(char32_t c) { return c < 128 ? kTrailingAscii[c] : one_of(c, kTrailingSet); }
bool closing(char32_t c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?'; }

// The folded form of a token's text: the text itself when it is ASCII without capitals or white space.
std::string_view folded(std::string_view text, std::deque<std::string>& keep) {
  const bool as_is = std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !upper(c) && u > ' ';
  });
  if (as_is) return text;
  return keep.emplace_back(fold_for_matching(text));
}

// A word read as it is stored in an 8-bit charset's quoted-printable ("Has=B3o", "zako=F1czonej") is
// matched as the word it spells: the escapes of the table's letters written as those letters.
// Whether `s` holds such an escape: most text with a "=" holds none, and is told without a copy.
bool escapes_letters(std::string_view s) {
  const auto& letters = credential_table().escaped_letters;
  const auto hex = [](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
  for (std::size_t at = s.find('='); at != std::string_view::npos && at + 2 < s.size(); at = s.find('=', at + 1))
    if (s[at + 1] >= '8' && hex(s[at + 1]) && hex(s[at + 2]) && letters.contains(s.substr(at + 1, 2))) return true;
  return false;
}

std::string unescaped_letters(std::string_view s) {
  const auto& letters = credential_table().escaped_letters;
  const auto hex = [](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '=' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      const auto it = letters.find(s.substr(i + 1, 2));
      if (it != letters.end()) out += it->second;
      else out.append(s.substr(i, 3));
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

Token make_token(std::string_view text, int line, bool para, bool first, std::deque<std::string>& keep) {
  const bool elided = text.ends_with("...") || text.ends_with("\u2026");
  std::size_t end = text.size();
  bool sentence_end = false;
  char sep = 0;
  while (end > 0) {
    std::size_t start_of_last = end;
    const char32_t c = static_cast<unsigned char>(text[end - 1]) < 0x80 ? text[--start_of_last] : before(text, start_of_last);
    if (closing(c)) {
      if (c == '.' || c == '!' || c == '?') sentence_end = true;
      if (c == ':') sep = ':';
    } else if (!trailing(c)) {
      break;
    }
    end = start_of_last;
  }
  std::size_t start = 0;
  while (start < end) {
    std::size_t next = start;
    const char32_t c = static_cast<unsigned char>(text[start]) < 0x80 ? text[next++] : at(text, next);
    if (!leading(c)) break;
    start = next;
  }
  // A code typed on a keypad ends with "#": "2580#".
  if (end - start > 1 && text[end - 1] == '#' && all(text.substr(start, end - 1 - start), digit)) --end;
  Token t;
  t.text = text.substr(start, end - start);
  // A word of small letters alone, the most common token, has no escape and none of the shapes (each
  // wants a digit, a capital or a sign).
  const bool plain = std::ranges::all_of(t.text, lower);
  if (plain || !escapes_letters(t.text)) t.f = folded(t.text, keep);
  else t.f = keep.emplace_back(fold_for_matching(unescaped_letters(t.text)));
  t.lists = words().lists_of(t.f);
  if (!plain) {
    t.mixed = mixed_code(t);
    t.secret = secret_shape(t);
    t.shaped = value_shape(t);
  }
  t.line = line;
  t.para = para;
  t.first = first;
  // "No." and "ul." end no sentence.
  if (sentence_end && text.ends_with('.') && words().abbreviations->contains(fold_for_matching(text.substr(start))))
    sentence_end = false;
  t.end = sentence_end;
  t.sep = sep;
  t.elided = elided;
  t.open = !text.empty() && (text[0] == '(' || text[0] == '[');
  return t;
}

bool list_marker(std::string_view chunk) {
  if (chunk.size() < 2 || chunk.size() > 3) return false;
  const char last = chunk.back();
  if (last != '.' && last != ')' && last != ':') return false;
  return std::all_of(chunk.begin(), chunk.end() - 1, digit);
}

// The piece of text from "from" to the next "sep" (or the end); "from" moves past the separator.
std::string_view next_piece(std::string_view text, std::size_t& from, char sep) {
  const std::size_t at = std::min(text.find(sep, from), text.size());
  const std::string_view piece = text.substr(from, at - from);
  from = at + 1;
  return piece;
}

bool credential_word(const Token& t);

// "zako=F1czonej", "wysy=B3ane": a quoted-printable escape of an 8-bit character inside a word, read as
// it is stored, is no "label=value"; a credential word before the "=" still labels ("pass=B3ane1").
bool escaped_byte(std::string_view chunk, std::size_t at, std::deque<std::string>& keep) {
  const auto hex = [](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
  if (chunk[at] != '=' || at + 2 >= chunk.size() || !(chunk[at + 1] >= '8' && hex(chunk[at + 1])) || !hex(chunk[at + 2]))
    return false;
  return !credential_word(make_token(chunk.substr(0, at), 0, false, false, keep));
}

// The fields' text as tokens: chunks between blanks and line feeds, a "label:value" or "label=value"
// chunk split in two, punctuation around a chunk taken off (a closing full stop, "!" or "?" ends a
// sentence, a closing ":" or "=" makes a label, a dash after a token links it to the next, a "|" parts
// a table's cells), list markers ("1.", "2)", "3:") and lone dashes dropped; a list marker after a value on its
// line parts the two as a table's cell does ("1. 8417 2290    6. 5530 8164"). A blank line is a
// paragraph break; each field starts a paragraph on a line of its own. A line that opens with ">" is
// quoted.
// Rows of the last field, from `first` to `last`, counted from 0.
struct Rows {
  std::size_t first = 0, last = std::numeric_limits<std::size_t>::max();
};

// Where row `row` (from 0) of `text` starts; past its end where it has fewer rows.
std::size_t row_start(std::string_view text, std::size_t row) {
  std::size_t at = 0;
  for (; row > 0; --row) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size() + 1;
    at = nl + 1;
  }
  return at;
}

// The tokens of the fields; of the last one only its rows in `rows`, numbered as in the whole.
Tokens tokenize(std::span<const std::string> fields, Rows rows = {}) {
  Tokens out;
  std::vector<Token>& tokens = out.list;
  std::vector<std::string_view> texts(fields.begin(), fields.end());
  bool after_blank = true;
  if (!texts.empty() && (rows.first > 0 || rows.last != std::numeric_limits<std::size_t>::max())) {
    std::string_view& last = texts.back();
    const std::size_t from = row_start(last, rows.first);
    const std::size_t past = rows.last == std::numeric_limits<std::size_t>::max() ? last.size() + 1
                                                                                   : row_start(last, rows.last + 1);
    // The row before the first is blank where its line feed follows another.
    after_blank = rows.first == 0 || (from <= last.size() && from >= 2 && last[from - 2] == '\n') || from == 1;
    last = from > last.size() ? std::string_view() : last.substr(from, std::min(past, last.size() + 1) - 1 - from);
  }
  std::size_t size = 0;
  for (std::string_view text : texts) size += text.size();
  tokens.reserve(size / 6 + 1);
  int line = 0;
  for (std::size_t field = 0; field < texts.size(); ++field) {
    const std::string_view text = texts[field];
    const bool excerpt = field + 1 == texts.size();
    if (excerpt) line += static_cast<int>(rows.first);
    bool para = !excerpt || after_blank;
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::string_view row = next_piece(text, from, '\n');
      ++line;
      if (row.empty()) {
        para = true;
        continue;
      }
      bool first = true;
      const bool quoted = row.substr(std::min(row.find_first_not_of(" \t\r"), row.size())).starts_with('>');
      const auto push = [&](Token t) {
        if (t.text.empty()) {
          // Punctuation alone: a full stop ends the sentence of the token before it.
          if (!tokens.empty() && tokens.back().line == line) {
            if (t.end) tokens.back().end = true;
            if (t.sep) tokens.back().sep = t.sep;
          }
          return;
        }
        t.field = static_cast<std::uint8_t>(field);
        t.quoted = quoted;
        tokens.push_back(t);
        para = false;
        first = false;
      };
      std::size_t c = 0;
      while (c <= row.size()) {
        // The chunk up to the next blank, and whether it is small letters alone, the most common
        // token: no punctuation to take off, no label, no list marker, no shape, folded as it stands.
        const std::size_t chunk_at = c;
        const char* const end_of_row = row.data() + row.size();
        const char* q = row.data() + c;
        while (q < end_of_row && static_cast<unsigned char>(*q - 'a') < 26) ++q;
        const bool small = q == end_of_row || *q == ' ';
        if (!small) q = static_cast<const char*>(std::memchr(q, ' ', static_cast<std::size_t>(end_of_row - q)));
        c = (q ? static_cast<std::size_t>(q - row.data()) : row.size());
        const std::string_view chunk = row.substr(chunk_at, c - chunk_at);
        ++c;
        if (chunk.empty()) continue;
        if (small) {
          Token t;
          t.text = t.f = chunk;
          t.lists = words().lists_of(chunk);
          t.line = line;
          t.para = para;
          t.first = first;
          push(t);
          continue;
        }
        // A list's number ("1.", "2)"), but for the last group of a code spaced digit by digit that ends
        // its sentence ("szyfr: 0 7 3 1.").
        const Token* last = tokens.empty() ? nullptr : &tokens.back();
        const bool spaced_end = chunk.ends_with('.') && last && last->line == line && last->text.size() <= 2 &&
                                all(last->text, digit) && last->text.size() + 1 == chunk.size();
        if (list_marker(chunk) && !spaced_end) {
          if (first) continue;
          if (Token* prev = tokens.empty() ? nullptr : &tokens.back();
              prev && prev->line == line && (digit_group(prev->text) || prev->mixed)) {
            prev->cell = true;
            continue;
          }
        }
        if (dash(chunk) || chunk == ":" || chunk == "=") {
          if (!tokens.empty() && tokens.back().line == line) {
            if (dash(chunk)) tokens.back().dash = true;
            else tokens.back().sep = chunk[0];
            if (chunk == "|") tokens.back().cell = true;
          }
          continue;
        }
        std::size_t cut = std::string_view::npos;
        if (!url_start(chunk))
          for (std::size_t i = 0; i < chunk.size() && cut == std::string_view::npos; ++i)
            if (chunk[i] == ':' || chunk[i] == '=') cut = i;
        std::string_view label = cut == std::string_view::npos ? std::string_view() : chunk.substr(0, cut);
        while (!label.empty() && (label[0] == '"' || label[0] == '\'' || label[0] == '`')) label.remove_prefix(1);
        if (cut != std::string_view::npos && cut > 0 && label_word(label) && !escaped_byte(chunk, cut, *out.folded)) {
          Token l = make_token(chunk.substr(0, cut), line, para, first, *out.folded);
          l.sep = chunk[cut];
          push(l);
          const std::string_view rest = chunk.substr(cut + 1);
          if (!rest.empty()) push(make_token(rest, line, para, first, *out.folded));
        } else {
          push(make_token(chunk, line, para, first, *out.folded));
        }
      }
    }
    // The next field starts on a line of its own.
    ++line;
  }
  return out;
}

// --- values ------------------------------------------------------------------------------------------

enum class RunKind { kCode, kLong, kPhone, kDate, kPostal, kYear, kDigitKey };
struct Run {
  std::size_t from = 0, to = 0;
  RunKind kind = RunKind::kCode;
  int digits = 0;
};

// Runs of digit groups on one line, and for each token the run it starts and the run it ends (-1: none).
struct Runs {
  std::vector<Run> runs;
  std::vector<int> starts, ends;
};

Runs digit_runs(const std::vector<Token>& t) {
  const Limits& lim = limits();
  Runs runs;
  runs.starts.assign(t.size(), -1);
  runs.ends.assign(t.size(), -1);
  // A run goes on across a table's cells only with a digit or two in each ("4 | 8 | 2 | 9 | 1 | 3").
  const auto goes_on = [](const Token& a, const Token& b) { return !a.cell || (a.text.size() <= 2 && b.text.size() <= 2); };
  for (std::size_t i = 0; i < t.size();) {
    if (!digit_group(t[i].text)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (!t[j].end && !t[j].sep && j + 1 < t.size() && t[j + 1].line == t[i].line && !t[j + 1].para &&
           !t[j + 1].open && digit_group(t[j + 1].text) && goes_on(t[j], t[j + 1]))
      ++j;
    int digits = 0, groups = 0;
    for (std::size_t k = i; k <= j; ++k) {
      const auto dashes = static_cast<int>(std::ranges::count(t[k].text, '-'));
      digits += static_cast<int>(t[k].text.size()) - dashes;
      groups += dashes + 1;
    }
    std::vector<std::size_t> sizes;
    if (i == j) {
      std::size_t n = 0;
      for (char ch : t[i].text) {
        if (ch == '-') sizes.push_back(n), n = 0;
        else ++n;
      }
      sizes.push_back(n);
    }
    const auto sized = [&](std::initializer_list<std::size_t> want) { return std::ranges::equal(sizes, want); };
    Run run{i, j, RunKind::kCode, digits};
    const std::string_view only = t[i].text;
    if (digits < lim.code_min_digits || digits > lim.code_max_digits) run.kind = RunKind::kLong;
    else if (groups >= lim.phone_min_groups && digits >= lim.phone_min_digits) run.kind = RunKind::kPhone;
    else if (sized({2, 2, 4}) || sized({4, 2, 2})) run.kind = RunKind::kDate;
    else if (sized({2, 3})) run.kind = RunKind::kPostal;
    else if (groups == 1 && only.size() == 4 && (only.starts_with("19") || only.starts_with("20")))
      run.kind = RunKind::kYear;
    if (run.kind == RunKind::kLong && groups >= lim.digit_key_min_groups && digits >= lim.digit_key_min_digits)
      run.kind = RunKind::kDigitKey;
    runs.starts[i] = runs.ends[j] = static_cast<int>(runs.runs.size());
    runs.runs.push_back(run);
    i = j + 1;
  }
  return runs;
}

// Digit groups of one length, two or more, as backup codes are printed in rows ("4829 1037    7731 5502"),
// or codes of one dashed shape two to a line ("4821-0937   7730-1164"). The run's tokens are digit groups.
bool equal_groups(const std::vector<Token>& t, const Run& run) {
  if (run.to == run.from) return false;
  const std::string_view first = t[run.from].text;
  for (std::size_t i = run.from + 1; i <= run.to; ++i) {
    const std::string_view x = t[i].text;
    // The same shape: as long, with its dashes in the same places.
    if (x.size() != first.size()) return false;
    for (std::size_t c = 0; c < x.size(); ++c)
      if ((x[c] == '-') != (first[c] == '-')) return false;
  }
  std::size_t n = 0;
  for (std::size_t c = 0; c <= first.size(); ++c) {
    if (c < first.size() && first[c] != '-') {
      ++n;
      continue;
    }
    if (static_cast<int>(n) < limits().card_code_min_digits || static_cast<int>(n) > limits().group_max_length) return false;
    n = 0;
  }
  return true;
}

// Whether every group of the run's digits has one length ("418660-295174-...", "4929 5102 7731 8846").
bool one_group_length(const std::vector<Token>& t, const Run& run) {
  std::size_t first = std::string_view::npos;
  for (std::size_t i = run.from; i <= run.to; ++i) {
    std::size_t n = 0;
    for (char c : t[i].text) {
      if (c != '-') {
        ++n;
        continue;
      }
      if (first == std::string_view::npos) first = n;
      if (n != first) return false;
      n = 0;
    }
    if (first == std::string_view::npos) first = n;
    if (n != first) return false;
  }
  return true;
}

constexpr Lists kKeywords = Lists{1} << kCode | Lists{1} << kPin | Lists{1} << kCodeQualifier | Lists{1} << kPassword;
constexpr Lists kCredentialWords =
    kKeywords | Lists{1} << kSecret | Lists{1} << kPasswordLabel | Lists{1} << kPasswordBare | Lists{1} << kSignIn;
bool is_keyword(const Token& t) { return (t.lists & kKeywords) != 0; }
bool credential_word(const Token& t) { return (t.lists & kCredentialWords) != 0; }

// Letters and digits mixed as generated codes are: no run of letters long enough to be a word.
bool mixed_code(const Token& t) {
  const Limits& lim = limits();
  const std::string_view v = t.text;
  if (static_cast<int>(v.size()) < lim.mixed_min_length || !mixed_chars(v)) return false;
  int n = 0, run = 0, longest = 0;
  bool digits = false, letters = false, signs = false, capitals = false, small = false;
  for (char c : v) {
    if (code_sign(c)) {
      signs = signs || c != '-';
      continue;
    }
    capitals = capitals || upper(c);
    small = small || lower(c);
    ++n;
    digits = digits || digit(c);
    letters = letters || letter(c);
    run = digit(c) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  if (n < lim.mixed_min_length || n > lim.mixed_max_length || !digits || !letters) return false;
  if (signs && !(capitals && small)) return false;
  return longest <= lim.mixed_max_letter_run && !is_keyword(t) && !hex_number(v) && !t.in(kTechnicalNames);
}

// A code of capital letters only ("QXTRMV"), where a code word labels it.
bool caps_code(const Token& t) {
  const Limits& lim = limits();
  const auto n = static_cast<int>(t.text.size());
  return all(t.text, upper) && n >= lim.caps_code_min_length && n <= lim.caps_code_max_length &&
         !t.in(kProse) && !t.in(kNotice) && !is_keyword(t);
}

// "^[A-Za-z][a-z]+(?:[A-Z][a-z]+)+$": words in camel case, each a capital and small letters after it.
bool camel_name(std::string_view v) {
  if (v.size() < 2 || !letter(v[0]) || !lower(v[1])) return false;
  int words = 0;
  for (std::size_t i = 1; i < v.size();) {
    if (upper(v[i])) {
      ++words;
      ++i;
      if (i >= v.size() || !lower(v[i])) return false;
    }
    while (i < v.size() && lower(v[i])) ++i;
    if (i < v.size() && !upper(v[i])) return false;
  }
  return words >= 1;
}

// A value that looks generated, as keys and tokens are; "=" only as its closing padding ("a=C5=82b" is
// quoted-printable, no key).
bool secret_shape(const Token& t) {
  const Limits& lim = limits();
  const std::string_view v = t.text;
  if (static_cast<int>(v.size()) < lim.secret_min_length) return false;
  const auto secret_char = [](char c) {
    return digit(c) || letter(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '.' || c == '~';
  };
  std::size_t body = v.size();
  while (body > 0 && v[body - 1] == '=') --body;
  if (body == 0 || !std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(body), secret_char) ||
      !(digit(v[0]) || letter(v[0])))
    return false;
  if (static_cast<int>(v.size()) < lim.secret_min_length || !has(v, letter)) return false;
  const bool mixed_case = has(v, upper) && has(v, lower);
  // Of letters alone it mixes the cases as generated text does, not as a name in camel case does
  // ("passwordMinLength", "SecretRotationDays": words, each a capital and small letters after it).
  if (!has(v, digit) && !(mixed_case && static_cast<int>(v.size()) >= lim.secret_letters_only_min_length && !camel_name(v)))
    return false;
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
  // "udost=EApnianie" is a word as stored, its "=" no sign.
  if (escapes_letters(t.text)) {
    const std::string unescaped = unescaped_letters(t.text);
    Token word;
    word.text = unescaped;
    return value_shape(word);
  }
  const std::string_view v = t.text;
  const int least = limits().value_min_length_unlinked;
  if (static_cast<int>(v.size()) < least || !(has(v, digit) || holds_any(v, "!@#$%^&*+=?~_")))
    return false;
  return static_cast<int>(code_points(v)) >= least && any_letter(v);
}

bool digit_code(std::string_view s) {
  const Limits& lim = limits();
  const auto n = static_cast<int>(s.size());
  return all(s, digit) && n >= lim.code_min_digits && n <= lim.code_max_digits;
}

// A value that can only be a password, a code or a key.
bool password_shaped(const Token* t) {
  return t && (t->shaped || t->mixed || t->secret || digit_code(t->text));
}

// A code of capitals and digits in dashed groups, as a device's pairing code is written ("WQHT-K9PZ",
// "WHP-K7Z", "WXQ-RTZ-9" with a check character): two to four groups of one to five, two of them of three
// or more, a letter and a digit in the whole.
bool dashed_code(const Token& t) {
  const std::string_view v = t.text;
  int groups = 0, long_groups = 0;
  for (std::size_t from = 0;;) {
    const std::size_t cut = std::min(v.find('-', from), v.size());
    const std::size_t n = cut - from;
    if (n < 1 || n > 5 || !std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(cut),
                                        [](char c) { return digit(c) || upper(c); }))
      return false;
    ++groups;
    long_groups += n >= 3;
    if (cut == v.size()) break;
    from = cut + 1;
  }
  return groups >= 2 && groups <= 4 && long_groups >= 2 && has(v, digit) && has(v, letter);
}

bool masked(std::string_view v) {
  if (v.empty()) return false;
  for (std::size_t i = 0; i < v.size();) {
    const char32_t c = at(v, i);
    if (c != '*' && c != 0x2022 && c != 0xB7) return false;
  }
  return true;
}

// A name that stands where a value goes ("YOUR_API_KEY", "TWOJ_KLUCZ_API"), as configuration templates
// write one: capitals in two or more parts joined by "_".
bool placeholder_name(std::string_view v) {
  int parts = 0;
  for (std::size_t from = 0;;) {
    const std::size_t cut = std::min(v.find('_', from), v.size());
    if (!all(v.substr(from, cut - from), upper)) return false;
    ++parts;
    if (cut == v.size()) return parts >= 2;
    from = cut + 1;
  }
}

// One group of a value written in groups: letters and digits in one case, not a word of prose.
bool group_shape(const Token& t) {
  const Limits& lim = limits();
  const auto n = static_cast<int>(t.text.size());
  const bool one_case = std::ranges::all_of(t.text, [](char c) { return digit(c) || upper(c); }) ||
                        std::ranges::all_of(t.text, [](char c) { return digit(c) || lower(c); });
  return !t.text.empty() && one_case && n >= lim.group_min_length && n <= lim.group_max_length && !t.in(kProse);
}
// The next group of the same value: of the same length, and not in the other case.
bool same_group(const Token& a, const Token& b) {
  return group_shape(b) && b.text.size() == a.text.size() && !(has(a.text, upper) && has(b.text, lower)) &&
         !(has(a.text, lower) && has(b.text, upper));
}

// Whether a word of a name written in camel case, as a label of code or JSON ("SecretAccessKey": "...",
// "dbPassword="), is in `set`; none where the name has no small letter or digit before a capital.
[[gnu::noinline]] bool camel_part_in(std::string_view text, const WordSet& set) {
  std::size_t from = 0;
  bool cut = false;
  std::string part;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i < text.size() && !(upper(text[i]) && (lower(text[i - 1]) || digit(text[i - 1])))) continue;
    if (i < text.size()) cut = true;
    else if (!cut) return false;
    part.assign(text.substr(from, i - from));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (set.contains(part)) return true;
    from = i;
  }
  return false;
}

// "keyring.get_password(...)", "secrets.token_urlsafe(16)": a value written as a call of code, which
// gives a secret when the code runs and is none itself.
bool call_of_code(std::string_view v) {
  const std::size_t paren = v.find('(');
  if (paren == std::string_view::npos) return false;
  const std::string_view name = v.substr(0, paren);
  int parts = 0;
  for (std::size_t from = 0;;) {
    const std::size_t cut = std::min(name.find('.', from), name.size());
    const std::string_view part = name.substr(from, cut - from);
    if (part.empty() || !(letter(part[0]) || part[0] == '_') ||
        !std::ranges::all_of(part, [](char c) { return letter(c) || digit(c) || c == '_'; }))
      return false;
    ++parts;
    if (cut == name.size()) return parts >= 2;
    from = cut + 1;
  }
}

// --- the reading -------------------------------------------------------------------------------------

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

class Reading {
 public:
  explicit Reading(Tokens tokens, std::string_view folded_text = {});

  void reasons(CredentialHits& out) const;
  bool code_alone() const;
  bool any_code() const;
  bool about_codes() const;
  bool change_notice() const;

 private:
  const Token* token(long i) const { return i >= 0 && static_cast<std::size_t>(i) < t_.size() ? &t_[static_cast<std::size_t>(i)] : nullptr; }
  const Run* run_from(std::size_t i) const { return i < t_.size() ? run_at(runs_.starts[i]) : nullptr; }
  const Run* run_to(std::size_t j) const { return j < t_.size() ? run_at(runs_.ends[j]) : nullptr; }
  const Run* run_at(int r) const { return r < 0 ? nullptr : &runs_.runs[static_cast<std::size_t>(r)]; }
  bool link_word(const Token& a) const {
    return a.in(kPasswordLinkEn) || a.in(kPasswordLinkPl);
  }
  // Whether the value at `i` stands further than the line after the word at `k`.
  bool beyond_next_line(std::size_t i, std::size_t k) const {
    return t_[i].line > t_[k].line + 1 || t_[i].field != t_[k].field;
  }

  // Whether a neutral word ("order", "nr", "tel.") or a price stands right before the value (after
  // `after`, the credential word's place), or a unit or currency right after it. Before its word (at
  // `word`), a value that another word labels is that word's ("Numer zamówienia: 482913, kod odbioru
  // wyślemy SMS-em"), unless a linking word gives it to its word ("Amazon: 519 042 is your OTP").
  bool neutral(std::size_t i, std::size_t to, long after, long word = -1) const {
    if (const Token* label = token(static_cast<long>(i) - 1);
        after < 0 && label && !label->end && label->sep && label->line == t_[i].line && any_letter(label->text) &&
        !credential_word(*label)) {
      bool linked = false;
      for (long j = static_cast<long>(to) + 1; j < word; ++j) linked = linked || link_word(t_[static_cast<std::size_t>(j)]);
      if (!linked) return true;
    }
    for (long k = static_cast<long>(i) - 1; k >= std::max(after + 1, static_cast<long>(i) - 2); --k) {
      const Token& a = t_[static_cast<std::size_t>(k)];
      if (a.end || a.line != t_[i].line) break;
      // A label right after a PIN qualifies the PIN ("PIN rezerwacji: 8033").
      if (after >= 0 && k == after + 1 && a.sep && t_[static_cast<std::size_t>(after)].in(kPin)) break;
      if (a.in(kNeutral) || a.in(kCurrency) || (a.text.size() > 1 && a.text[0] == '+' && digit(a.text[1])))
        return true;
      // A linking word or a label right before the value gives it to what stands before them.
      if (a.sep || link_word(a)) break;
    }
    return to + 1 < t_.size() && !t_[to].end && t_[to + 1].line == t_[to].line && t_[to + 1].in(kCurrency);
  }

  // The code-shaped value that starts at `i`; `tight`: right next to its word, where a year counts too.
  Span code_at(std::size_t i, bool tight, int min_digits) const {
    if (const Run* run = run_from(i)) {
      const bool ok = (run->kind == RunKind::kCode && run->digits >= min_digits) || (run->kind == RunKind::kYear && tight);
      return ok ? Span({run->from, run->to}) : std::nullopt;
    }
    return min_digits <= limits().code_min_digits && t_[i].mixed ? Span({i, i}) : std::nullopt;
  }
  Span code_at(std::size_t i, bool tight) const { return code_at(i, tight, limits().code_min_digits); }

  Span code_ending_at(std::size_t j, bool tight) const {
    if (const Run* run = run_to(j)) {
      const bool ok = run->kind == RunKind::kCode || (run->kind == RunKind::kYear && tight);
      return ok ? Span({run->from, run->to}) : std::nullopt;
    }
    return t_[j].mixed ? Span({j, j}) : std::nullopt;
  }

  // Whether reading on from token `k` to the next stays within what a word there can refer to: no end of
  // a sentence, no other field, and no paragraph break unless the token before it opens what follows (a
  // label, a linking word, the credential word itself).
  bool goes_on(std::size_t k, std::size_t word) const {
    if (k + 1 >= t_.size()) return false;
    const Token& a = t_[k];
    if (a.end || t_[k + 1].field != a.field) return false;
    if (t_[k + 1].para) return k == word || a.sep || a.dash || link_word(a);
    return true;
  }

  // The words around `k` in its sentence, at most a sentence window on either side.
  std::pair<std::size_t, std::size_t> sentence_of(std::size_t k) const {
    const auto window = static_cast<std::size_t>(limits().sentence_window);
    return {std::max<std::size_t>(sentence_start_[k], k >= window ? k - window : 0), std::min<std::size_t>(sentence_end_[k], k + window)};
  }
  // Whether a word counted in `counts` (running counts) stands in tokens from..to.
  static bool within(const std::vector<int>& counts, std::size_t from, std::size_t to) {
    return counts[to + 1] - counts[from] > 0;
  }

  // "Enter this code": a determiner right after a verb that asks for what follows.
  bool asked(std::size_t d) const {
    return d > 0 && t_[d].in(kDeterminers) && !t_[d - 1].end && t_[d - 1].line == t_[d].line && t_[d - 1].in(kEntryVerbs);
  }

  bool booking_qualified(std::size_t k) const {
    return (k > 0 && !t_[k - 1].end && t_[k - 1].in(kBookingQualifier)) ||
           (k + 1 < t_.size() && !t_[k].end && t_[k + 1].in(kBookingQualifier));
  }

  // A code word that names no secret: "zip code", "kod pocztowy", "code review", "promo code", any code
  // word in a sentence about a sale or a failure, and a confirmation code in a mail about a booking.
  bool code_word_counts(std::size_t k) const {
    if (k > 0 && !t_[k - 1].end && t_[k - 1].line == t_[k].line && t_[k - 1].in(kCodeStopBefore) && !asked(k - 1) &&
        // "this code: 583104": a determiner before a code word that labels what follows points at the code.
        !(t_[k].sep == ':' && t_[k - 1].in(kDeterminers)))
      return false;
    if (k + 1 < t_.size() && !t_[k].end && !t_[k].sep && t_[k + 1].line == t_[k].line &&
        t_[k + 1].in(kCodeStopAfter))
      return false;
    const auto [from, to] = sentence_of(k);
    if (within(promo_, from, to)) return false;
    return !(booking_qualified(k) && (about_booking_ || within(booking_, from, to)));
  }

  bool strong_code_word(std::size_t k) const {
    const std::string_view f = t_[k].f;
    if (f == "otp" || f == "passcode" || f == "otps" || f == "passcodes") return true;
    return (k > 0 && !t_[k - 1].end && t_[k - 1].in(kCodeQualifier)) ||
           (k + 1 < t_.size() && !t_[k].end && t_[k + 1].in(kCodeQualifier));
  }

  // "KEY=value" is written on one line: after "KEY=" and a line break comes the next line's text.
  bool same_assignment(std::size_t label, std::size_t i) const {
    return t_[label].sep != '=' || t_[i].line == t_[label].line;
  }

  // Whether the token at `i` is what the word at `k` labels: "code: X", "code is X", "kod to X", a cell
  // beside it.
  bool labelled(std::size_t k, std::size_t i) const {
    if (i == k + 1) return (t_[k].sep && same_assignment(k, i)) || t_[k].cell;
    if (i != k + 2 || t_[k].sep) return false;
    // "kod aktywacyjny: X": the qualifier after the word carries its label.
    return link_word(t_[k + 1]) || (!t_[k].end && t_[k + 1].in(kCodeQualifier) && t_[k + 1].sep && same_assignment(k + 1, i));
  }

  bool code_near(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.window_after && goes_on(i, k); ++n) {
      ++i;
      Span v = code_at(i, n <= 1);
      const Run* run = run_from(i);
      // Nine digits in threes read as a phone number, but not right after "kod autoryzacyjny".
      if (!v && n <= 1 && run && run->kind == RunKind::kPhone && strong_code_word(k)) v = Span({run->from, run->to});
      // Right after the label that closes the word's phrase ("activation code is: 9K4T 7MPX 2QWA", "Kod
      // doładowania: 4418 2093 7715 6620", "kod aktywacyjny to: 3HW8 KQ2M"): a code in groups, of letters and
      // digits or of a key's length.
      if (!v && (n <= 1 || (n == 2 && t_[k + 1].in(kCodeQualifier))) && t_[i - 1].sep && t_[i - 1].line == t_[i].line) {
        if (const auto g = groups_at(i); g && (g->mixed || g->secret)) v = Span({i, g->to});
        else if (run && run->kind == RunKind::kDigitKey && one_group_length(t_, *run)) v = Span({i, run->to});
      }
      if (!v && (t_[i].secret || (labelled(k, i) && caps_code(t_[i])) || ((labelled(k, i) || alone(i, i)) && dashed_code(t_[i]))))
        v = Span({i, i});
      if (v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
      if (run) i = run->to;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.window_before && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const auto u = static_cast<std::size_t>(j);
      const Span v = code_ending_at(u, n <= 1);
      if (v && !neutral(v->first, v->second, -1, static_cast<long>(k))) return true;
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
    const std::string_view f = t_[k].f;
    if (!t_[k].in(kSignIn)) return false;
    if (f == "sign" || f == "log" || f == "signing" || f == "logging") {
      if (k + 1 >= t_.size() || t_[k].end) return false;
      const std::string_view n = t_[k + 1].f;
      return n == "in" || n == "into" || n == "on";
    }
    return true;
  }

  bool code_by_sign_in(std::size_t k) const {
    const Limits& lim = limits();
    // No value can be found where no token of the window starts or ends a run of digits or is mixed.
    const auto reach = static_cast<std::size_t>(std::max(lim.sign_in_window, 0));
    if (!within(valued_, k - std::min(k, reach), std::min(k + reach, t_.size() - 1))) return false;
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.sign_in_window && goes_on(i, k); ++n) {
      ++i;
      // A value after a password word's label is that password ("Login: jan / hasło: Qw3rty12").
      if (const std::size_t label = i - 1; label > k && t_[label].sep && password_word(label)) continue;
      const Span v = code_at(i, n == 0);
      if (v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.sign_in_window && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const auto u = static_cast<std::size_t>(j);
      const Span v = code_ending_at(u, false);
      if (v && !neutral(v->first, v->second, -1, static_cast<long>(k))) return true;
      if (const Run* run = run_to(u)) j = static_cast<long>(run->from);
    }
    return false;
  }

  bool code_after_verb(std::size_t k) const {
    if (!t_[k].in(kEntryVerbs) || t_[k].end) return false;
    std::size_t i = k + 1;
    if (i < t_.size() && t_[i].in(kDeterminers) && !t_[i].end) ++i;
    if (i >= t_.size() || t_[i].line != t_[k].line) return false;
    if (const Span v = code_at(i, false); v && !neutral(v->first, v->second, static_cast<long>(k))) return true;
    // A code in dashed groups right after the verb or after its code word, in a mail that asks to sign in
    // or to add a device, in a sentence not about an offer: "enter ABXK-7PQM on your TV" with "To sign in
    // on your TV", "enter the code WQHT-K9PZ".
    if (const std::size_t c = t_[i].in(kCode) && !t_[i].end ? i + 1 : i;
        c < t_.size() && t_[c].line == t_[k].line && dashed_code(t_[c])) {
      const auto [from, to] = sentence_of(c);
      if (!within(promo_, from, to) && asks_for_code(0, t_.size() - 1)) return true;
    }
    // "type in this number:" and the code of letters and digits after the label, on its line or alone on
    // one of the next two: "you type in this number:\nGV-3KD9-77QP-XW21", "trzeba wpisać ten numer: BON-5QW2-88HL".
    if (t_[i].f == "in" && !t_[i].end) i = i + 1 < t_.size() && t_[i + 1].in(kDeterminers) ? i + 2 : i + 1;
    if (i + 1 >= t_.size()) return false;
    const Token& word = t_[i];
    const Token& code = t_[i + 1];
    if (word.line != t_[k].line || word.sep != ':' || !word.in(kAskedNumber) || code.field != word.field ||
        (code.line != word.line && !(code.line <= word.line + 2 && alone(i + 1, i + 1))))
      return false;
    return dashed_code(code) || code.mixed;
  }

  // Whether tokens from..to are all of their line or of a table cell.
  bool alone(std::size_t from, std::size_t to) const {
    return (t_[from].first || (from > 0 && t_[from - 1].cell)) &&
           (to + 1 >= t_.size() || t_[to + 1].line != t_[to].line || t_[to].cell);
  }

  // Values on lines or in table cells of their own on the lines after a code word, in its field: a list
  // of backup or recovery codes.
  bool code_list(std::size_t k) const {
    const Limits& lim = limits();
    int found = 0;
    for (int line = t_[k].line + 1; line <= t_[k].line + lim.list_lines; ++line) {
      if (static_cast<std::size_t>(line) >= listed_.size()) break;
      const Listed& at = listed_[static_cast<std::size_t>(line)];
      if (at.n > 0 && at.field == t_[k].field) found += at.n;
    }
    return found >= lim.list_min_values;
  }

  bool password_word(std::size_t k) const {
    const Words& w = words();
    const Token& a = t_[k];
    if (a.in(kPassword) || contracted(k)) return true;
    if (a.in(kPasswordLabel) && a.sep) return true;
    // "pw gr8lakes2024": a short form that is no word of its own, right before a password-shaped value.
    if (a.in(kPasswordBare) && k + 1 < t_.size() && goes_on(k, k) && t_[k + 1].line == a.line &&
        (t_[k + 1].shaped || link_word(t_[k + 1])))
      return true;
    // A command's option: "-p" after a user's option ("docker login -u ci -p X"), "--password X".
    if (a.text.starts_with('-') && w.password_flags->contains(a.text) && user_option_before(k)) return true;
    const bool option = a.f.size() > 1 && a.f[0] == '-' && (lower(a.f[1]) || (a.f[1] == '-' && a.f.size() > 2 && lower(a.f[2])));
    return ((a.sep || option) && holds_any(a.f, "_./-") && some_part_in(a.f, *w.password, "_./-")) ||
           (a.sep && a.f.data() != a.text.data() && camel_part_in(a.text, *w.password));
  }

  bool user_option_before(std::size_t k) const {
    const Limits& lim = limits();
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.window_before && t_[static_cast<std::size_t>(j)].line == t_[k].line;
         --j, ++n)
      if (t_[static_cast<std::size_t>(j)].in(kUserFlags)) return true;
    return false;
  }

  // A credential word that names an example ("passwords like 123456", "the most common password is
  // 123456") or a slogan ("hasło przewodnie"), not a credential.
  bool names_example(std::size_t k) const {
    for (long j = static_cast<long>(k) - 1; j >= std::max(0L, static_cast<long>(k) - 3); --j) {
      const Token& a = t_[static_cast<std::size_t>(j)];
      if (a.end || a.field != t_[k].field) break;
      if (example_word(a.f)) return true;
    }
    return k + 1 < t_.size() && !t_[k].end && t_[k + 1].field == t_[k].field &&
           (example_word(t_[k + 1].f) || t_[k + 1].in(kSlogan));
  }

  bool password_value(std::size_t k) const {
    const Limits& lim = limits();
    const bool polish = t_[k].f.starts_with("has");
    const List links = polish ? kPasswordLinkPl : kPasswordLinkEn;
    if (names_example(k)) return false;
    const bool slogan = k > 0 && !t_[k - 1].end && t_[k - 1].in(kSlogan);
    // "password's now X": the link is in the word.
    if (contracted(k) && !t_[k].sep) return goes_on(k, k) && password_value_at(past_adverb(k + 1), false, k);
    for (std::size_t j = k, n = 0; static_cast<int>(n) <= lim.label_gap && j < t_.size(); ++j, ++n) {
      if (t_[j].sep) return j + 1 < t_.size() && same_assignment(j, j + 1) && password_value_at(j + 1, true, k);
      if (!goes_on(j, k) || j + 1 >= t_.size()) return false;
      const Token& link = t_[j + 1];
      // In a table the value stands in the cell beside its word: "Password Autumn-Leaf-42".
      if (j == k && !link.in(links) && link.shaped) return password_value_at(j + 1, true, k);
      // A qualifier after the word, as Polish puts it, then the value: "hasłem tymczasowym Listopad!2026x",
      // "Hasło Wi-Fi | szyszka1984".
      if (j == k + 1 && qualifier_after(k) && !link.para && !link.in(links) && link.shaped) return true;
      if (link.in(links)) {
        if (j == k && slogan) return false;
        // A negation before the link gives no value: "Zmiana hasła nie jest wymagana".
        if (j > k && t_[j].in(kNegations)) return false;
        // "will" links only as "will be": "saved passwords will keep working" gives none.
        const bool will_be = link.f == "will" && j + 2 < t_.size() && t_[j + 2].f == "be";
        if (link.f == "will" && !will_be) return false;
        const std::size_t after = will_be ? j + 3 : j + 2;
        if (link.end || (will_be && t_[j + 2].end)) return false;
        // "is:" labels what follows, on the lines after it too.
        return after < t_.size() && password_value_at(past_adverb(after), t_[after - 1].sep != 0, k);
      }
    }
    return false;
  }

  // The one word right after a password word that qualifies it: letters, no word of prose or of a
  // notice, on its line and in its sentence.
  bool qualifier_after(std::size_t k) const {
    const Token& q = t_[k + 1];
    return !t_[k].end && !t_[k].sep && q.line == t_[k].line && !q.end && !q.sep && !q.in(kProse) && !q.in(kNotice) &&
           !credential_word(q) && letter_word(q.text);
  }

  // Whether the mail names two or more of the commonest passwords ("123456, qwerty, iloveyou"); asked
  // of the mail's whole folded text, once.
  bool lists_common() const {
    if (common_ < 0) {
      const WordSet& common = *words().common_passwords;
      std::vector<std::string_view> named;
      any_folded_word(folded_text_, [&](std::string_view w) {
        if (common.contains(w) && std::ranges::find(named, w) == named.end()) named.push_back(w);
        return false;
      });
      common_ = named.size() >= 2 ? 1 : 0;
    }
    return common_ == 1;
  }

  // Past a word of time after a link: "is now X", "jest teraz X".
  std::size_t past_adverb(std::size_t i) const {
    return i + 1 < t_.size() && !t_[i].end && !t_[i].sep && t_[i].in(kLinkAdverbs) && t_[i + 1].line == t_[i].line ? i + 1 : i;
  }

  // "the password's now X": a password word with "is" joined to it.
  bool contracted(std::size_t k) const {
    const std::string_view f = t_[k].f;
    return f.size() > 2 && f.ends_with("'s") && words().password->contains(f.substr(0, f.size() - 2));
  }

  bool password_value_at(std::size_t i, bool label, std::size_t k) const {
    const Limits& lim = limits();
    if (i >= t_.size()) return false;
    const Token& v = t_[i];
    if ((v.para && !label) || v.line > t_[k].line + 2) return false;
    if (static_cast<int>(code_points(v.text)) < (label ? lim.value_min_length : lim.word_value_min_length)) return false;
    // On the line after its label a word with more words after it opens a list of rules ("Nowe hasło
    // musi:\n– mieć co najmniej 12 znaków"); a value there stands alone, has a value's shape or is written
    // in groups ("abcd efgh ijkl mnop").
    if (i > 0 && v.line != t_[i - 1].line && !alone(i, i) && !v.shaped &&
        !(i + 1 < t_.size() && t_[i + 1].line == v.line && group_shape(v) && same_group(v, t_[i + 1])))
      return false;
    if (masked(v.text) || placeholder_name(v.text) || call_of_code(v.text)) return false;
    if (v.in(kNotice)) return false;
    if (unicode_lower(v.text) == v.text && v.in(kProse)) return false;
    // "123456", "qwerty": the passwords every list of leaked ones names, in a mail that names more than
    // one of them.
    if (v.in(kCommonPasswords) && lists_common()) return false;
    return !v.in(kPassword) && !v.in(kCode);
  }

  bool password_before(std::size_t k) const {
    const Limits& lim = limits();
    const bool polish = t_[k].f.starts_with("has");
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 1 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const auto u = static_cast<std::size_t>(j);
      if (!t_[u].in(polish ? kPasswordLinkPl : kPasswordLinkEn)) continue;
      const Token& v = t_[u - 1];
      if (v.end || v.line != t_[u].line) return false;
      if (static_cast<int>(code_points(v.text)) < lim.word_value_min_length || !has(v.text, digit) || digit_group(v.text))
        return false;
      if (v.in(kCommonPasswords) && lists_common()) return false;
      // Examples: "qwerty123 to złe hasło", "123456, qwerty123 i haslo1 to wciąż hasła milionów".
      if (names_example(k)) return false;
      for (std::size_t i = u + 1; i < k; ++i)
        if (example_word(t_[i].f)) return false;
      const Token* conj = token(j - 2);
      return !(conj && !conj->end && conj->line == v.line && conj->in(kConjunctions) && j >= 3 &&
               has(t_[u - 3].text, digit));
    }
    return false;
  }

  bool pin_value(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, k); ++n) {
      ++i;
      const Run* run = run_from(i);
      if (run && (run->kind == RunKind::kCode || run->kind == RunKind::kYear) && run->digits <= lim.pin_max_digits &&
          !neutral(run->from, run->to, static_cast<long>(k)))
        return true;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const Run* run = run_to(static_cast<std::size_t>(j));
      if (run && run->kind == RunKind::kCode && run->digits <= lim.pin_max_digits) return true;
    }
    return false;
  }

  // A PIN given as the new one in the sentence after its word: "I changed the parental PIN ... the old
  // one. New one is 5862.", "Zmieniłam PIN ... zgadł stary. Nowy: 6148."
  bool pin_next(std::size_t k) const {
    const Limits& lim = limits();
    std::size_t e = k;
    while (e < t_.size() && !t_[e].end && static_cast<int>(e - k) < lim.sentence_window) ++e;
    // "The new one is ...": past a determiner.
    const std::size_t s = e + 1 < t_.size() && t_[e + 1].in(kDeterminers) ? e + 2 : e + 1;
    if (s >= t_.size() || !t_[e].end || t_[s].field != t_[k].field || t_[s].para || t_[s].line > t_[e].line + 1 ||
        !t_[s].in(kNewValue))
      return false;
    for (std::size_t i = s, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, s); ++n) {
      ++i;
      if (const Run* run = run_from(i))
        return run->kind == RunKind::kCode && run->digits <= lim.pin_max_digits &&
               (t_[i - 1].sep || link_word(t_[i - 1])) && !neutral(i, run->to, static_cast<long>(i - 1));
    }
    return false;
  }

  // A lock's, an alarm's or a keypad's code, after or before its word: "the combination is 3719", "szyfr
  // do kłódki 3719", "alarm: punch in 1 9 8 4", "punch #2580 on the gate keypad".
  bool lock_code(std::size_t k) const {
    if (!t_[k].in(kLockCode)) return false;
    const Limits& lim = limits();
    // "#2580" is an issue's or an order's number but where a verb asks to key it in: "punch #2580".
    const auto keyed = [&](std::size_t at) {
      const Token& x = t_[at];
      return x.text.size() > static_cast<std::size_t>(lim.code_min_digits) &&
             x.text.size() <= static_cast<std::size_t>(lim.pin_max_digits) + 1 && x.text[0] == '#' &&
             all(std::string_view(x.text).substr(1), digit) && at > 0 && !t_[at - 1].end && t_[at - 1].line == x.line &&
             (t_[at - 1].in(kKeyVerbs) || t_[at - 1].in(kEntryVerbs));
    };
    const auto fits = [&](const Run* run) { return run && run->kind == RunKind::kCode && run->digits <= lim.pin_max_digits; };
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, k); ++n) {
      ++i;
      const Run* run = run_from(i);
      if ((fits(run) && !neutral(run->from, run->to, static_cast<long>(k))) || keyed(i)) return true;
      if (run) i = run->to;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n) {
      const Run* run = run_to(static_cast<std::size_t>(j));
      if ((fits(run) && !neutral(run->from, run->to, -1, static_cast<long>(k))) || keyed(static_cast<std::size_t>(j)))
        return true;
      if (run) j = static_cast<long>(run->from);
    }
    // Later in its sentence, after a verb that keys it in: "The alarm panel is in the hall - punch in
    // 2580", "do domofonu proszę wpisać 14, potem klucz i 2580".
    for (std::size_t v = k; v < sentence_end_[k] && static_cast<int>(v - k) < lim.sentence_window && goes_on(v, k); ++v) {
      if (!t_[v + 1].in(kKeyVerbs) && !t_[v + 1].in(kEntryVerbs)) continue;
      const std::size_t verb = v + 1;
      for (std::size_t i = verb, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, k); ++n) {
        ++i;
        const Run* run = run_from(i);
        if (fits(run) && !neutral(run->from, run->to, static_cast<long>(verb))) return true;
        if (run) i = run->to;
      }
      return false;
    }
    return false;
  }

  bool secret_word(std::size_t k) const {
    const std::string_view f = t_[k].f;
    return t_[k].in(kSecret) || (holds_any(f, "_.-") && some_part_in(f, *words().secret, "_.-")) ||
           (t_[k].sep && t_[k].f.data() != t_[k].text.data() && camel_part_in(t_[k].text, *words().secret));
  }

  // The key after its type in an SSH public key's line ("ssh-ed25519 AAAAC3Nz... tomek@laptop") is public.
  bool public_key(std::size_t i) const {
    if (i == 0) return false;
    std::string_view type = t_[i - 1].text;
    if (type.starts_with("sk-")) type.remove_prefix(3);
    if (type.ends_with("@openssh.com")) type.remove_suffix(12);
    return words().ssh_key_types->contains(type);
  }

  bool secret_value(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap + 1 && goes_on(i, k); ++n) {
      ++i;
      // A value elided or named stands for a key, as documentation writes one: "whsec_...", "YOUR_KEY".
      const bool stands = !t_[i].elided && !placeholder_name(t_[i].text) && !call_of_code(t_[i].text);
      if (stands && !public_key(i) && (t_[i].secret || (labelled(k, i) && t_[i].shaped))) return true;
      if (labelled(k, i)) {
        if (const auto g = groups_at(i); g && g->secret) return true;
      }
      const Run* run = run_from(i);
      if (run && run->kind == RunKind::kDigitKey) return true;
      if (run) i = run->to;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.before_gap && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n)
      if (t_[static_cast<std::size_t>(j)].secret && !public_key(static_cast<std::size_t>(j))) return true;
    // A key of digit groups of one length on a line of its own a few lines below: "Here it is:" and
    // "418660-295174-..."; or a long generated token of capitals, small letters and digits alone on its
    // line there, whatever its prefix ("qtk_live_8QwEr7..." under "add this as RELEASE_TOKEN"), not a line
    // of an armoured block.
    for (std::size_t i = k + 1; i < t_.size() && t_[i].field == t_[k].field && t_[i].line <= t_[k].line + lim.list_lines; ++i) {
      const Run* run = run_from(i);
      if (!run) {
        const Token& v = t_[i];
        if (v.secret && !v.elided && static_cast<int>(v.text.size()) >= lim.link_token_min_length && has(v.text, upper) &&
            has(v.text, lower) && v.text.find_first_of("+/") == std::string_view::npos && alone(i, i) &&
            !t_[i - 1].secret && !t_[i - 1].text.ends_with("-----") && !(i + 1 < t_.size() && t_[i + 1].secret))
          return true;
        continue;
      }
      if (run->kind == RunKind::kDigitKey && alone(run->from, run->to) && one_group_length(t_, *run)) return true;
      i = run->to;
    }
    return false;
  }

  // A value shaped as passwords are, alone on one of the next two lines, after a password word that
  // points there: "password below", "hasło jest poniżej:".
  bool value_below(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.before_gap && goes_on(i, k) && t_[i + 1].line == t_[k].line; ++n) {
      ++i;
      if (!t_[i].in(kPointers)) continue;
      const std::size_t v = next_line_[i];
      if (v >= t_.size() || t_[v].field != t_[k].field || t_[v].line > t_[k].line + 2 || !alone(v, v)) return false;
      return password_shaped(&t_[v]) && password_value_at(v, true, k);
    }
    return false;
  }

  // A password to try or enter later in its word's sentence: "the printer wants a password now, try
  // Pr1nt3rRoom2", "chce hasło do panelu, spróbuj Drukarnia2pietro".
  bool value_tried(std::size_t k) const {
    const Limits& lim = limits();
    for (std::size_t v = k; v < sentence_end_[k] && static_cast<int>(v - k) < lim.sentence_window && goes_on(v, k); ++v) {
      if (!t_[v + 1].in(kTryVerbs) && !t_[v + 1].in(kEntryVerbs)) continue;
      if (!goes_on(v + 1, k)) return false;
      const Token& x = t_[v + 2];
      return has(x.text, digit) && has(x.text, letter) && x.shaped && password_value_at(v + 2, false, k);
    }
    return false;
  }

  // A password someone set: "I set your password to Summer2024!", "Zmieniłem Ci hasło na Wiosna2024".
  bool value_set_to(std::size_t k) const {
    if (k + 1 >= t_.size() || t_[k].end || !t_[k + 1].in(kSetTo) || !goes_on(k + 1, k)) return false;
    bool set = false;
    for (long j = static_cast<long>(k) - 1; j >= std::max(0L, static_cast<long>(k) - 3); --j) {
      const Token& a = t_[static_cast<std::size_t>(j)];
      if (a.end || a.field != t_[k].field) break;
      set = set || a.in(kSetVerbs);
    }
    return set && password_shaped(token(static_cast<long>(k) + 2)) && password_value_at(k + 2, false, k);
  }

  // A user name and its password after a label: "Login details: jsmith / Tr0ub4dor&3", "Dane do
  // logowania: jan.kowal / Lato2024!".
  bool pair_after(std::size_t k) const {
    const Limits& lim = limits();
    bool label = false;
    for (std::size_t i = k, n = 0; static_cast<int>(n) <= lim.label_gap && goes_on(i, k); ++n) {
      label = label || t_[i].sep;
      ++i;
      if (label && t_[i].text == "/" && i + 1 < t_.size() && t_[i + 1].line == t_[i].line && i - 1 > k)
        return t_[i + 1].shaped && password_value_at(i + 1, true, k);
    }
    return false;
  }

  // A value after a label or a linking word that closes a longer phrase opened by a credential word, on
  // its line: "the PIN to sign in to the app on your phone: 5829", "Hasło SMS do dyspozycji nr 3 (...):
  // 55120934", "Your new PIN for the card ending 4421 is 0917". The first label closes the phrase; a
  // linking word only where a value follows it. (A label right after the word qualifies it: "Kod
  // rezerwacji: 7H2KQP" is read as any code word's value is.)
  bool far_value(std::size_t k) const {
    const Limits& lim = limits();
    if (names_example(k)) return false;
    // A password's phrase may run on to its sentence's end ("The password to open the PDF is your surname
    // followed by the year of your birth, so: Morgan1988"), where only a value of letters and digits
    // counts.
    const bool password = !t_[k].in(kPin) && !t_[k].in(kCode);
    const int reach = password ? lim.sentence_window : lim.label_far;
    for (std::size_t j = k, n = 0; static_cast<int>(n) < reach && j + 1 < t_.size() && t_[j].line == t_[k].line; ++j, ++n) {
      const bool label = t_[j].sep;
      if (label && j < k + 2) return false;
      const bool far = static_cast<int>(n) >= lim.label_far;
      if (far && !label) {
        if (!goes_on(j, k)) return false;
        continue;
      }
      if (far && !(has(t_[j + 1].text, digit) && has(t_[j + 1].text, letter))) return false;
      if ((label || (j > k && link_word(t_[j]))) && !beyond_next_line(j + 1, k) && far_value_at(j + 1, k)) return true;
      if (label || !goes_on(j, k)) return false;
    }
    return false;
  }

  // A value of the shape a PIN, a code or a password has (the label before it belongs to the phrase:
  // "on your phone: 5829" names no phone number).
  bool far_value_at(std::size_t i, std::size_t k) const {
    const Run* run = run_from(i);
    const auto label = static_cast<long>(i) - 1;
    if (t_[k].in(kPin))
      return run && run->kind == RunKind::kCode && run->digits <= limits().pin_max_digits && !neutral(run->from, run->to, label);
    if (t_[k].in(kCode)) {
      Span v = code_at(i, false);
      if (!v && (caps_code(t_[i]) || dashed_code(t_[i]))) v = Span({i, i});
      return v && !neutral(v->first, v->second, label);
    }
    const bool shaped = (run && run->kind == RunKind::kCode) || t_[i].shaped || t_[i].mixed || t_[i].secret;
    return shaped && password_value_at(i, true, k);
  }

  // A mail that asks to sign in or to confirm a device asks for "the following number", "ciąg cyfr",
  // given after the label that closes the sentence's phrase: "type the following number into the box
  // when you are asked for it: 5519027", "wpisz następujący ciąg cyfr: 4419027".
  bool asked_number(std::size_t k) const {
    if (!t_[k].in(kAskedNumber)) return false;
    if (k > 0 && !t_[k - 1].end && t_[k - 1].line == t_[k].line &&
        (t_[k - 1].in(kNeutral) || t_[k - 1].in(kBookingContext)))
      return false;
    const auto [from, to] = sentence_of(k);
    if (within(promo_, from, to) || !(asks_for_code_in_subject() || asks_for_code(from, to))) return false;
    const Limits& lim = limits();
    for (std::size_t j = k, n = 0; static_cast<int>(n) < lim.label_far && j + 1 < t_.size() && t_[j].line == t_[k].line;
         ++j, ++n) {
      if (t_[j].sep) {
        if (beyond_next_line(j + 1, k)) return false;
        const Span v = code_at(j + 1, false, lim.far_code_min_digits);
        return v && !neutral(v->first, v->second, static_cast<long>(j));
      }
      if (!goes_on(j, k)) return false;
    }
    return false;
  }

  // Whether a word that asks for a code (signing in, a new device) stands in tokens from..to, or in the
  // subject.
  bool asks_for_code(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i <= to; ++i)
      if (sign_in_word(i) || t_[i].in(kNewDevice)) return true;
    return false;
  }
  bool asks_for_code_in_subject() const {
    for (std::size_t i = 0; i < t_.size() && t_[i].field == 0; ++i)
      if (sign_in_word(i) || t_[i].in(kNewDevice)) return true;
    return false;
  }

  // A card's security code with its three or four digits: "CVV: 123", "security code 318", "kod CVC2
  // 4821".
  bool card_code(std::size_t k) const {
    const Limits& lim = limits();
    const Token& w = t_[k];
    const auto qualified = [&](long j) {
      const Token* q = token(j);
      return q && !t_[std::min(static_cast<std::size_t>(j), k)].end && q->line == w.line && q->in(kCardQualifier);
    };
    const auto at = static_cast<long>(k);
    if (!w.in(kCardCode) && !(w.in(kCode) && code_word_counts(k) && (qualified(at - 1) || qualified(at + 1)))) return false;
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.card_code_window && goes_on(i, k); ++n) {
      ++i;
      const Run* run = run_from(i);
      const auto digits = static_cast<int>(t_[i].text.size());
      if (run && run->from == run->to && all(t_[i].text, digit) && digits >= lim.card_code_min_digits &&
          digits <= lim.card_code_max_digits && !neutral(i, i, at))
        return true;
    }
    return false;
  }

  // A card's security code named by where it is printed, under the card's number: "4929 5102 7731 8846
  // ... the 3 numbers on the back 512", "kod z tyłu 318". Where the place is written as a label ("back of
  // card: 731"), the value after its colon is the label's, whatever word the label ends with.
  bool card_back(std::size_t k) const {
    if (!t_[k].in(kCardBack)) return false;
    const Limits& lim = limits();
    bool value = false;
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.card_code_window && goes_on(i, k) && !value; ++n) {
      ++i;
      const Run* run = run_from(i);
      const auto digits = static_cast<int>(t_[i].text.size());
      const std::size_t label = i - 1 > k && t_[i - 1].sep && t_[i - 1].line == t_[k].line ? i - 1 : k;
      value = run && run->from == run->to && all(t_[i].text, digit) && digits >= lim.card_code_min_digits &&
              digits <= lim.card_code_max_digits && !neutral(i, i, static_cast<long>(label));
    }
    if (!value) return false;
    for (long j = static_cast<long>(k) - 1; j >= 0 && t_[static_cast<std::size_t>(j)].field == t_[k].field &&
                                            t_[static_cast<std::size_t>(j)].line >= t_[k].line - lim.list_lines;
         --j) {
      const Run* run = run_to(static_cast<std::size_t>(j));
      if (!run) continue;
      if (run->kind == RunKind::kDigitKey && run->digits == lim.digit_key_min_digits && one_group_length(t_, *run)) return true;
      j = static_cast<long>(run->from);
    }
    return false;
  }

  // A recovery phrase after its word: a dozen or more words of small letters, none a word of prose,
  // after "recovery phrase", "seed", "fraza odzyskiwania", on the lines after it.
  bool phrase_after(std::size_t k) const {
    const Limits& lim = limits();
    int words = 0;
    // "1 orbit 2 velvet ...": the words numbered in order on their lines; the numbers count as no word and
    // take none of the reach.
    int numbered = 0;
    for (std::size_t i = k + 1, n = 0; i < t_.size() && static_cast<int>(n) < lim.label_far + lim.phrase_min_words; ++i, ++n) {
      const Token& x = t_[i];
      if (x.field != t_[k].field || x.line > t_[k].line + lim.list_lines) return false;
      if (!x.text.empty() && x.text.size() <= 2 && all(x.text, digit)) {
        const int number = std::stoi(std::string(x.text));
        if (x.text == "1" || (numbered > 0 && number == numbered + 1 && words == numbered)) {
          if (x.text == "1") words = 0;
          numbered = number;
          --n;
          continue;
        }
      }
      const auto len = static_cast<int>(x.text.size());
      const bool word = all(x.text, lower) && len >= lim.phrase_word_min_length && len <= lim.phrase_word_max_length &&
                        !x.in(kProse) && !t_[i - 1].end;
      words = word ? words + 1 : 0;
      if (words >= lim.phrase_min_words) return true;
      if (words == 0 && static_cast<int>(n) >= lim.label_far) return false;
    }
    return false;
  }

  // A quoted line asks for a password, a PIN, a code or a key.
  bool asked_for(std::size_t k) const {
    return password_word(k) || t_[k].in(kPin) || (t_[k].in(kCode) && code_word_counts(k)) || secret_word(k);
  }

  // A line of the reply's own, a few lines from the quoted word, holds that value and nothing else.
  bool answered(std::size_t k) const {
    const int reach = limits().answer_lines;
    const auto answer = [&](std::size_t j) {
      return t_[j].field == t_[k].field && !t_[j].quoted &&
             ((alone(j, j) && !t_[j].cell && password_shaped(&t_[j])) || short_answer(j) || linked_answer(j));
    };
    for (std::size_t j = k; j-- > 0 && t_[j].line >= t_[k].line - reach;)
      if (answer(j)) return true;
    for (std::size_t j = k + 1; j < t_.size() && t_[j].line <= t_[k].line + reach; ++j)
      if (answer(j)) return true;
    return false;
  }

  // A short line of the reply's own that starts at `i` and holds one value, a code or a password, among a
  // few words: "it's Sunflower88 now", "Proszę córciu: 727 004".
  bool short_answer(std::size_t i) const {
    if (!t_[i].first || t_[i].quoted) return false;
    if (answer_sentence(i)) return true;
    int values = 0;
    for (std::size_t j = i; j < t_.size() && t_[j].line == t_[i].line; ++j) {
      if (static_cast<int>(j - i) >= limits().answer_max_tokens || t_[j].sep == '=') return false;
      if (const Run* run = run_from(j)) {
        values += run->kind == RunKind::kCode;
        j = run->to;
      } else if (password_shaped(&t_[j])) {
        ++values;
      }
    }
    return values == 1;
  }

  // A value of letters and digits after a linking word in the reply's own text: "new one is
  // bluebirdlake22 - same email as before", "teraz jest zoltyrower88".
  bool linked_answer(std::size_t i) const {
    return i > 0 && t_[i - 1].line == t_[i].line && !t_[i - 1].end && link_word(t_[i - 1]) && has(t_[i].text, digit) &&
           has(t_[i].text, letter) && t_[i].shaped;
  }

  // A reply line's short first sentence that holds one code and no other value, with more after it on
  // its line: "0911 then the key button!! sorry my phone died".
  bool answer_sentence(std::size_t i) const {
    int codes = 0;
    for (std::size_t j = i; j < t_.size() && t_[j].line == t_[i].line; ++j) {
      if (static_cast<int>(j - i) >= limits().answer_sentence_max_tokens || t_[j].sep == '=') return false;
      if (const Run* run = run_from(j)) {
        if (run->kind != RunKind::kCode) return false;
        ++codes;
        j = run->to;
      } else if (password_shaped(&t_[j])) {
        return false;
      }
      if (t_[j].end) return codes == 1;
    }
    return false;
  }

  // Groups of one length that fill the rest of their line from its start or from a label, starting at `i`
  // ("JBSW Y3DP EHPK 3PXP", "code is: 9K4T 7MPX 2QWA"): one value, written in groups to be typed; its last
  // group, and whether the groups together make a secret or a mixed code.
  struct Groups {
    std::size_t to = 0;
    bool secret = false, mixed = false;
  };
  std::optional<Groups> groups_at(std::size_t i) const {
    const std::size_t n = t_.size();
    if (!(t_[i].first || (i > 0 && t_[i - 1].sep && t_[i - 1].line == t_[i].line)) || !group_shape(t_[i])) return std::nullopt;
    std::size_t j = i;
    while (j + 1 < n && t_[j + 1].line == t_[i].line && !t_[j].end && !t_[j].sep && !t_[j].dash && !t_[j].cell &&
           same_group(t_[i], t_[j + 1]))
      ++j;
    if (static_cast<int>(j - i + 1) < limits().group_min_groups || (j + 1 < n && t_[j + 1].line == t_[i].line))
      return std::nullopt;
    std::string joined;
    for (std::size_t g = i; g <= j; ++g) joined += t_[g].text;
    Token whole;
    whole.text = joined;
    return Groups{j, secret_shape(whole), mixed_code(whole)};
  }

  std::vector<Token> t_;
  std::unique_ptr<std::deque<std::string>> folded_;  // what the tokens' folded forms view
  // The mail's whole folded text, which a reading of a part of it may ask about, and what it told.
  std::string_view folded_text_;
  mutable int common_ = -1;
  Runs runs_;
  // Token indices in 32 bits: a long body's tables are large.
  std::vector<std::uint32_t> sentence_start_, sentence_end_, next_line_;
  std::vector<int> promo_, booking_;
  // Running counts of the tokens a code can start or end at: a run of digits starts or ends there, or
  // it is mixed.
  std::vector<int> valued_;
  bool about_booking_ = false;
  // By line: its field (that of its first token), and how many values it holds, -1 once it holds
  // anything else.
  struct Listed {
    std::size_t field = 0;
    int n = 0;
    bool seen = false;
  };
  std::vector<Listed> listed_;
};

// Readings are kept in a vector: one that grows moves them, and their tokens view what they hold.
static_assert(std::is_nothrow_move_constructible_v<Reading> && !std::is_copy_constructible_v<Reading>);

Reading::Reading(Tokens tokens, std::string_view folded_text)
    : t_(std::move(tokens.list)), folded_(std::move(tokens.folded)), folded_text_(folded_text), runs_(digit_runs(t_)), sentence_start_(t_.size()), sentence_end_(t_.size()),
      next_line_(t_.size()), promo_(t_.size() + 1), booking_(t_.size() + 1), valued_(t_.size() + 1) {
  const std::size_t n = t_.size();
  // Where each token's sentence starts and ends, and running counts of the words of a sale or a failure
  // report and of a booking, so that a sentence is asked about them at once; and where the line after
  // each token's line starts.
  for (std::size_t i = 0; i < n; ++i) {
    const Token& x = t_[i];
    sentence_start_[i] = i == 0 || t_[i - 1].end || x.para ? static_cast<std::uint32_t>(i) : sentence_start_[i - 1];
    promo_[i + 1] = promo_[i] + (x.in(kPromoContext) || x.in(kStatusContext) ? 1 : 0);
    booking_[i + 1] = booking_[i] + (x.in(kBookingContext) ? 1 : 0);
    valued_[i + 1] = valued_[i] + (runs_.starts[i] >= 0 || runs_.ends[i] >= 0 || x.mixed ? 1 : 0);
    // A subject that speaks of a booking.
    about_booking_ = about_booking_ || (x.field == 0 && x.in(kBookingContext));
  }
  for (std::size_t i = n; i-- > 0;) {
    sentence_end_[i] = i == n - 1 || t_[i].end || t_[i + 1].para ? static_cast<std::uint32_t>(i) : sentence_end_[i + 1];
    next_line_[i] = i == n - 1 || t_[i + 1].line != t_[i].line ? static_cast<std::uint32_t>(i + 1) : next_line_[i + 1];
  }
  // For each line that holds code-shaped values only, each alone in the line or in a cell of it, how
  // many (a line belongs to one field).
  listed_.resize(n == 0 ? 0 : static_cast<std::size_t>(t_.back().line) + 1);
  for (std::size_t i = 0; i < n;) {
    const Run* run = run_from(i);
    const std::size_t to = run ? run->to : i;
    const bool value = run ? run->kind == RunKind::kCode || equal_groups(t_, *run) : t_[i].mixed || t_[i].secret;
    Listed& at = listed_[static_cast<std::size_t>(t_[i].line)];
    if (!at.seen) at = Listed{t_[i].field, 0, true};
    if (at.n >= 0) at.n = value && alone(i, to) ? at.n + 1 : -1;
    i = to + 1;
  }
}

// The lists of the words that a reason below starts from.
constexpr Lists kReasonWords = Lists{1} << kCode | Lists{1} << kSignIn | Lists{1} << kEntryVerbs | Lists{1} << kPin |
                               Lists{1} << kPassword | Lists{1} << kPasswordLabel | Lists{1} << kPasswordBare |
                               Lists{1} << kSecret | Lists{1} << kCardCode | Lists{1} << kPhrase | Lists{1} << kAskedNumber |
                               Lists{1} << kLockCode | Lists{1} << kCardBack | Lists{1} << kVoucher | Lists{1} << kWifi;

void Reading::reasons(CredentialHits& out) const {
  for (std::size_t k = 0; k < t_.size() && !out.done(); ++k) {
    // Most words start no reason: none of the lists above, not quoted, no option ("-p"), no parts
    // joined by "_", ".", "/" or "-" that a password or secret word's test splits, no "'s" joined, and no
    // label in camel case ("SecretAccessKey:").
    if (const Token& w = t_[k]; (w.lists & kReasonWords) == 0 && !w.quoted && !w.text.starts_with('-') &&
                                !w.f.starts_with('-') && !holds_any(w.f, "_./-") && !w.f.ends_with("'s") &&
                                !(w.sep && w.f.data() != w.text.data()))
      continue;
    const bool sign_in = sign_in_word(k);
    if (t_[k].in(kCode) && code_word_counts(k) && (code_near(k) || code_list(k) || far_value(k))) out.add("otp-code");
    else if (sign_in && code_by_sign_in(k)) out.add("otp-code");
    else if (code_after_verb(k)) out.add("otp-code");
    else if (asked_number(k)) out.add("otp-code");
    if (t_[k].in(kPin) && (pin_value(k) || far_value(k) || pin_next(k))) out.add("password-value");
    if (t_[k].in(kLockCode) && lock_code(k)) out.add("password-value");
    if (password_word(k) && (password_value(k) || password_before(k) || far_value(k) || value_below(k) ||
                             value_set_to(k) || pair_after(k) || value_tried(k)))
      out.add("password-value");
    else if ((sign_in || t_[k].in(kWifi)) && pair_after(k))
      out.add("password-value");
    if (secret_word(k) && secret_value(k)) out.add("api-token");
    if (card_code(k) || (t_[k].in(kCardBack) && card_back(k))) out.add("otp-code");
    if (t_[k].in(kPhrase) && phrase_after(k)) out.add("private-key");
    // E-vouchers listed under their word, each a code that pays ("Your 2 e-vouchers:" and a code a line).
    if (t_[k].in(kVoucher) && code_list(k)) out.add("otp-code");
    if (t_[k].quoted && asked_for(k) && answered(k)) out.add("password-value");
  }
}

// Whether the mail says that a password was changed ("The password for your account was changed",
// "Zmieniono hasło"): its advice to reset the password, if that was not you, sends no reset.
bool Reading::change_notice() const {
  const Limits& lim = limits();
  for (std::size_t k = 0; k < t_.size(); ++k) {
    if (!t_[k].in(kPassword)) continue;
    for (std::size_t i = k, n = 0; static_cast<int>(n) < lim.notice_window && goes_on(i, k); ++n) {
      ++i;
      if (t_[i].in(kChanged)) return true;
    }
    for (long j = static_cast<long>(k) - 1, n = 0; j >= 0 && n < lim.notice_window && goes_on(static_cast<std::size_t>(j), k);
         --j, ++n)
      if (t_[static_cast<std::size_t>(j)].in(kChanged)) return true;
  }
  return false;
}

bool Reading::code_alone() const {
  for (std::size_t i = 0; i < t_.size(); ++i) {
    if (!t_[i].first) continue;
    const Span v = code_at(i, false);
    // "1. 123456" in a list of the commonest passwords is one of them, no code.
    if (v && v->first == v->second && t_[i].in(kCommonPasswords) && lists_common()) continue;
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
  for (std::size_t k = 0; k < t_.size(); ++k) {
    if ((t_[k].in(kCode) || t_[k].in(kPin)) && code_word_counts(k)) return true;
    if (sign_in_word(k)) return true;
    if (t_[k].in(kCodeQualifier) && !(about_booking_ && t_[k].in(kBookingQualifier))) return true;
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
  std::unique_ptr<const re2::RE2> sign_in_in_url, subscription_in_url, token_param, keys, reset, reset_means, temporary,
      elsewhere, sign_in_subject, reading_words, reset_or_temporary, private_keys, keypad_code, link_expired;
  Patterns() {
    const CredentialTable& t = credential_table();
    // A word that a reason of the reading starts from, as a folded token or a part of one stands in the
    // folded text: between characters that are no small letter or digit.
    std::string alternatives;
    for (const char* list : {"code", "pin", "password", "password_label", "password_bare", "secret", "sign_in", "entry_verbs",
                             "card_code", "phrase", "password_flags", "asked_number", "lock_code", "card_back", "new_value",
                             "voucher", "wifi"})
      for (const std::string& word : t.list(list)) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += re2::RE2::QuoteMeta(word);
      }
    // And a password or secret word in a label's name written in camel case ("SecretAccessKey":,
    // "passwordHash=", "PrivateKey ="), as the folded text holds it.
    std::string parts;
    for (const char* list : {"password", "secret"})
      for (const std::string& word : t.list(list)) {
        if (!parts.empty()) parts += '|';
        parts += re2::RE2::QuoteMeta(word);
      }
    reading_words = compile("(?:^|[^a-z0-9])(?:" + alternatives + ")(?:[^a-z0-9]|$)|(?:" + parts + ")[a-z0-9]*[\"'`]? ?[:=]", true);
    sign_in_in_url = compile("(" + t.sign_in_in_url + ")", false);
    subscription_in_url = compile(t.subscription_in_url, false);
    token_param = compile(t.token_param, false);
    keys = compile(t.key_shapes, true);
    private_keys = compile(t.private_key_shapes, true);
    keypad_code = compile(t.keypad_code, true);
    link_expired = compile(t.link_expired, true);
    reset = compile("(" + t.reset_wording + ")", true);
    reset_means = compile(t.reset_means, true);
    temporary = compile("(" + t.temporary_wording + ")", true);
    reset_or_temporary = compile("(?:" + t.reset_wording + ")|(?:" + t.temporary_wording + ")", true);
    elsewhere = compile(t.elsewhere_wording, true);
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

// A temporary password named on a line that does not say it comes another way ("podam telefonicznie",
// "over the phone"): a value there or one that the mail hands over.
bool temporary_given(std::string_view folded) {
  const Patterns& p = patterns();
  if (!p.temporary->ok() || !p.elsewhere->ok()) return true;
  re2::StringPiece rest(folded.data(), folded.size()), hit;
  while (re2::RE2::FindAndConsume(&rest, *p.temporary, &hit)) {
    const auto at = static_cast<std::size_t>(hit.data() - folded.data());
    const std::size_t nl = folded.rfind('\n', at);
    const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t to = std::min(folded.find('\n', at), folded.size());
    if (!found(*p.elsewhere, folded.substr(from, to - from))) return true;
    if (hit.empty()) break;
  }
  return false;
}

// Reset wording with the means to reset on its line or a line beside it (a link, a button, "click
// here"): a reset mail. Without them it is advice ("reset your password every few months").
bool reset_offered(std::string_view folded) {
  const Patterns& p = patterns();
  if (!p.reset->ok() || !p.reset_means->ok()) return true;
  re2::StringPiece rest(folded.data(), folded.size());
  std::vector<bool> means;
  std::size_t line = 0, counted = 0;
  re2::StringPiece hit;
  while (re2::RE2::FindAndConsume(&rest, *p.reset, &hit)) {
    if (means.empty()) {
      std::size_t from = 0;
      while (true) {
        const std::size_t nl = folded.find('\n', from);
        means.push_back(found(*p.reset_means, folded.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
      }
    }
    const auto index = static_cast<std::size_t>(hit.data() - folded.data());
    line += static_cast<std::size_t>(std::count(folded.begin() + static_cast<std::ptrdiff_t>(counted),
                                                folded.begin() + static_cast<std::ptrdiff_t>(index), '\n'));
    counted = index;
    if (means[line] || (line > 0 && means[line - 1]) || (line + 1 < means.size() && means[line + 1])) return true;
    if (hit.empty()) break;
  }
  return false;
}

// An address that carries a password before its host ("postgres://app:Xq82!mL@db.example.com"): one
// with a digit or a sign, not a placeholder ("user:password@", "${DB_PASSWORD}", "<haslo>").
bool password_in_address(std::string_view text) {
  const auto scheme_char = [](char c) { return letter(c) || digit(c) || c == '+' || c == '.' || c == '-'; };
  // "#" ends an address's host but not a password before it ("mysql://app:Pierogi#2026@10.20.0.15").
  constexpr std::string_view kStop = "/?<>\"'` \n";
  const auto limit = static_cast<std::size_t>(limits().address_userinfo_max);
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (at == 0 || !scheme_char(text[at - 1])) continue;
    std::size_t end = at + 3, userinfo = std::string_view::npos;
    while (end < text.size() && end - at <= limit && static_cast<unsigned char>(text[end]) < 0x80 &&
           kStop.find(text[end]) == std::string_view::npos) {
      if (text[end] == '@') userinfo = end;
      ++end;
    }
    if (userinfo == std::string_view::npos) continue;
    const std::string_view info = text.substr(at + 3, userinfo - at - 3);
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view secret = info.substr(colon + 1);
    if (secret.empty() || secret.find_first_of("<>{}$*") != std::string_view::npos) continue;
    if (has(secret, digit) || (has(secret, letter) && secret.find_first_of("!#^&+=?~") != std::string_view::npos)) return true;
  }
  return false;
}

bool token_piece(std::string_view piece) {
  const auto ok = [](char c) { return digit(c) || letter(c) || c == '_' || c == '.' || c == '~' || c == '-'; };
  const auto n = static_cast<int>(code_points(piece));
  // A shorter token where it mixes capitals, small letters and digits ("9Hk2pQzX7mV4tR8w").
  const bool long_enough = n >= limits().link_token_min_length ||
                           (n >= limits().link_token_mixed_min_length && has(piece, upper) && has(piece, lower));
  // Words and numbers joined ("spring-meetup-2026", "email_profile_2024") name a page, not a token.
  bool slug = true;
  for (std::size_t from = 0; from <= piece.size() && slug;) {
    std::size_t cut = from;
    while (cut < piece.size() && !(piece[cut] == '_' || piece[cut] == '.' || piece[cut] == '~' || piece[cut] == '-')) ++cut;
    const std::string_view part = piece.substr(from, cut - from);
    slug = std::ranges::all_of(part, letter) || std::ranges::all_of(part, digit);
    from = cut + 1;
  }
  return long_enough && !slug && !piece.empty() && std::all_of(piece.begin(), piece.end(), ok) && has(piece, digit) &&
         has(piece, letter);
}

// "tomreyes@friends.example / Pancake$unday22": an address and after a slash a value of a password's
// shape (capitals, small letters and digits), as a login is passed on in a line.
bool address_pair(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\n'; };
  // Each " / " found by its slash, which most text holds few of.
  for (std::size_t slash = text.find('/', 1); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
    if (text[slash - 1] != ' ' || slash + 1 >= text.size() || text[slash + 1] != ' ') continue;
    const std::size_t at = slash - 1;
    std::size_t from = at, end = at + 3;
    while (from > 0 && !blank(text[from - 1])) --from;
    while (end < text.size() && !blank(text[end])) ++end;
    const std::string_view address = text.substr(from, at - from);
    std::string_view value = text.substr(at + 3, end - at - 3);
    while (!value.empty() && closing(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    const std::size_t sign = address.find('@');
    if (sign == 0 || sign == std::string_view::npos || address.find('.', sign) == std::string_view::npos ||
        value.find('@') != std::string_view::npos || value.find("://") != std::string_view::npos)
      continue;
    if (static_cast<int>(code_points(value)) >= limits().value_min_length_unlinked && has(value, upper) && has(value, lower) &&
        has(value, digit))
      return true;
  }
  return false;
}

// Whether a "#" follows a digit somewhere: a code keyed in with the sign ("7391#") stands nowhere else,
// and most text holds few signs.
bool digit_then_hash(std::string_view text) {
  for (std::size_t at = text.find('#', 1); at != std::string_view::npos; at = text.find('#', at + 1))
    if (digit(text[at - 1])) return true;
  return false;
}

// A wallet's recovery phrase without its word: a line of twelve to twenty-four words (a multiple of
// three), each of small letters, none a word of prose, none twice; in a mail that says how many words it
// wrote ("all 12 in order", "12 słów") or speaks of a wallet.
bool recovery_phrase(std::string_view text, std::string_view folded) {
  const Limits& lim = limits();
  const Words& w = words();
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', from), text.size());
    const std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    // Shorter or longer than such a line can be, or not opening with a small letter or a blank.
    const auto least = static_cast<std::size_t>(lim.phrase_min_words * (lim.phrase_word_min_length + 1) - 1);
    if (line.size() < least || !(lower(line[0]) || line[0] == ' ')) continue;
    // The words, told apart cheaply first (small letters, length, none twice), looked up last.
    std::array<std::string_view, 64> list;
    int n = 0;
    bool ok = lim.phrase_max_words < static_cast<int>(list.size());
    for (std::size_t c = 0; c < line.size() && ok;) {
      const std::size_t start = c;
      while (c < line.size() && line[c] != ' ') ++c;
      const std::string_view word = line.substr(start, c - start);
      ++c;
      if (word.empty()) continue;
      const auto size = static_cast<int>(word.size());
      ok = n < lim.phrase_max_words && all(word, lower) && size >= lim.phrase_word_min_length &&
           size <= lim.phrase_word_max_length && std::find(list.begin(), list.begin() + n, word) == list.begin() + n;
      list[static_cast<std::size_t>(n++)] = word;
    }
    if (!ok || n < lim.phrase_min_words || n % 3 != 0 ||
        std::any_of(list.begin(), list.begin() + n, [&](std::string_view x) { return w.prose->contains(x); }))
      continue;
    const std::string count = std::to_string(n);
    if (any_folded_word(folded, [&](std::string_view x) {
          return x == count || w.phrase_context->contains(x) || w.phrase->contains(x);
        }))
      return true;
  }
  return false;
}

// A link that signs in or confirms by itself: a sign-in word in the address with a long token after it,
// or, in a mail whose subject is about signing in, any address with a token parameter.
bool sign_in_link(std::string_view text, bool sign_in_subject) {
  // The address pattern's bounded length makes it slow to build: built only where a text can hold an
  // address (one that opens with a scheme and "://" needs those).
  const std::string& pattern = credential_table().url;
  if (pattern.starts_with("https?://") && text.find("://") == std::string_view::npos) return false;
  static const std::unique_ptr<const re2::RE2> address = compile("(" + pattern + ")", false);
  const Patterns& p = patterns();
  if (!address->ok() || !p.sign_in_in_url->ok() || !p.token_param->ok()) return true;
  re2::StringPiece rest(text.data(), text.size()), url;
  // The next address in the rest of the text. An address that opens with its scheme (a pattern without
  // alternatives) starts four or five characters before a "://": the pattern is tried there, anchored,
  // which is much quicker than a search with its long bounded repetition.
  const bool by_scheme = pattern.starts_with("https?://") && pattern.find('|') == std::string::npos;
  const auto next_address = [&] {
    if (!by_scheme) return address->Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &url, 1);
    const std::string_view r(rest.data(), rest.size());
    for (std::size_t q = r.find("://", 4); q != std::string_view::npos; q = r.find("://", q + 1))
      for (const std::size_t back : {5, 4})
        if (q >= back && address->Match(rest, q - back, rest.size(), re2::RE2::ANCHOR_START, &url, 1)) return true;
    return false;
  };
  while (next_address()) {
    rest.remove_prefix(static_cast<std::size_t>(url.data() + url.size() - rest.data()));
    const std::string_view u(url.data(), url.size());
    // A link that confirms a newsletter's subscription signs in to nothing.
    if (p.subscription_in_url->ok() && re2::RE2::PartialMatch(re2::StringPiece(u.data(), u.size()), *p.subscription_in_url))
      continue;
    if (sign_in_subject && found(*p.token_param, u)) return true;
    re2::StringPiece word;
    if (!re2::RE2::PartialMatch(re2::StringPiece(u.data(), u.size()), *p.sign_in_in_url, &word)) continue;
    std::string_view after = u.substr(static_cast<std::size_t>(word.data() - u.data()) + word.size());
    // The pieces after it, and the piece and the sign before each ("code", "=", "pH3xT8wQ1zL6").
    std::string_view name;
    char sign = 0;
    std::string lowered;
    while (true) {
      const std::size_t cut = after.find_first_of("/?#&=;");
      const std::string_view piece = after.substr(0, cut);
      if (token_piece(piece)) return true;
      // A parameter that names a token ("code=", "ticket=", "sesja=") holds one of a key's shape however short.
      if (sign == '=') {
        lowered.assign(name);
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Token value;
        value.text = piece;
        if (words().token_params->contains(lowered) && secret_shape(value)) return true;
      }
      if (cut == std::string_view::npos) break;
      name = piece;
      sign = after[cut];
      after.remove_prefix(cut + 1);
    }
    if (url.empty() && rest.empty()) break;
  }
  return false;
}

}  // namespace

namespace {

// The readings a mail's fields need. A reason starts from a word of its own and reads no further than
// a sentence's window of tokens and a few lines from it, and never into another field; so a long body
// is read only in the stretches of rows around the rows that hold such a word, each with more than that
// reach of tokens and lines on either side (or up to the body's ends), together with the other fields.
// The folded text with the escapes of escaped_letters written as their letters ("has=b3o" as "haslo"),
// as the tokens fold such a word; empty where it holds none. Its lines are the folded text's.
std::string escaped_letters_written(std::string_view folded) {
  static const auto letters = [] {
    std::unordered_map<std::string, char, TextHash, std::equal_to<>> lower;
    for (const auto& [hex, letter] : credential_table().escaped_letters) {
      std::string key = hex;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lower[key] = letter;
    }
    return lower;
  }();
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = folded.find('='); at != std::string_view::npos && at + 2 < folded.size(); at = folded.find('=', at + 1)) {
    const auto it = letters.find(folded.substr(at + 1, 2));
    if (it == letters.end()) continue;
    out.append(folded.substr(copied, at - copied));
    out += it->second;
    copied = at + 3;
    at += 2;
  }
  if (!out.empty()) out.append(folded.substr(copied));
  return out;
}

std::vector<Reading> readings_of(std::span<const std::string> fields, std::string_view folded_core) {
  std::vector<Reading> readings;
  const Patterns& p = patterns();
  // The rows are searched in the folded text as the tokens read its words.
  const std::string written = escaped_letters_written(folded_core);
  const std::string_view searched = written.empty() ? folded_core : std::string_view(written);
  if (!found(*p.reading_words, searched)) return readings;
  const std::string_view body = fields.back();
  // The body in the folded text: after the other fields, each followed by a blank line.
  std::size_t before = 2 * (fields.size() - 1), head_lines = 0;
  for (const std::string& f : fields.first(fields.size() - 1)) {
    const auto rows = static_cast<std::size_t>(std::ranges::count(f, '\n'));
    before += rows;
    head_lines += rows + 2;
  }
  std::size_t at = 0;
  for (; before > 0; --before) {
    const std::size_t nl = searched.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (before > 0 || !p.reading_words->ok()) {
    readings.emplace_back(tokenize(fields), folded_core);
    return readings;
  }
  const std::string_view folded_body = searched.substr(at);

  // The rows that hold a word a reason starts from, each found once.
  std::vector<std::size_t> rows;
  std::size_t row = 0, counted = 0;
  const re2::StringPiece text(folded_body.data(), folded_body.size());
  re2::StringPiece match;
  while (counted < folded_body.size() &&
         p.reading_words->Match(text, counted == 0 ? 0 : counted - 1, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // The match starts with the character before the word, which may end the row before (where the
    // search starts, so that a word at a row's start is found).
    auto word_at = static_cast<std::size_t>(match.data() - text.data());
    if (match[0] == '\n') ++word_at;
    row += static_cast<std::size_t>(std::count(folded_body.begin() + static_cast<std::ptrdiff_t>(counted),
                                               folded_body.begin() + static_cast<std::ptrdiff_t>(word_at), '\n'));
    rows.push_back(row);
    const std::size_t next = folded_body.find('\n', word_at);
    if (next == std::string_view::npos) break;
    counted = next + 1;
    ++row;
    // Such rows come together: the rows after this one are asked one by one, only whether a word stands
    // there (the search stops at the first), until one holds none; the search above goes on after it.
    bool last = false;
    while (counted < folded_body.size()) {
      const std::size_t end = folded_body.find('\n', counted);
      last = end == std::string_view::npos;
      const bool holds = p.reading_words->Match(text, counted - 1, last ? text.size() : end + 1, re2::RE2::UNANCHORED, nullptr, 0);
      if (holds) rows.push_back(row);
      if (last) break;
      counted = end + 1;
      ++row;
      if (!holds) break;
    }
    if (last) break;
  }
  const std::size_t body_rows = static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1;

  // Runs of such rows close to each other, and the reach a reason has: more tokens than its widest
  // window (a sentence's), more lines than a list of codes below its word.
  constexpr std::size_t kCloseRows = 32, kStartRows = 16;
  const auto reach_tokens = static_cast<std::size_t>(limits().sentence_window) + 24;
  const auto reach_rows = static_cast<std::size_t>(limits().list_lines) + 4;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t r : rows) {
    if (!runs.empty() && r <= runs.back().second + kCloseRows) runs.back().second = r;
    else runs.emplace_back(r, r);
  }
  if (runs.empty()) {
    // The word stands in another field: that field is read with the others, the body not at all.
    readings.emplace_back(tokenize(fields, Rows{body_rows, body_rows}), folded_core);
    return readings;
  }
  std::size_t read_rows = 0;
  for (const auto& [first, last] : runs) {
    for (std::size_t back = kStartRows, ahead = std::max(kStartRows, reach_rows);; back *= 2, ahead *= 2) {
      const Rows span{first - std::min(first, back), last + ahead};
      Tokens tokens = tokenize(fields, span);
      // Lines as the tokens number them: those of the other fields, then the body's rows from 1.
      const auto first_line = static_cast<int>(head_lines + first + 1), last_line = static_cast<int>(head_lines + last + 1);
      std::size_t ahead_of = 0, after = 0;
      for (const Token& t : tokens.list) {
        if (t.field + 1u != fields.size()) continue;
        ahead_of += t.line < first_line;
        after += t.line > last_line;
      }
      const bool from_start = span.first == 0, to_end = span.last + 1 >= body_rows;
      if ((from_start || ahead_of >= reach_tokens) && (to_end || after >= reach_tokens)) {
        read_rows += std::min(span.last, body_rows - 1) - span.first + 1;
        readings.emplace_back(std::move(tokens), folded_core);
        break;
      }
    }
    // Stretches that add up to more than the body: the body at once.
    if (read_rows > body_rows) {
      readings.clear();
      readings.emplace_back(tokenize(fields), folded_core);
      return readings;
    }
  }
  return readings;
}

}  // namespace

void read_credentials(const std::vector<std::string>& fields, std::string_view core, std::string_view folded_core,
                      std::string_view subject, CredentialHits& hits) {
  const Patterns& p = patterns();
  if (found(*p.keys, core)) hits.add("api-token");
  // The armour of a private key of any kind ("-----BEGIN PGP PRIVATE KEY BLOCK-----").
  if (found(*p.private_keys, core)) hits.add("private-key");
  if (hits.done()) return;
  const std::vector<Reading> readings = readings_of(fields, folded_core);
  // Most mail names neither a reset nor a temporary password: one pass tells, where every pattern built.
  const bool neither = p.reset_or_temporary->ok() && p.reset->ok() && p.reset_means->ok() && p.temporary->ok() &&
                       p.elsewhere->ok() && !found(*p.reset_or_temporary, folded_core);
  // A mail that says its reset link has expired offers no reset ("The password reset link ... has expired").
  if (!neither && (temporary_given(folded_core) ||
                   (reset_offered(folded_core) && std::ranges::none_of(readings, &Reading::change_notice) &&
                    !found(*p.link_expired, folded_core))))
    hits.add("password-reset-link");
  for (const Reading& reading : readings) {
    if (hits.done()) return;
    reading.reasons(hits);
  }
  if (hits.done()) return;
  if (password_in_address(core) || address_pair(core) || (digit_then_hash(core) && found(*p.keypad_code, core)))
    hits.add("password-value");
  if (hits.done()) return;
  if (recovery_phrase(core, folded_core)) hits.add("private-key");
  if (hits.done()) return;
  const Reading about(tokenize(std::span(fields).first(1)));
  if (about.about_codes() && (about.any_code() || Reading(tokenize(fields), folded_core).code_alone())) hits.add("otp-code");
  if (hits.done()) return;
  if (sign_in_link(core, found(*p.sign_in_subject, fold_for_matching(to_valid_utf8(subject))))) hits.add("sign-in-link");
}

}  // namespace velmora
