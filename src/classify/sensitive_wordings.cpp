// The added credential wordings, as RE2 patterns with a check of what they captured. The page's
// detector carries the same templates, fragment for fragment.
#include "classify/sensitive_wordings.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "classify/unicode_classes.h"
#include "common/log.h"

namespace velmora {
namespace {

struct Fragment {
  std::string_view name, text;
};

// Placeholders {NAME} in the templates below stand for these fragments.
constexpr Fragment kFragments[] = {
    {"QUAL_EN",
     R"re(verification|verify|security|confirmation|authentication|authenticator|auth|authori[sz]ation|log[ \-]?in|sign[ \-]?in|access|activation|one[ \-]?time|single[ \-]?use|sms|2fa|mfa|two[ \-]?factor|2[ \-]?step|two[ \-]?step|backup|recovery|device|pairing|otp|temporary|secret|pin|reset)re"},
    {"NOUN_EN", R"re(code|pin|passcode|password|otp)re"},
    {"QUAL_PL",
     R"re(weryfikacyjn\p{L}{0,3}|weryfikacji|jednorazow\p{L}{0,3}|sms(?:ow\p{L}{0,3})?|z[ \n]sms|dost[eę]pu|logowania|do[ \n]logowania|autoryzacyjn\p{L}{0,3}|autoryzacji|potwierdzaj[aą]c\p{L}{0,3}|potwierdzenia|bezpiecze[nń]stwa|aktywacyjn\p{L}{0,3}|aktywacji|uwierzytelniaj[aą]c\p{L}{0,3}|uwierzytelniania|zabezpieczaj[aą]c\p{L}{0,3}|2fa|otp|pin|blik|resetu|resetuj[aą]c\p{L}{0,3})re"},
    {"LINK", R"re(is|was|are|will[ \n]be|jest|to|wynosi|brzmi|b[eę]dzie)re"},
    {"GAP", R"re([ \n:=\-]{1,6})re"},
    {"FOR", R"re((?:[ \n](?:for|dla)[ \n][^ \n0-9:=]{1,30}(?:[ \n][^ \n0-9:=]{1,30}){0,2})?)re"},
    {"WORD", R"re(\p{L}[\p{L}\p{N}'\-]{0,29})re"},
    {"TOK_ANY", R"re((?<tok>[0-9]{3,4}[ \-][0-9]{3,4}|[0-9]{4,10}|[a-z0-9]{6,8}))re"},
    {"TOK_DIG", R"re((?<tok>[0-9]{3,4}[ \-][0-9]{3,4}|[0-9]{4,10}))re"},
    {"TOK_LINE", R"re((?<tok>[0-9]{3,4}[ \-][0-9]{3,4}|[0-9]{6,8}|[a-z0-9]{6,8}))re"},
    {"KW_EN_Q", R"re((?:{QUAL_EN})[ \n\-]?(?:{NOUN_EN}))re"},
    {"KW_PL_Q",
     R"re((?:kod|kodu|kodem|kody)[ \n](?:{QUAL_PL})|has[lł](?:o|a|em)[ \n]jednorazow\p{L}{0,3}|jednorazow\p{L}{0,3}[ \n]has[lł](?:o|a|em))re"},
    {"TAIL_Q", R"re({KW_EN_Q}|otp|passcode|(?:kod|kodem|kodu)[ \n](?:{QUAL_PL}))re"},
    {"TAIL_ANY", R"re({TAIL_Q}|code|pin|kod|kodem|kodu)re"},
    {"DET_AFTER", R"re(your|the|twój|twoj|twoim|twoja|twoje|wasz|pana|pani|ten)re"},
    // Words that label a secret value: a token, a key or a secret, and in Polish "token" and "klucz",
    // each with the words that usually qualify it.
    {"SECRET_EN",
     R"re((?:(?:api|access|auth|authentication|bearer|refresh|personal|secret|session|app|application|deploy|deployment|bot|client|private|license|licence|product|activation|recovery|backup|webhook|signing|integration|service)[ \n\-_]?)?(?:tokens?|keys?|secrets?)|apikey)re"},
    {"SECRET_PL",
     R"re((?:token|tokenu|tokenem)(?:[ \n](?:api|dost[eę]pu|osobisty|uwierzytelniaj\p{L}{0,3}|aplikacji))?|(?:klucz|klucza|kluczem)(?:[ \n](?:api|dost[eę]pu|prywatny|tajny|licencyjny|produktu|aktywacyjny|aplikacji))?(?:[ \n]api)?|(?:tajny|prywatny|sekretny)[ \n]klucz|sekret)re"},
    {"TOK_SECRET", R"re((?<tok>[A-Za-z0-9][A-Za-z0-9_\-+/=.~]{15,199}))re"},
};

enum class Check { kNone, kCode, kValue, kSecret };
enum class Scope { kText, kTextIfCodeSubject, kSubjectIfCodeSubject };

struct RuleText {
  std::string_view reason;
  Check check;
  Scope scope;
  bool case_sensitive;
  std::string_view tmpl;
};

constexpr RuleText kRules[] = {
    // A code after a qualified keyword: "Your verification code is 592637", "Kod SMS: 592637".
    {"otp-code", Check::kCode, Scope::kText, false,
     R"re(%B(?:{KW_EN_Q}|otp|passcode|{KW_PL_Q}){FOR}{GAP}(?:(?:{LINK}){GAP})?{TOK_ANY}%E)re"},
    // After a plain code word owned by the reader or opening a line: "Your code: K7PQ2X", "Twój kod to".
    {"otp-code", Check::kCode, Scope::kText, false,
     R"re((?:^|\n|%B(?:your|twój|twoj|twoim|twojego)[ \n](?:(?<w1>{WORD})[ \n])?)(?:code|kod|kodem|kodu){FOR}{GAP}(?:(?:{LINK}){GAP})?{TOK_ANY}%E)re"},
    // Digits after "the code", "enter code", or a bare "kod": "Enter the code 592637", "kod to 5926".
    {"otp-code", Check::kCode, Scope::kText, false,
     R"re(%B(?:(?:the|this|that|a|an|new|following|enter|type)[ \n]code|kod|kodu|kodem){FOR}{GAP}(?:(?:{LINK}){GAP})?{TOK_DIG}%E)re"},
    // A code before "your ... code": "592637 is your Slack code", "592637 to Twój kod".
    {"otp-code", Check::kCode, Scope::kText, false,
     R"re(%B{TOK_ANY}{GAP}(?:(?:{LINK}){GAP})?(?:{DET_AFTER})[ \n](?:(?<w1>{WORD})[ \n](?:(?<w2>{WORD})[ \n])?)?(?:{TAIL_ANY})%E)re"},
    // A code before a qualified keyword: "592637 - kod weryfikacyjny", "K7PQ2X is 2FA code".
    {"otp-code", Check::kCode, Scope::kText, false,
     R"re(%B{TOK_ANY}{GAP}(?:(?:{LINK}){GAP})?(?:{TAIL_Q})%E)re"},
    // A PIN given in words: "PIN is 4821", "Twój PIN to 4821".
    {"password-value", Check::kNone, Scope::kText, false,
     R"re(%Bpin(?:[ \n](?:number|numer))?{GAP}(?:{LINK}){GAP}(?<tok>[0-9]{4,8})%E)re"},
    // A password given in words or after a qualifier: "Twoje hasło to Zima2024", "hasło tymczasowe: X".
    {"password-value", Check::kValue, Scope::kText, false,
     R"re(%B(?:password|passwd|has[lł]o|has[lł]a|has[lł]em)(?:[ \n](?:tymczasowe|jednorazowe|startowe|pocz[aą]tkowe|nowe|temporary|new|initial))?(?:{GAP}(?:{LINK}){GAP}|[ \n]?[:=][ \n]?)(?<tok>[^ \n"'<>]{6,64}))re"},
    // Temporary-password and reset wording beyond the reset patterns.
    {"password-reset-link", Check::kNone, Scope::kText, false,
     R"re(%B(?:has[lł][oa][ \n]tymczasowe|reset[ \n]your[ \n]password|password[ \n]reset|zresetuj[ \n](?:swoje[ \n])?has[lł]o|resetowani[ae][ \n]has[lł]a)%E)re"},
    // Well-known token prefixes, in their own case. A prefix says what follows, so any length a token of
    // that kind plausibly has counts, not only the length issued today.
    {"api-token", Check::kNone, Scope::kText, true,
     R"re(%B(?:gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}|glpat-[A-Za-z0-9_\-]{16,}|xox[abprs]-[A-Za-z0-9\-]{10,}|A[KS]IA[0-9A-Z]{16}|sk-(?:proj-|ant-)?[A-Za-z0-9_\-]{20,}|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}|AIza[0-9A-Za-z_\-]{30,}|npm_[A-Za-z0-9]{16,}|SG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,}|pypi-[A-Za-z0-9_\-]{16,}|eyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}))re"},
    // A secret-looking value after a word that labels it: "Your API token: Zq8xW2pL9kT4vB7nR3mY",
    // "your access token is 3f9c...", "Twój klucz API: ...", "Your recovery code: ...". The value must look
    // random (see secret_shape); "X code" with X naming a code that is no secret never counts, and a
    // link's parameters are no labels (the sign-in link rule reads links).
    {"api-token", Check::kSecret, Scope::kText, false,
     R"re(%U(?:{SECRET_EN}|{SECRET_PL}|(?:(?<w1>{WORD})[ \n])?codes?|kod|kodu){FOR}{GAP}(?:(?:{LINK}){GAP})?["'`]?{TOK_SECRET})re"},
    // With a subject about a code or signing in: a code on a line of its own, or in the subject.
    {"otp-code", Check::kCode, Scope::kTextIfCodeSubject, false, R"re((?:^|\n){TOK_LINE}[ ]?[.!]?(?:\n|$))re"},
    {"otp-code", Check::kCode, Scope::kSubjectIfCodeSubject, false, R"re(%B{TOK_LINE}%E)re"},
};

constexpr std::string_view kCodeSubject =
    R"re(%B(?:codes?|kod\p{L}{0,2}|otp|passcode|pin|2fa|mfa|verification|verify|weryfikac\p{L}{0,4}|zweryfikuj|sign[ \-]?in|log[ \-]?in|logowani\p{L}|zaloguj|authentication|uwierzytelni\p{L}{0,6}|one[ \-]?time|jednorazow\p{L}{0,3}|two[ \-]?factor|dwuetapow\p{L}{0,3}|magic[ \-]link)%E)re";
constexpr std::string_view kSignInSubject =
    R"re(%B(?:sign[ \-]?in|log[ \-]?in|logowani\p{L}|zaloguj|magic[ \-]link|verify|weryfikac\p{L}{0,4}|passwordless)%E)re";
constexpr std::string_view kUrl = R"re(https?://[^ \n<>"'()\[\]{}]{1,1000})re";
constexpr std::string_view kSignInInUrl =
    R"re((?:^|[/.?&=_#\-])(?:login|log-in|log_in|signin|sign-in|sign_in|magic|magiclink|magic-link|passwordless|auth|oauth|authenticate|verify|verification|reset|otp|logowanie|zaloguj)(?:[/.?&=_#\-]|$))re";
constexpr std::string_view kTokenParam =
    R"re([?&](?:token|code|otp|key|magic|auth|login_token|signin_token|auth_token|access_token|t|k)=[A-Za-z0-9_\-.~]{16,})re";

// Words that make "X code" a code that is no secret.
constexpr std::string_view kStopWords[] = {
    "zip",      "postal",   "post",      "postcode", "promo",    "promotional", "promotion", "discount",
    "coupon",   "voucher",  "gift",      "referral", "invite",   "invitation",  "tracking",  "track",
    "country",  "area",     "dial",      "dialing",  "dialling", "source",      "error",     "status",
    "product",  "item",     "bar",       "qr",       "html",     "css",         "dress",     "colour",
    "color",    "booking",  "reservation", "order",  "customer", "client",      "member",    "membership",
    "reference", "ref",     "sort",      "bank",     "swift",    "bic",         "iban",      "tax",
    "vat",      "course",   "class",     "shipping", "delivery", "rabatowy",    "promocyjny", "pocztowy",
};

std::string fill(std::string_view tmpl) {
  std::string out(tmpl);
  // Fragments may hold placeholders of earlier ones; a few rounds resolve every nesting used here.
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (const Fragment& f : kFragments) {
      const std::string key = "{" + std::string(f.name) + "}";
      for (std::size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
        out.replace(at, key.size(), f.text);
        at += f.text.size();
        changed = true;
      }
    }
    if (!changed) break;
  }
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
  const RuleText* text;
  std::unique_ptr<const re2::RE2> re;
  int tok = -1, w1 = -1, w2 = -1;  // capture indexes, -1 when the pattern has none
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
    for (const RuleText& t : kRules) {
      Rule r{&t, compile(t.tmpl, t.case_sensitive)};
      r.tok = group(*r.re, "tok");
      r.w1 = group(*r.re, "w1");
      r.w2 = group(*r.re, "w2");
      c.rules.push_back(std::move(r));
    }
    c.code_subject = compile(kCodeSubject, false);
    c.signin_subject = compile(kSignInSubject, false);
    c.url = compile(kUrl, false);
    c.signin_in_url = compile(kSignInInUrl, false);
    c.token_param = compile(kTokenParam, false);
    return c;
  }();
  return built;
}

bool has(std::string_view s, auto pred) { return std::any_of(s.begin(), s.end(), pred); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

// Digits (grouped or not) always pass; a code with letters needs capitals and digits, both.
bool code_shape(std::string_view tok) {
  if (std::all_of(tok.begin(), tok.end(), [](char c) { return digit(c) || c == ' ' || c == '-'; })) return true;
  return tok.size() >= 6 && tok.size() <= 8 && has(tok, digit) && has(tok, upper) && !has(tok, lower);
}

bool stop_word(re2::StringPiece word) {
  if (word.data() == nullptr) return false;
  std::string w(word.data(), word.size());
  for (char& ch : w)
    if (upper(ch)) ch = static_cast<char>(ch - 'A' + 'a');
  return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
}

// Closing punctuation that ends a sentence after a value, not part of it.
std::string_view cut_closing(std::string_view v) {
  constexpr std::string_view kClosing = ".,;:!?)";
  while (!v.empty() && kClosing.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

// A password value: at least 6 characters once closing punctuation is cut, with a digit, or with a
// letter and a symbol; prose ("never", "safe.") is no value, nor is a word that ends its sentence with
// "!" or "?" ("Nasze hasło to źródło!", where the word means a slogan).
bool value_shape(std::string_view v) {
  v = cut_closing(v);
  if (v.size() < 6) return false;
  if (has(v, digit)) return true;
  constexpr std::string_view kSymbols = "!@#$%^&*+=?~_";
  return has(v, [](char c) { return upper(c) || lower(c); }) &&
         has(v, [&](char c) { return kSymbols.find(c) != std::string_view::npos; });
}

// A value that looks generated, as keys and tokens are: 16 or more characters once closing punctuation
// is cut, at least 8 of them different, with a digit (or, from 20 characters on, capitals and small
// letters), and at least 6 changes between capitals, small letters and digits. Words and codes made of
// words and numbers ("SPRING2024SALE50OFF", "early-bird-2024") change far less often.
bool secret_shape(std::string_view v) {
  v = cut_closing(v);
  if (v.size() < 16) return false;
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
  if (!has(v, [](char c) { return upper(c) || lower(c); })) return false;
  if (!has(v, digit) && !(mixed_case && v.size() >= 20)) return false;
  return distinct >= 8 && changes >= 6;
}

bool passes(const Rule& r, const std::vector<re2::StringPiece>& sub) {
  switch (r.text->check) {
    case Check::kNone: break;
    case Check::kCode:
      if (!code_shape(std::string_view(sub[r.tok].data(), sub[r.tok].size()))) return false;
      break;
    case Check::kValue:
      if (!value_shape(std::string_view(sub[r.tok].data(), sub[r.tok].size()))) return false;
      break;
    case Check::kSecret:
      if (!secret_shape(std::string_view(sub[r.tok].data(), sub[r.tok].size()))) return false;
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
        return digit(ch) || upper(ch) || lower(ch) || ch == '_' || ch == '-' || ch == '.' || ch == '~';
      });
      if (piece.size() >= 20 && token_chars && has(piece, digit) && has(piece, [](char ch) { return upper(ch) || lower(ch); }))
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
    switch (r.text->scope) {
      case Scope::kText:
        if (search(r, text)) return r.text->reason;
        break;
      case Scope::kTextIfCodeSubject:
        if (code_subject && search(r, text)) return r.text->reason;
        break;
      case Scope::kSubjectIfCodeSubject:
        if (code_subject && search(r, subject)) return r.text->reason;
        break;
    }
  }
  const bool signin_subject = !subject.empty() && found(*c.signin_subject, subject);
  if (sign_in_link(c, text, signin_subject)) return "sign-in-link";
  return std::nullopt;
}

}  // namespace velmora
