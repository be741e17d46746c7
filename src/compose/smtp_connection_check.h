#pragma once
// The SMTP settings test: log in with the given settings and send one real test message from the address
// to itself.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace velmora::compose {

// "✅ Połączenie SMTP z {}:{} dla {} - OK (test wysłany)", or the failed step's text.
Result<std::string> test_smtp_connection_real(const std::string& email, const std::string& password,
                                              const std::string& server, std::uint16_t port, bool ssl);

}  // namespace velmora::compose
