#pragma once
// The texts of the AI classifier (see common/text.h).
#include "common/text.h"

namespace velmora::classify_texts {

// The AI classifier.
inline constexpr Text kUnsupportedProvider{"Nieobsługiwany provider klasyfikacji: {}",
                                           "Unsupported classification provider: {1}"};
inline constexpr Text kNoOpenAIKey{"Brak klucza API OpenAI", "No OpenAI API key"};
inline constexpr Text kConnectOpenAI{"Błąd połączenia z OpenAI: {}", "Error connecting to OpenAI: {1+}"};
inline constexpr Text kParseAnswer{"Błąd parsowania odpowiedzi: {}", "Error parsing the answer: {1+}"};
inline constexpr Text kNoOpenAIContent{"Brak treści w odpowiedzi OpenAI", "No content in the OpenAI answer"};
inline constexpr Text kConnectOllama{"Błąd połączenia z Ollama: {}", "Error connecting to Ollama: {1+}"};
inline constexpr Text kParseOllamaAnswer{"Błąd parsowania odpowiedzi Ollama: {}",
                                         "Error parsing the Ollama answer: {1+}"};
inline constexpr Text kNoOllamaContent{"Brak treści w odpowiedzi Ollama", "No content in the Ollama answer"};

// Its requests.
inline constexpr Text kInvalidUrl{"URL nieprawidłowy: {}", "Invalid URL: {1+}"};
inline constexpr Text kOnlyHttpAndHttps{"obsługiwane są tylko http i https", "only http and https are supported"};
inline constexpr Text kKeyOnlyEncrypted{"odmowa wysłania klucza API bez szyfrowania: klucz wysyłany jest tylko przez HTTPS lub do adresu lokalnego (127.0.0.1, ::1, localhost)",
                                        "refusing to send the API key unencrypted: the key is sent only over HTTPS or to a local address (127.0.0.1, ::1, localhost)"};
inline constexpr Text kLineBreakInHeader{"nieprawidłowy nagłówek żądania: znak końca wiersza w wartości",
                                         "invalid request header: a line break in the value"};
inline constexpr Text kNoHttpClient{"nie można utworzyć klienta HTTP", "cannot create the HTTP client"};

}  // namespace velmora::classify_texts
