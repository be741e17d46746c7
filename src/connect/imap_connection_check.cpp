#include "connect/imap_connection_check.h"

#include <fmt/core.h>

#include "connect/mailbox_discovery.h"
#include "connect/connect_texts.h"

namespace velmora::imap {

Result<std::string> test_imap_connection_real(const std::string& email, const std::string& password,
                                              const std::string& server, std::uint16_t port, bool ssl,
                                              const ConnectOptions& options) {
  const ImapAccount account{email, password, server, port};
  auto socket = open_tcp(account, options);
  if (!socket) return fail(socket.error());
  // Only a reachable server gets the configuration error, so that an unreachable one is reported as such.
  if (auto ok = check_tls_switch(port, ssl); !ok) return fail(ok.error());
  if (auto ok = start_tls(*socket, account, options); !ok) return fail(ok.error());
  auto session = log_in(std::move(*socket), account, options);
  if (!session) return fail(session.error());
  auto entries = list_every_folder(*session);
  if (!entries) return fail(entries.error());
  // Every answer counts, also one the client could not read.
  const std::size_t folders = entries->size();
  if (auto ok = session->logout(); !ok) return fail(fmt::format(connect_texts::kLogout.pl, ok.error()));
  return fmt::format(connect_texts::kImapCheckPassed.pl, server, port, email, folders, ssl ? "true" : "false");
}

}  // namespace velmora::imap
