#include "connect/mailbox_names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/log.h"

namespace velmora {

std::string map_imap_name_to_type(std::string_view imap_name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(imap_name.data(), static_cast<std::int32_t>(imap_name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (lower == "inbox") {
    log::info("[map_imap_name_to_type] DEBUG: {} -> inbox (dokładne dopasowanie)", imap_name);
    return "inbox";
  }
  struct Rule {
    std::string_view word;
    std::string_view type;
  };
  // In this order: a name holding several of the words takes the first.
  static constexpr Rule kRules[] = {{"sent", "sent"},       {"draft", "drafts"}, {"trash", "trash"},
                                    {"archive", "archive"}, {"spam", "spam"},    {"junk", "spam"}};
  for (const Rule& rule : kRules) {
    if (has(rule.word)) {
      log::info("[map_imap_name_to_type] DEBUG: {} -> {}", imap_name, rule.type);
      return std::string(rule.type);
    }
  }
  log::info("[map_imap_name_to_type] DEBUG: {} -> inbox (domyślne - NIE ROZPOZNANO!)", imap_name);
  return "inbox";
}

}  // namespace velmora
