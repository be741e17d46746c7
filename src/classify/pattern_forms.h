#pragma once
// A template's built forms (see unicode_classes.h): the checked form, the checked form with exact
// boundaries and the exact form, each built on its first use, once for all threads, so that a process
// builds only what its mail needs and the large exact programs mostly never.
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classify/unicode_classes.h"

namespace velmora {

struct PatternForm {
  std::unique_ptr<const re2::RE2> re;  // none where the template has no such form
  std::vector<WidenedGroup> widened;   // none in the exact form
};

// The forms in the order a search tries them; each later one answers where the one before cannot.
enum class FormKind { kChecked, kBounded, kExact };

// RE2 options of the detector's patterns; a pattern that fails to build is logged.
std::unique_ptr<const re2::RE2> compile_pattern(const std::string& pattern, bool case_sensitive);
// The patterns as one unanchored, case-blind set (which of them can match a text, in one pass); none, and
// a log line, when one of them or the set fails to build.
std::unique_ptr<const re2::RE2::Set> compile_pattern_set(const std::vector<std::string>& patterns);

class PatternForms {
 public:
  PatternForms(std::string tmpl, bool case_sensitive) : tmpl_(std::move(tmpl)), case_sensitive_(case_sensitive) {}

  // The form, built now if it is not yet. A checked form that would widen nothing is none: it would be
  // the exact form.
  const PatternForm& form(FormKind kind);
  const std::string& tmpl() const { return tmpl_; }
  bool case_sensitive() const { return case_sensitive_; }

 private:
  std::string tmpl_;
  bool case_sensitive_;
  std::array<std::once_flag, 3> once_;
  std::array<PatternForm, 3> forms_;
};

// Whether the captures `sub` of a match of `form` hold, in every widened class, only characters that
// the exact class holds: then the match is the exact form's own.
bool vouched_for(const PatternForm& form, const std::vector<re2::StringPiece>& sub, bool case_sensitive);

// Whether the template matches `text` anywhere, as its exact form does; answered by the cheapest form
// that can. A pattern that failed to build matches everything (it cannot clear a text).
bool matches_anywhere(PatternForms& forms, std::string_view text);

}  // namespace velmora
