// Classification runs over the stored mail: the rule classifier over unclassified mail, and the AI classifier
// over all mail or one mail, with the progress event of the long run. Verdicts go into the `sender_type` column
// alone, so mail deleted or changed while a run works is neither brought back nor reverted.
#include "mail/classification.h"

#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "classify/classifier.h"
#include "common/log.h"
#include "database/sender_type.h"
#include "core/mail_config.h"
#include "core/store_frame.h"
#include "mail/mail_texts.h"

namespace velmora {

Result<AIMailClassifier> build_ai_classifier(App& app, DatabaseManager& db) {
  std::optional<std::string> config_value;
  if (auto row = db.get_config("ai_models_config"); row && *row) config_value = (*row)->value;
  AIClassifierSettings settings = ai_classifier_settings(config_value);
  std::string key;
  if (settings.provider == "openai") {
    auto stored = get_openai_api_key_internal(app);
    if (!stored) return fail(stored.error());
    if (stored->empty()) return fail(std::string(mail_texts::kNoOpenAIKeySettings.pl));
    key = std::move(*stored);
  }
  return AIMailClassifier::new_with_provider(std::move(settings.provider), std::move(key), std::move(settings.model),
                                             std::move(settings.endpoint));
}

void emit_ai_classify_progress(App& app, std::uint64_t current, std::uint64_t total, const std::string& phase,
                               std::uint64_t classified, std::uint64_t errors, bool done) {
  const nlohmann::ordered_json payload{{"current", current}, {"total", total},   {"phase", phase},
                                       {"classified", classified}, {"errors", errors}, {"done", done}};
  app.emit("ai-classify-progress", payload.dump());
}

namespace {

constexpr std::string_view kSensitiveSkipped = mail_texts::kSensitiveSkipped.pl;

// Mail that must not reach an AI service: flagged before, or carrying credentials now. A new finding is
// flagged in the store; a failed flag update changes nothing about the skip.
bool skip_as_sensitive(DatabaseManager& db, const MailRecord& mail) {
  if (mail.ai_sensitive) return true;
  if (!is_ai_sensitive_mail(mail)) return false;
  (void)db.set_mail_ai_sensitive(mail.id, true);
  return true;
}

}  // namespace

Result<std::string> classify_all_unclassified_mails(App& app) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto mails = db->get_all_mails();
  if (!mails) return fail(fmt::format(mail_texts::kGetMails.pl, mails.error()));
  log::info("[classify_all_unclassified_mails] Znaleziono {} maili do przetworzenia", mails->size());
  std::uint64_t saved = 0, failed = 0;
  for (const auto& mail : *mails) {
    // A mail saved without a verdict holds the empty text; only a real verdict is kept.
    if (mail.sender_type && !mail.sender_type->empty()) continue;
    auto verdict = MailClassifier::classify(mail);
    if (!verdict) continue;
    // Only while the mail still exists and nobody gave it a verdict since it was read.
    auto written = set_mail_sender_type_if_unset(*db, mail.id, *verdict);
    if (!written) {
      log::err("[classify_all_unclassified_mails] ❌ Błąd aktualizacji maila {}: {}", mail.id, written.error());
      ++failed;
      continue;
    }
    if (!*written) continue;
    ++saved;
    if (saved % 100 == 0) log::info("[classify_all_unclassified_mails] Sklasyfikowano {} maili...", saved);
  }
  log::info("[classify_all_unclassified_mails] KONIEC: sklasyfikowano {}, błędy: {}", saved, failed);
  if (failed == 0) return fmt::format(mail_texts::kClassified.pl, saved);
  return fmt::format(mail_texts::kClassifiedWithErrors.pl, saved, failed);
}

Result<std::string> classify_with_ai(App& app) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto classifier = build_ai_classifier(app, *db);
  if (!classifier) return fail(classifier.error());
  auto mails = db->get_all_mails();
  if (!mails) return fail(fmt::format(mail_texts::kGetMails.pl, mails.error()));
  if (mails->empty()) return std::string(mail_texts::kNothingToClassify.pl);

  const std::uint64_t total = mails->size();
  std::uint64_t current = 0, classified = 0, errors = 0, skipped = 0;
  auto progress = [&](std::string_view phase) {
    if (current % 5 == 0 || current >= total)
      emit_ai_classify_progress(app, current, total, std::string(phase), classified, errors, current >= total);
  };
  log::info("[classify_with_ai] Klasyfikuję {} maili za pomocą AI", total);
  emit_ai_classify_progress(app, 0, total, std::string(mail_texts::kPhasePreparing.pl), 0, 0, false);

  std::vector<MailRecord> to_classify;
  for (auto& mail : *mails) {
    if (skip_as_sensitive(*db, mail)) {
      ++skipped;
      ++current;
      progress(mail_texts::kPhaseSkippingSensitive.pl);
      continue;
    }
    to_classify.push_back(std::move(mail));
  }
  mails->clear();

  const std::span<const MailRecord> all(to_classify);
  for (std::size_t start = 0; start < all.size(); start += kAIBatchSize) {
    auto group = all.subspan(start, std::min(kAIBatchSize, all.size() - start));
    auto verdicts = classifier->classify_batch(group);
    if (!verdicts) return fail(fmt::format(mail_texts::kAIClassification.pl, verdicts.error()));
    for (const auto& [id, verdict] : *verdicts) {
      if (verdict) {
        auto written = update_mail_sender_type(*db, id, *verdict);
        if (!written) {
          log::err("[classify_with_ai] ❌ Błąd aktualizacji maila {}: {}", id, written.error());
          ++errors;
        } else if (*written) {
          ++classified;
        }
        // Not written: the mail was deleted during the run and stays deleted.
      }
      ++current;
      progress(mail_texts::kPhaseClassifying.pl);
    }
  }

  emit_ai_classify_progress(app, current, total, std::string(mail_texts::kPhaseFinished.pl), classified, errors, true);
  log::info("[classify_with_ai] KONIEC: sklasyfikowano {}, błędy: {}", classified, errors);
  if (errors == 0)
    return fmt::format(mail_texts::kAIClassified.pl, classified, skipped);
  return fmt::format(mail_texts::kAIClassifiedWithErrors.pl, classified, skipped, errors);
}

Result<std::string> classify_single_mail_with_ai(App& app, const std::string& mail_id) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto found = db->get_mail_by_id(mail_id);
  if (!found) return fail(fmt::format(mail_texts::kGetMail.pl, found.error()));
  if (!*found) return fail(fmt::format(mail_texts::kNoMailWithId.pl, mail_id));
  const MailRecord& mail = **found;
  if (skip_as_sensitive(*db, mail)) return std::string(kSensitiveSkipped);

  auto classifier = build_ai_classifier(app, *db);
  if (!classifier) return fail(classifier.error());
  auto verdict = classifier->classify(mail);
  if (!verdict) return fail(verdict.error());
  if (!*verdict) return std::string(mail_texts::kNoClearVerdict.pl);

  auto written = update_mail_sender_type(*db, mail.id, **verdict);
  if (!written) return fail(fmt::format(mail_texts::kSaveClassification.pl, written.error()));
  // Deleted while the model was asked: nothing was stored, so no success is reported.
  if (!*written) return fail(fmt::format(mail_texts::kSaveClassification.pl, fmt::format(mail_texts::kNoMailWithId.pl, mail_id)));
  return fmt::format(mail_texts::kClassifiedAs.pl, **verdict);
}

}  // namespace velmora
