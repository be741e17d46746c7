/*
 * Tries SMTP settings by sending a real message through them. The local steps come first:
 * smtp_check on the settings, parsing of the address, building of the message; only then does
 * smtp_send open a connection. The first failure ends the run with a text for that step.
 */
#include "compose/smtp_connection_check.h"

#include <fmt/core.h>

#include <exception>

#include "compose/compose_attachments.h"
#include "compose/compose_texts.h"
#include "compose/smtp_transport.h"

namespace velmora::compose {

Result<std::string> test_smtp_connection_real(const std::string& email, const std::string& password,
                                              const std::string& server, std::uint16_t port, bool ssl) {
  SmtpTransport transport{server, port, ssl, email, password};
  // No limit of the test's own: these are the transport's, so that a silent server cannot hold it forever.
  transport.connect_limit = std::chrono::seconds(60);
  // This limit takes in the connecting too: 50 seconds spent there leave 70 for login and sending.
  transport.total_limit = std::chrono::seconds(120);

  if (auto ok = smtp_check(transport); !ok) return fail(fmt::format(compose_texts::kCreateSmtpTransport.pl, ok.error().text));
  auto mailbox = parse_mailbox(email);
  if (!mailbox) return fail(fmt::format(compose_texts::kParseFrom.pl, mailbox.error()));
  auto message = create_test_message(*mailbox, "Test połączenia SMTP",
                                     "To jest test połączenia SMTP. Możesz usunąć tę wiadomość.");
  if (!message) return fail(fmt::format(compose_texts::kCreateTestMessage.pl, message.error()));

  std::expected<void, SmtpError> sent;
  try {
    sent = smtp_send(transport, *message);
  } catch (const std::exception& e) {
    return fail(fmt::format(compose_texts::kRunTask.pl, e.what()));
  }
  if (!sent) {
    // smtp_send checks the settings again and reports trouble there as kTransport, so it gets the
    // same text as a failed smtp_check; refusals and timeouts take the other one.
    if (sent.error().kind == SmtpFailure::kTransport)
      return fail(fmt::format(compose_texts::kCreateSmtpTransport.pl, sent.error().text));
    return fail(fmt::format(compose_texts::kConnectOrSend.pl, sent.error().text));
  }
  return fmt::format(compose_texts::kSmtpCheckPassed.pl, server, port, email);
}

}  // namespace velmora::compose
