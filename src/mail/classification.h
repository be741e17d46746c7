#pragma once
// Classification runs over the current user's stored mail, by rules or by an AI model, with the AI
// classifier as the user's settings make it and the progress event of a run. Each gives its summary text.
#include <cstdint>
#include <string>

#include "core/app.h"
#include "classify/ai_classifier.h"
#include "common/result.h"
#include "database/database.h"

namespace velmora {

// The classifier from the `ai_models_config` setting (unreadable or absent: the defaults) and, for
// OpenAI, the stored key: its lookup's failure unchanged, "Brak klucza API OpenAI. Ustaw go w
// Settings." when it is empty.
Result<AIMailClassifier> build_ai_classifier(App& app, DatabaseManager& db);

// Sends "ai-classify-progress" with {current, total, phase, classified, errors, done}.
void emit_ai_classify_progress(App& app, std::uint64_t current, std::uint64_t total, const std::string& phase,
                               std::uint64_t classified, std::uint64_t errors, bool done);

// Every mail without a verdict classified by rules.
Result<std::string> classify_all_unclassified_mails(App& app);
// Every mail classified by the AI model, sensitive mail left out; progress events on the way.
Result<std::string> classify_with_ai(App& app);
// One mail classified by the AI model, unless it is sensitive.
Result<std::string> classify_single_mail_with_ai(App& app, const std::string& mail_id);

}  // namespace velmora
