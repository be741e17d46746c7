// A template's forms, built when first needed.
#include "classify/pattern_forms.h"

#include "common/log.h"

namespace velmora {

std::unique_ptr<const re2::RE2> compile_pattern(const std::string& pattern, bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);  // else RE2 folds case with Unicode's simple folding
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // room for the lazy DFA on long bodies
  auto re = std::make_unique<const re2::RE2>(pattern, options);
  if (!re->ok()) log::err("[classifier] wzorzec nie skompilował się: {}", re->error());
  return re;
}

std::unique_ptr<const re2::RE2::Set> compile_pattern_set(const std::vector<std::string>& patterns) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // as each pattern alone: a caller falls back to them when the set is short of it
  auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  for (const std::string& p : patterns) {
    std::string error;
    if (set->Add(p, &error) < 0) {
      log::err("[classifier] wzorzec nie skompilował się: {}", error);
      return nullptr;
    }
  }
  if (!set->Compile()) {
    log::err("[classifier] zestaw wzorców nie skompilował się");
    return nullptr;
  }
  return set;
}

const PatternForm& PatternForms::form(FormKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  std::call_once(once_[k], [&] {
    PatternForm& f = forms_[k];
    if (kind == FormKind::kExact) {
      f.re = compile_pattern(expand_pattern(tmpl_), case_sensitive_);
      return;
    }
    CheckedPattern p = checked_pattern(tmpl_, kind == FormKind::kBounded);
    if (!p.ok || p.groups.empty()) return;
    f.re = compile_pattern(p.pattern, case_sensitive_);
    f.widened = std::move(p.groups);
  });
  return forms_[k];
}

bool vouched_for(const PatternForm& form, const std::vector<re2::StringPiece>& sub, bool case_sensitive) {
  for (const WidenedGroup& g : form.widened) {
    const re2::StringPiece& taken = sub[static_cast<std::size_t>(g.index)];
    if (taken.data() != nullptr && !widened_text_holds(g, std::string_view(taken.data(), taken.size()), !case_sensitive))
      return false;
  }
  return true;
}

bool matches_anywhere(PatternForms& forms, std::string_view text) {
  const re2::StringPiece whole(text.data(), text.size());
  for (const FormKind kind : {FormKind::kChecked, FormKind::kBounded}) {
    const PatternForm& f = forms.form(kind);
    if (!f.re || !f.re->ok()) continue;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(f.re->NumberOfCapturingGroups()) + 1);
    // The form matches wherever the exact one does: no match, no exact match.
    if (!f.re->Match(whole, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size())))
      return false;
    if (vouched_for(f, sub, forms.case_sensitive())) return true;
  }
  const PatternForm& exact = forms.form(FormKind::kExact);
  return !exact.re->ok() || re2::RE2::PartialMatch(whole, *exact.re);
}

}  // namespace velmora
