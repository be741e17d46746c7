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
  for (auto [words, type] : {std::pair<std::initializer_list<std::string_view>, std::string_view>{{"sent"}, "sent"},
                             {{"draft"}, "drafts"},
                             {{"trash"}, "trash"},
                             {{"archive"}, "archive"},
                             {{"spam", "junk"}, "spam"}}) {
    for (std::string_view w : words) {
      if (has(w)) {
        log::info("[map_imap_name_to_type] DEBUG: {} -> {}", imap_name, type);
        return std::string(type);
      }
    }
  }
  log::info("[map_imap_name_to_type] DEBUG: {} -> inbox (domyślne - NIE ROZPOZNANO!)", imap_name);
  return "inbox";
}

}  // namespace velmora
