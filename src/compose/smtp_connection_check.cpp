#include "compose/smtp_connection_check.h"

#include <fmt/core.h>

#include <exception>

#include "compose/compose_attachments.h"
#include "compose/smtp_transport.h"

namespace velmora::compose {

Result<std::string> test_smtp_connection_real(const std::string& email, const std::string& password,
                                              const std::string& server, std::uint16_t port, bool ssl) {
  SmtpTransport transport{server, port, ssl, email, password};
  // No limit of the test's own: these are the transport's, so that a silent server cannot hold it forever.
  transport.connect_limit = std::chrono::seconds(60);
  transport.total_limit = std::chrono::seconds(120);

  if (auto ok = smtp_check(transport); !ok) return fail("Błąd tworzenia transportu SMTP: " + ok.error().text);
  auto mailbox = parse_mailbox(email);
  if (!mailbox) return fail("Błąd parsowania from: " + mailbox.error());
  auto message = create_test_message(*mailbox, "Test połączenia SMTP",
                                     "To jest test połączenia SMTP. Możesz usunąć tę wiadomość.");
  if (!message) return fail("Błąd tworzenia wiadomości testowej: " + message.error());

  std::expected<void, SmtpError> sent;
  try {
    sent = smtp_send(transport, *message);
  } catch (const std::exception& e) {
    return fail(fmt::format("Błąd wykonania zadania: {}", e.what()));
  }
  if (!sent) {
    if (sent.error().kind == SmtpFailure::kTransport)
      return fail("Błąd tworzenia transportu SMTP: " + sent.error().text);
    return fail("Błąd połączenia/wysyłania: " + sent.error().text);
  }
  return fmt::format("✅ Połączenie SMTP z {}:{} dla {} - OK (test wysłany)", server, port, email);
}

}  // namespace velmora::compose
