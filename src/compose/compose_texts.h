#pragma once
// The texts of composing and sending mail (see common/text.h).
#include "common/text.h"

namespace velmora::compose_texts {

// Composing a message.
inline constexpr Text kDecodeAttachment{"Błąd dekodowania załącznika {}: {}", "Error decoding attachment {1}: {2+}"};
inline constexpr Text kParseAddress{"Błąd parsowania adresu '{}': {}", "Error parsing address '{1}': {2+}"};
inline constexpr Text kParseFrom{"Błąd parsowania from: {}", "Error parsing the sender address: {1+}"};
inline constexpr Text kCreateMessage{"Błąd tworzenia wiadomości: {}", "Error creating the message: {1+}"};
inline constexpr Text kCreateMultipartMessage{"Błąd tworzenia wiadomości multipart: {}",
                                              "Error creating the multipart message: {1+}"};

// Sending, and the SMTP settings check.
inline constexpr Text kCreateSmtpTransport{"Błąd tworzenia transportu SMTP: {}",
                                           "Error creating the SMTP transport: {1+}"};
inline constexpr Text kCreateTestMessage{"Błąd tworzenia wiadomości testowej: {}",
                                         "Error creating the test message: {1+}"};
inline constexpr Text kRunTask{"Błąd wykonania zadania: {}", "Error running the task: {1+}"};
inline constexpr Text kConnectOrSend{"Błąd połączenia/wysyłania: {}", "Connection/sending error: {1+}"};
inline constexpr Text kSmtpCheckPassed{"✅ Połączenie SMTP z {}:{} dla {} - OK (test wysłany)",
                                       "✅ SMTP connection to {1}:{2} for {3} - OK (test sent)"};

}  // namespace velmora::compose_texts
