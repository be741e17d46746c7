// Unicode classes for RE2 patterns, built from ICU's character properties.
#include "classify/unicode_classes.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdint>

#include <fmt/core.h>

#include "common/log.h"

namespace velmora {
namespace {

// The ranges of an ICU set as the body of an RE2 class.
std::string class_body(const char* icu_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
  std::string out;
  if (U_FAILURE(status)) {
    log::err("[classifier] zbiór znaków {} nieczytelny: {}", icu_pattern, u_errorName(status));
    return out;
  }
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i), b = set.getRangeEnd(i);
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(a));
    if (b != a) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(b));
  }
  return out;
}

}  // namespace

const UnicodeClasses& unicode_classes() {
  static const UnicodeClasses built{class_body("[[:White_Space:]]"), class_body("[[:Nd:]]"),
                                    class_body("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]")};
  return built;
}

std::string expand_pattern(std::string_view tmpl) {
  const UnicodeClasses& c = unicode_classes();
  std::string out;
  out.reserve(tmpl.size() * 4);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      switch (tmpl[++i]) {
        case 'S': out += c.S; continue;
        case 'D': out += c.D; continue;
        case 'W': out += c.W; continue;
        case 'B': out += "(?-i:\\A|[^" + c.W + "])"; continue;
        case 'U': out += "(?-i:\\A|[^" + c.W + "?&/=.#\\-])"; continue;
        case 'E': out += "(?-i:\\z|[^" + c.W + "])"; continue;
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

}  // namespace velmora
