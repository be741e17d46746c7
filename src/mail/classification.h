#pragma once
// The classification commands' building blocks: the AI classifier as the user's settings make it, and
// the progress event of a classification run.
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

}  // namespace velmora
