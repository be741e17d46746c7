#pragma once
// The texts of the IMAP client's sessions (see common/text.h).
#include "common/text.h"

namespace velmora::connect_texts {

// Opening an IMAP session.
inline constexpr Text kConnectTcp{"Błąd połączenia TCP: {}", "TCP connection error: {1+}"};
inline constexpr Text kConnectTls{"Błąd połączenia TLS: {}", "TLS connection error: {1+}"};
inline constexpr Text kLogin{"Błąd logowania IMAP: {}", "IMAP login error: {1+}"};
inline constexpr Text kLoginTimedOut{"Błąd logowania IMAP (timeout {}s): {}", "IMAP login error (timeout {1}s): {2+}"};
inline constexpr Text kLoginTimeout{"Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund",
                                    "IMAP login timeout - the server did not answer within 30 seconds"};
// TLS begun with a server that greets in plain text on that port; the TLS switch changes nothing of it.
inline constexpr Text kPlainImapPort{
    "serwer na porcie {} wita się otwartym tekstem (IMAP bez TLS albo ze STARTTLS), a połączenie IMAP jest zawsze "
    "szyfrowane TLS od pierwszego bajtu, niezależnie od przełącznika SSL/TLS: podaj port IMAP z TLS (zwykle 993): {}",
    "the server on port {1} greets in plain text (IMAP without TLS, or with STARTTLS), while the IMAP connection is "
    "always encrypted with TLS from the first byte, whatever the SSL/TLS switch says: set the server's IMAP port with "
    "TLS (usually 993): {2+}"};
inline constexpr Text kPort993NeedsTls{"Port 993 wymaga włączonego SSL/TLS", "Port 993 requires SSL/TLS to be enabled"};
inline constexpr Text kSelectMailbox{"Błąd wyboru skrzynki {}: {}", "Error selecting mailbox {1}: {2+}"};
inline constexpr Text kLogout{"Błąd wylogowania: {}", "Logout error: {1+}"};

// Waiting for new mail in IDLE.
inline constexpr Text kIdleStart{"Błąd startu IDLE dla {}: {}", "Error starting IDLE for {1}: {2+}"};
inline constexpr Text kIdle{"Błąd IDLE: {}", "IDLE error: {1+}"};
inline constexpr Text kIdleDone{"Błąd zakończenia IDLE: {}", "Error ending IDLE: {1+}"};
inline constexpr Text kIdleRestart{"Błąd restartu IDLE: {}", "Error restarting IDLE: {1+}"};

// The folders of an account and the IMAP settings check.
inline constexpr Text kListMailboxes{"Błąd pobierania listy skrzynek: {}", "Error fetching the mailbox list: {1+}"};
inline constexpr Text kImapCheckPassed{"✅ Połączenie IMAP z {}:{} dla {} - OK (znaleziono {} skrzynek, SSL: {})",
                                       "✅ IMAP connection to {1}:{2} for {3} - OK ({4|mailbox|mailboxes} found, SSL: {5})"};

}  // namespace velmora::connect_texts
