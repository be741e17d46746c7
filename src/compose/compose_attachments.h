#pragma once
// The send request as the page gives it, its attachments decoded from Base64, and the outgoing MIME message
// built from it with the SMTP envelope taken from its headers. Nothing here touches the network or the store.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "compose/message_id.h"

namespace velmora::compose {

struct AttachmentData {
  std::string filename;
  std::string content_type;
  std::string content;  // standard Base64
};

struct MailData {
  std::string to;
  std::string cc;  // empty when absent
  std::string subject;
  std::string body;
  std::string account_id;
  std::vector<AttachmentData> attachments;
};

// Reads the request from JSON (an object, or an array of the field values in order). Faults read
// "missing field `to`", "invalid type: integer `5`, expected a string", and so on.
Result<MailData> read_mail_data(const nlohmann::json& value);
Result<AttachmentData> read_attachment_data(const nlohmann::json& value);

struct DecodedAttachment {
  std::string filename;
  std::string content_type;
  std::vector<std::uint8_t> data;
};

// "Błąd dekodowania załącznika {}: {}" at the first attachment that is not canonical Base64.
Result<std::vector<DecodedAttachment>> decode_attachments(const std::vector<AttachmentData>& attachments);

// The address with an internationalised domain in its ASCII form (IDNA), as SMTP and a 7-bit header carry
// it; any other address as it is (a local part outside ASCII stays, for the address check to refuse).
std::string with_ascii_domain(std::string_view addr);

// One mailbox: an address alone, or a display name followed by the address in angle brackets.
struct MailAddress {
  std::string name;  // empty when there is none
  std::string addr;
};
// Fails with the reason in English ("missing '@' in address", ...). Refuses CR, LF and NUL anywhere. An
// internationalised domain is given in its ASCII form ("xn--…"), as it is sent.
Result<MailAddress> parse_mailbox(std::string_view text);

// The message ready for the SMTP client: its bytes (7-bit, CRLF lines), the envelope, and the ids it carries.
struct OutgoingMessage {
  std::string bytes;
  std::string sender;                   // the From address
  std::vector<std::string> recipients;  // every To and then every Cc address, in order
  MessageIds ids;                       // its Message-ID always; In-Reply-To and References for a reply
};

// The message while it is built (holds the MIME builder's message).
class MessageDraft {
 public:
  MessageDraft();
  ~MessageDraft();
  MessageDraft(MessageDraft&&) noexcept;
  MessageDraft& operator=(MessageDraft&&) noexcept;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The mailboxes of a recipient text: split at every comma and semicolon, each piece trimmed, empty pieces
// skipped. "Błąd parsowania adresu '{}': {}" at the first piece that is not a mailbox.
Result<std::vector<MailAddress>> parse_recipients(std::string_view text);

// Adds the addresses of `text` (separated by commas or semicolons) to "To", or to "Cc" when `copy` is set.
// "Błąd parsowania adresu '{}': {}" at the first piece that is not a mailbox.
Result<void> add_recipients(MessageDraft& message, std::string_view text, bool copy);

// Errors: "Błąd parsowania from: {}", the address error of add_recipients, "Błąd tworzenia wiadomości: {}"
// (single part) or "Błąd tworzenia wiadomości multipart: {}" (with attachments); a message without any
// recipient fails with the latter two, as does an id of `ids` that is no msg-id. Without a Message-ID in
// `ids` the message gets a new one on the sender's domain.
Result<OutgoingMessage> create_email_with_attachments(std::string_view from, std::string_view to, std::string_view cc,
                                                      std::string_view subject, std::string_view body,
                                                      const std::vector<DecodedAttachment>& attachments,
                                                      const MessageIds& ids = {});

// The test message of the SMTP settings test, from the mailbox to itself.
Result<OutgoingMessage> create_test_message(const MailAddress& mailbox, std::string_view subject,
                                            std::string_view body);

}  // namespace velmora::compose
