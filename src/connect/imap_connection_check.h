#pragma once
// Checking IMAP settings before they are saved: connect, log in, list the folders, log out.
#include <cstdint>
#include <string>

#include "common/result.h"
#include "connect/imap_connect.h"

namespace velmora::imap {

// One attempt, nothing stored. The TLS switch does not turn TLS off: it only makes port 993 without it an
// error (checked once the TCP connection is open) and is shown in the success text. Gives
// "✅ Połączenie IMAP z {server}:{port} dla {email} - OK (znaleziono {n} skrzynek, SSL: {ssl})" or the failed
// step's text.
Result<std::string> test_imap_connection_real(const std::string& email, const std::string& password,
                                              const std::string& server, std::uint16_t port, bool ssl,
                                              const ConnectOptions& options = {});

}  // namespace velmora::imap
