/*
 * Holds the user-visible texts of composing and sending mail as compile-time constants, each a
 * Polish wording with its English counterpart. The composing code formats the Polish one with fmt,
 * whose bare braces are filled in argument order, while the English one numbers the same slots
 * from 1. A slot added, dropped or moved therefore has to change in both wordings and at the place
 * that formats it.
 */
#pragma once
// The texts of composing and sending mail (see common/text.h).
#include "common/text.h"

namespace velmora::compose_texts {

// Composing a message.
inline constexpr Text kDecodeAttachment{"Błąd dekodowania załącznika {}: {}", "Error decoding attachment {1}: {2+}"};
// The first slot is the trimmed piece of the recipient list, the second the reason from
// parse_mailbox.
inline constexpr Text kParseAddress{"Błąd parsowania adresu '{}': {}", "Error parsing address '{1}': {2+}"};
inline constexpr Text kParseFrom{"Błąd parsowania from: {}", "Error parsing the sender address: {1+}"};
// This text and the next are chosen between at run time, by whether there are attachments, and get
// one argument. Both must keep a single slot: a second would make fmt throw when the error is
// reported.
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
// A TLS mode that the server on that port does not speak: the lower layer's text says which one it does, and
// what the account form sets for a port.
inline constexpr Text kSmtpPortSpeaksTls{
    "serwer na porcie {} oczekuje TLS od pierwszego bajtu (implicit TLS), a połączenie czekało na powitanie otwartym "
    "tekstem, żeby przejść na STARTTLS; formularz konta ustawia implicit TLS dla portu 465, a STARTTLS dla każdego "
    "innego: podaj port 465 albo port STARTTLS serwera (zwykle 587)",
    "the server on port {1} expects TLS from the first byte (implicit TLS), while the connection waited for a "
    "plain-text greeting to switch to STARTTLS; the account form sets implicit TLS for port 465 and STARTTLS for "
    "every other port: set port 465, or the server's STARTTLS port (usually 587)"};
// The reverse of the case above. It takes two slots, the port and then a closing text, where the
// other takes the port alone.
inline constexpr Text kSmtpPortGreetsPlain{
    "serwer na porcie {} wita się otwartym tekstem (SMTP ze STARTTLS albo bez TLS), a połączenie zaczęło się od TLS "
    "(implicit TLS); formularz konta ustawia implicit TLS dla portu 465, a STARTTLS dla każdego innego: podaj port "
    "STARTTLS serwera (zwykle 587): {}",
    "the server on port {1} greets in plain text (SMTP with STARTTLS, or without TLS), while the connection began "
    "with TLS (implicit TLS); the account form sets implicit TLS for port 465 and STARTTLS for every other port: set "
    "the server's STARTTLS port (usually 587): {2+}"};
// The only text here that reports success; its three slots come in the same order in both
// languages.
inline constexpr Text kSmtpCheckPassed{"✅ Połączenie SMTP z {}:{} dla {} - OK (test wysłany)",
                                       "✅ SMTP connection to {1}:{2} for {3} - OK (test sent)"};

}  // namespace velmora::compose_texts
