#pragma once
// The texts of reading MIME messages (see common/text.h).
#include "common/text.h"

namespace velmora::parsermime_texts {

// Reading messages.
inline constexpr Text kParseMime{"Błąd parsowania MIME: {}", "MIME parsing error: {1+}"};

}  // namespace velmora::parsermime_texts

// What a mail's field reads as when it has no text: the value the page is given in its place. The
// page shows it in its own language (and every other value of the field as the mail's own text).
namespace velmora::parsermime_texts::placeholders {

inline constexpr Text kNoHeader{"Brak", "None"};
inline constexpr Text kNoPreview{"Brak podglądu", "No preview"};
inline constexpr Text kNoContent{"Brak treści", "No content"};
// The line under a readable content whose message nests its parts deeper than they are read (the
// page shows it in its own language, and passes no note of its own on as the mail's text).
inline constexpr Text kNestedTooDeep{"Dalszej części wiadomości nie pokazano: jest zagnieżdżona zbyt głęboko.",
                                     "The rest of the message is not shown: it is nested too deeply."};

}  // namespace velmora::parsermime_texts::placeholders
