#pragma once
// The mail code's view of the current user's accounts and mailboxes, and the stored OpenAI key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "common/result.h"
#include "records/records.h"

namespace velmora {

struct SmtpConfig {
  std::string server;
  std::uint16_t port = 465;
  bool ssl = true;
  // Set when the stored SMTP port is outside 1..65535; whoever sends reports it instead of connecting.
  std::optional<std::string> config_error;
};

struct Account {
  std::string id;
  std::string email;
  std::string password;
  std::string server;
  std::uint16_t port = 0;
  bool ssl = true;
  bool enabled = true;
  std::optional<SmtpConfig> smtp;  // only when the account has a non-empty SMTP server
  // Set when the stored IMAP port is outside 1..65535; whoever connects to the IMAP server reports it
  // instead of connecting somewhere else.
  std::optional<std::string> config_error;
};

struct Mailbox {
  std::string id;
  std::string name;
  std::string mailbox_type;
  std::string account_id;
  bool enabled = true;
};

struct Config {
  std::vector<Account> accounts;   // by e-mail address
  std::vector<Mailbox> mailboxes;  // by mailbox type
};

// One stored account as the mail code uses it.
Account account_from_record(const AccountRecord& record);

Result<Config> load_config_from_db(App& app);

// The first account of the configuration with exactly this e-mail address (byte for byte), or this id; the
// first mailbox with exactly this id. Nothing when there is none.
const Account* find_account(const Config& config, std::string_view email);
const Account* find_account_by_id(const Config& config, std::string_view id);
const Mailbox* find_mailbox(const Config& config, std::string_view id);

// The `openai_api_key` setting; "OpenAI API key not configured" when there is none.
Result<std::string> get_openai_api_key_internal(App& app);

}  // namespace velmora
