// The first bytes of a server told apart: TLS record headers, SMTP and IMAP greetings, and what is neither.
#include "common/first_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(FirstBytes, RecordsAndGreetings) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    FirstBytes kind;
  };
  const Case cases[] = {
      {"\x16\x03\x03\x00\x7a"s, FirstBytes::kTlsRecord},   // ServerHello
      {"\x15\x03\x01\x00\x02"s, FirstBytes::kTlsRecord},   // an alert
      {"\x16\x03\x05\x00\x7a"s, FirstBytes::kUnknown},     // no such version
      {"\x18\x03\x03\x00\x01"s, FirstBytes::kUnknown},     // no such record type
      {"220 m", FirstBytes::kSmtpGreeting},
      {"220-mail.example.test ESMTP", FirstBytes::kSmtpGreeting},
      {"554 n", FirstBytes::kSmtpGreeting},
      {"22 ab", FirstBytes::kUnknown},
      {"2201 ", FirstBytes::kUnknown},
      {"* OK ", FirstBytes::kImapGreeting},
      {"* OK [CAPABILITY IMAP4rev1] ready", FirstBytes::kImapGreeting},
      {"* PRE", FirstBytes::kImapGreeting},
      {"* BYE", FirstBytes::kImapGreeting},
      {"* OKAY", FirstBytes::kUnknown},
      {"* NO x", FirstBytes::kUnknown},
      {"HTTP/", FirstBytes::kUnknown},
      {"", FirstBytes::kUnknown},
      {"\x16\x03"s, FirstBytes::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(classify_first_bytes(c.bytes), c.kind);
  }
}

}  // namespace
}  // namespace velmora
