/*
 * Turns the current user's stored accounts and mailboxes into the Config the mail code works with,
 * and reads the OpenAI key from the same database. load_config_from_db reads both lists and passes
 * each account through account_from_record, where an unusable port becomes an error text inside
 * the account instead of a failed load. The find functions then search a loaded Config and touch
 * no database. Nothing is cached here: a load or key lookup asks for the current user's database
 * anew, so a change of user shows at the next call.
 */
#include "core/mail_config.h"

#include <fmt/core.h>

#include "common/log.h"
#include "core/core_texts.h"
#include "core/current_user.h"
#include "database/database.h"
#include "database/sql.h"

namespace velmora {

Account account_from_record(const AccountRecord& r) {
  Account a;
  a.id = r.id;
  a.email = r.email;
  a.password = r.password;
  a.server = r.server;
  a.ssl = r.ssl;
  a.enabled = r.enabled;
  // Keeping the low 16 bits of an impossible port would connect to some other service.
  if (r.port >= 1 && r.port <= 65535) a.port = static_cast<std::uint16_t>(r.port);
  else a.config_error = fmt::format(core_texts::kInvalidImapPort.pl, r.email, r.port);
  // An empty SMTP server is how the store keeps "none".
  if (r.smtp_server && !r.smtp_server->empty()) {
    SmtpConfig smtp;
    smtp.server = *r.smtp_server;
    smtp.ssl = r.smtp_ssl;
    // A missing port counts as 465, but a stored 0 is not missing: it fails the range check and
    // sets config_error while smtp.port keeps its default of 465. A sender must therefore look at
    // config_error before using the port.
    int port = r.smtp_port.value_or(465);
    if (port >= 1 && port <= 65535) smtp.port = static_cast<std::uint16_t>(port);
    else smtp.config_error = fmt::format(core_texts::kInvalidSmtpPort.pl, r.email, port);
    a.smtp = std::move(smtp);
  }
  return a;
}

Result<Config> load_config_from_db(App& app) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(fmt::format(core_texts::kInitDatabase.pl, db.error()));
  auto accounts = db->get_accounts();
  // A failed read of either list fails the whole load, so a caller does not get accounts without
  // their mailboxes.
  if (!accounts) return fail(fmt::format(core_texts::kGetAccounts.pl, accounts.error()));
  auto mailboxes = db->get_mailboxes();
  if (!mailboxes) return fail(fmt::format(core_texts::kGetMailboxes.pl, mailboxes.error()));
  Config config;
  for (const auto& r : *accounts) config.accounts.push_back(account_from_record(r));
  for (const auto& m : *mailboxes)
    config.mailboxes.push_back(Mailbox{m.id, m.name, m.mailbox_type, m.account_id, m.enabled});
  return config;
}

Result<std::string> get_openai_api_key_internal(App& app) {
  auto user = get_user_id_from_state(app);
  log::info("DEBUG: Getting OpenAI API key for user_id: {}", user ? *user : std::string("<brak>"));
  auto db = DatabaseManager::open(app.paths, user);
  if (!db) return fail(db.error());
  auto conn = db->get_connection();

  // Only the keys are shown, never a value.
  std::string keys;
  // This list serves the log alone: if preparing, stepping or reading fails, it ends with the keys
  // gathered so far and the lookup below still runs.
  if (auto list = sql::Stmt::prepare(conn.get(), "SELECT key FROM config ORDER BY key")) {
    while (true) {
      auto row = list->step();
      if (!row || !*row) break;
      auto k = list->column_text(0);
      if (!k) break;
      if (!keys.empty()) keys += ", ";
      keys += *k;
    }
  }
  log::info("DEBUG: All config entries: [{}]", keys);

  auto stmt = sql::Stmt::prepare(conn.get(), "SELECT value FROM config WHERE key = 'openai_api_key'");
  if (!stmt) {
    log::info("DEBUG: Error getting API key: {}", stmt.error());
    return fail("Failed to get API key: " + stmt.error());
  }
  auto row = stmt->step();
  if (!row) {
    log::info("DEBUG: Error getting API key: {}", row.error());
    return fail("Failed to get API key: " + row.error());
  }
  // A step that worked but found no row means the setting is absent, which gets its own message,
  // apart from the database errors above.
  if (!*row) {
    log::info("DEBUG: No OpenAI API key found in config table");
    return fail("OpenAI API key not configured");
  }
  auto key = stmt->column_text(0);
  if (!key) {
    log::info("DEBUG: Error getting API key: {}", key.error());
    return fail("Failed to get API key: " + key.error());
  }
  log::info("DEBUG: Retrieved API key (length: {})", key->size());
  return *key;
}

// The pointer leads into config.accounts, so it holds only while that Config lives and its vector
// is unchanged. Disabled accounts are found too; the caller checks enabled.
const Account* find_account(const Config& config, std::string_view email) {
  for (const Account& a : config.accounts)
    if (a.email == email) return &a;
  return nullptr;
}

const Account* find_account_by_id(const Config& config, std::string_view id) {
  for (const Account& a : config.accounts)
    if (a.id == id) return &a;
  return nullptr;
}

const Mailbox* find_mailbox(const Config& config, std::string_view id) {
  for (const Mailbox& m : config.mailboxes)
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace velmora
