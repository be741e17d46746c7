#pragma once
// Finding an account's folders on its IMAP server: the session steps one by one (for callers that act or log
// between them), the listing of every folder, the mailbox id a folder name gives, and the listing of folder
// names that the name refresh runs per account.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "connect/connect_texts.h"
#include "connect/imap_client.h"
#include "connect/imap_connect.h"

namespace velmora::imap {

inline constexpr std::string_view kPort993Text = connect_texts::kPort993NeedsTls.pl;

// The TLS switch never turns TLS off; it only makes port 993 without it a configuration error.
Result<void> check_tls_switch(std::uint16_t port, bool ssl);

// The steps of connect_to_imap, separately. Errors: "Błąd połączenia TCP: {}", "Błąd połączenia TLS: {}";
// log_in pauses, then logs in: on running out of time it fails with options.login_timeout_text (else
// kLoginTimeoutText), otherwise with "Błąd logowania IMAP: {}".
Result<TlsSocket> open_tcp(const ImapAccount& account, const ConnectOptions& options);
Result<void> start_tls(TlsSocket& socket, const ImapAccount& account, const ConnectOptions& options);
Result<ImapSession> log_in(TlsSocket socket, const ImapAccount& account, const ConnectOptions& options);

// The folder sessions: port 993 without TLS refused before anything is opened, then connect_to_imap with
// the folder commands' LOGIN time-out text.
Result<ImapSession> open_folder_session(const ImapAccount& account, bool ssl, ConnectOptions options);

// LIST "" * : every folder at every level, one entry per LIST answer in the server's order (an answer the
// client cannot read is an error entry). Fails with "Błąd pobierania listy skrzynek: {}".
Result<std::vector<Result<ListEntry>>> list_every_folder(ImapSession& session);

// One attempt, no retry, with the refresh's log lines: port check, TCP, TLS, pause, LOGIN, LIST, LOGOUT.
// Gives the folder names as listed; a failed LOGOUT fails it with "Błąd wylogowania: {}".
Result<std::vector<std::string>> list_mailbox_names_from_imap(const ImapAccount& account, bool ssl,
                                                              const ConnectOptions& options);

}  // namespace velmora::imap

namespace velmora {

// "{account id}-{folder}", the folder name with every character that is not a Unicode letter or number, "_"
// or "-" replaced by one "_" (an invalid UTF-8 sequence counts as one character), then lower-cased.
std::string derive_mailbox_id(std::string_view account_id, std::string_view folder_name);

}  // namespace velmora
