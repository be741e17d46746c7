#pragma once
// The texts of the local HTTP API (see common/text.h).
#include "common/text.h"

namespace velmora::api_texts {

// Starting the listener.
inline constexpr Text kServerThread{"nie można uruchomić wątku serwera: {}", "cannot start the server thread: {1}"};

}  // namespace velmora::api_texts
