#pragma once
// The texts the shell shows on its own (see common/text.h). The page names the texts of the dialogs it
// asks for, in its language; the chooser that a file input of the page opens is one it cannot name, so
// the shell titles it in the language the page shows (its document's `lang`).
#include "common/text.h"

namespace velmora::shell_texts {

inline constexpr Text kPageChooserTitle{"Otwórz", "Open"};
inline constexpr Text kPageChooserAccept{"_Otwórz", "_Open"};
inline constexpr Text kPageChooserCancel{"_Anuluj", "_Cancel"};

}  // namespace velmora::shell_texts
