/*
 * Runs an IMAP session step by step, from the port check through TCP, TLS and LOGIN to LIST, and
 * turns folder names into mailbox ids. The socket from open_tcp has to pass start_tls before
 * log_in takes it over, because its reads and writes fail until a handshake has set up TLS. Each
 * step returns its error as finished text, so callers hand it on without wrapping it again. The id
 * derivation at the end needs no connection.
 */
#include "connect/mailbox_discovery.h"
#include "connect/connect_texts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <thread>

#include "common/log.h"
#include "common/utf8.h"

namespace velmora::imap {

Result<void> check_tls_switch(std::uint16_t port, bool ssl) {
  if (port == 993 && !ssl) return fail(std::string(kPort993Text));
  return {};
}

Result<TlsSocket> open_tcp(const ImapAccount& account, const ConnectOptions& options) {
  // The connect limit counts afresh for each address the host resolves to, and name resolution
  // runs outside it: two silent addresses with a limit of 10 s can take 20 s.
  auto socket = TlsSocket::connect_tcp(account.imap_server, account.imap_port, options.timeouts.connect,
                                     options.timeouts.keepalive);
  if (!socket) return fail(fmt::format(connect_texts::kConnectTcp.pl, socket.error()));
  return socket;
}

Result<void> start_tls(TlsSocket& socket, const ImapAccount& account, const ConnectOptions& options) {
  // The deadline is fixed once here, so the io limit covers the whole handshake and not each wait
  // within it. The server name serves both for connecting and for the certificate check.
  if (auto ok = socket.handshake(account.imap_server, Clock::now() + options.timeouts.io); !ok)
    return fail(fmt::format(connect_texts::kConnectTls.pl, ok.error()));
  return {};
}

Result<ImapSession> log_in(TlsSocket socket, const ImapAccount& account, const ConnectOptions& options) {
  // Blocks the calling thread; the pause ends before login() starts, so it does not use up
  // login_limit.
  std::this_thread::sleep_for(options.pause_after_handshake);
  ImapSession session(std::move(socket), options.timeouts);
  if (auto ok = session.login(account.email, account.password, options.login_limit); !ok) {
    // The time-out text goes back bare, without the kLogin wording, so that a caller can recognise
    // it by comparing strings.
    if (session.last_error_kind() == ImapErrorKind::timeout)
      return fail(options.login_timeout_text.value_or(std::string(kLoginTimeoutText)));
    return fail(fmt::format(connect_texts::kLogin.pl, ok.error()));
  }
  return session;
}

Result<ImapSession> open_folder_session(const ImapAccount& account, bool ssl, ConnectOptions options) {
  if (auto ok = check_tls_switch(account.imap_port, ssl); !ok) return fail(ok.error());
  // Fills in the text only when the caller gave none; `options` is a copy, so the caller's own
  // stays as it was.
  if (!options.login_timeout_text) options.login_timeout_text = std::string(kLoginTimeoutText);
  return connect_to_imap(account, options);
}

Result<std::vector<Result<ListEntry>>> list_every_folder(ImapSession& session) {
  auto entries = session.list("", "*");
  if (!entries) return fail(fmt::format(connect_texts::kListMailboxes.pl, entries.error()));
  return entries;
}

Result<std::vector<std::string>> list_mailbox_names_from_imap(const ImapAccount& account, bool ssl,
                                                              const ConnectOptions& options) {
  log::info("[DEBUG] list_mailbox_names_from_imap() - START dla konta: {}", account.email);
  if (auto ok = check_tls_switch(account.imap_port, ssl); !ok) return fail(ok.error());

  log::info("[DEBUG] Łączenie z {}:{}", account.imap_server, account.imap_port);
  auto socket = open_tcp(account, options);
  if (!socket) {
    log::info("[DEBUG] ❌ {}", socket.error());
    return fail(socket.error());
  }
  log::info("[DEBUG] ✅ Połączenie TCP nawiązane");
  if (auto ok = start_tls(*socket, account, options); !ok) {
    log::info("[DEBUG] ❌ {}", ok.error());
    return fail(ok.error());
  }
  log::info("[DEBUG] ✅ Połączenie TLS nawiązane");

  log::info("[DEBUG] Oczekiwanie na inicjalizację połączenia ({}ms)...", options.pause_after_handshake.count());
  log::info("[DEBUG] Logowanie do IMAP (timeout: {}s)...",
            std::chrono::duration_cast<std::chrono::seconds>(options.login_limit).count());
  // `*socket` is moved from here on, whether the login succeeds or not; only the session may be
  // used.
  auto session = log_in(std::move(*socket), account, options);
  if (!session) {
    // Tells a time-out by its text, so this fallback must stay the same as the one in log_in. It
    // only picks the log line; the returned error is the same either way.
    if (session.error() == options.login_timeout_text.value_or(std::string(kLoginTimeoutText)))
      log::info("[DEBUG] ❌ Timeout logowania IMAP ({}s)",
                std::chrono::duration_cast<std::chrono::seconds>(options.login_limit).count());
    else
      log::info("[DEBUG] ❌ {}", session.error());
    return fail(session.error());
  }
  log::info("[DEBUG] ✅ Zalogowano do IMAP");

  log::info("[DEBUG] Pobieranie listy skrzynek z serwera...");
  auto entries = list_every_folder(*session);
  if (!entries) {
    log::info("[DEBUG] ❌ {}", entries.error());
    return fail(entries.error());
  }
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    // One unreadable answer costs only its own folder, so the result can be shorter than the
    // server's list.
    if (!entry) {
      log::info("[DEBUG] ⚠️ Błąd pobierania skrzynki: {}", entry.error());
      continue;
    }
    // Logged before the move below, which leaves entry->name without a dependable value.
    log::info("[DEBUG] Znaleziono skrzynkę: {}", entry->name);
    names.push_back(std::move(entry->name));
  }
  log::info("[DEBUG] Pobrano {} nazw skrzynek z serwera", names.size());

  if (auto ok = session->logout(); !ok) return fail(fmt::format(connect_texts::kLogout.pl, ok.error()));
  log::info("[DEBUG] Wylogowano z IMAP");
  log::info("[DEBUG] list_mailbox_names_from_imap() - KONIEC: {} skrzynek", names.size());
  return names;
}

}  // namespace velmora::imap

namespace velmora {

namespace {

// Combining marks without the alphabetic property fail both tests: "é" written as "e" plus U+0301
// ends up as "e_" in an id, while the single character U+00E9 is kept.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Account "acc1" with folder "Work/Plan 2" gives "acc1-work_plan_2". Different folders can share
// an id: "A/B" and "A B" both end in "a_b".
std::string derive_mailbox_id(std::string_view account_id, std::string_view folder_name) {
  std::string replaced;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(folder_name.data());
  const auto length = static_cast<std::int32_t>(folder_name.size());
  // No step in the loop header: U8_NEXT advances `i` by the length of each sequence.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // an invalid sequence gives a negative c and moves past it
    if (c >= 0 && (c == '_' || c == '-' || is_alphanumeric(c))) append_utf8(replaced, static_cast<char32_t>(c));
    else replaced += '_';
  }
  // Only the folder part is lower-cased; the account id keeps its case.
  return std::string(account_id) + '-' + unicode_lower(replaced);
}

}  // namespace velmora
