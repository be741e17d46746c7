#pragma once
// The texts of reading MIME messages (see common/text.h).
#include "common/text.h"

namespace velmora::parsermime_texts {

// Reading messages.
inline constexpr Text kParseMime{"Błąd parsowania MIME: {}", "MIME parsing error: {1+}"};
inline constexpr Text kNoPreview{"Brak podglądu", "No preview"};

}  // namespace velmora::parsermime_texts
