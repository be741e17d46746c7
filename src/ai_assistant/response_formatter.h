#pragma once
// Short chat texts for tool results: lists of mails and contacts, a statistics block, one line per
// result, an error line, a JSON code block and a summary of several results. Stateless; nothing fails.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/function_calling.h"
#include "ai_assistant/tools/contact_tools.h"
#include "ai_assistant/tools/database_query.h"

namespace velmora::ai_assistant {

class ResponseFormatter {
 public:
  static std::string format_email_results(const std::vector<tools::EmailSummary>& mails);
  static std::string format_contact_results(const std::vector<tools::ContactInfo>& contacts);
  static std::string format_email_stats(const tools::EmailStats& stats);
  static std::string format_function_result(const FunctionCallResult& result);
  static std::string format_error(std::string_view error);
  // At most 100 bytes, cut back to a whole character, then "..." when anything was cut.
  static std::string truncate(std::string_view text);
  static std::string format_json(const nlohmann::json& value);
  static std::vector<std::string> extract_email_ids(const nlohmann::json& value);
  static std::string create_summary(const std::vector<FunctionCallResult>& results);
};

}  // namespace velmora::ai_assistant
