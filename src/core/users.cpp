// The user databases: listing, naming, choosing, clearing and deleting them.
#include "core/users.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "core/core_texts.h"
#include "core/current_user.h"
#include "core/store_frame.h"
#include "database/checkpoints.h"
#include "database/database.h"
#include "database/database_texts.h"
#include "database/kept_connections.h"
#include "database/open_registry.h"

namespace velmora {
namespace {

Result<void> remove_if_exists(const std::filesystem::path& p, std::string_view phrase) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  if (!std::filesystem::remove(p, ec) && ec) return fail(std::string(phrase) + ec.message());
  return {};
}

// The names of the database a new account with this address is given: the store's own rule, and the
// one earlier versions of the page used (every character but an ASCII letter, a digit, "_" and "-" as
// "_"), which named the databases they made.
bool names_database(std::string_view email, const std::string& file_id) {
  std::string ascii(email);
  for (char& c : ascii)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  return sanitize_user_id(email) == file_id || ascii == file_id;
}

// Two addresses can give one database name ("x.y@host" and "x_y@host" both "x_y_host"): a new account
// must not move into the store of the address that owns the name, where it would share that store and
// deleting one would delete the other's mail. Accounts already in the store (edits) pass.
Result<void> refuse_shared_name(DatabaseManager& db, const std::string& user_id, const AccountRecord& account) {
  const std::string file_id = sanitize_user_id(user_id);
  const std::string email(trim_ascii(account.email));
  if (!names_database(email, file_id)) return {};
  auto accounts = db.get_accounts();
  if (!accounts) return fail(accounts.error());
  for (const AccountRecord& a : *accounts)
    if (a.id == account.id) return {};
  for (const AccountRecord& a : *accounts) {
    const std::string owner(trim_ascii(a.email));
    if (ascii_iequals(owner, email) || !names_database(owner, file_id)) continue;
    return fail(fmt::format(core_texts::kSharedDatabaseName.pl, email, file_id, owner));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> get_available_users(App& app) {
  auto dir = app.paths.config_dir();
  if (!dir) return fail(fmt::format(database_texts::kGetDataFolder.pl, dir.error()));
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  std::vector<std::string> ids;
  if (!ec) {
    for (const auto& entry : it) {
      auto name = entry.path().filename().string();
      if (!is_valid_utf8(name)) continue;
      if (auto id = user_id_from_db_file_name(name)) ids.push_back(std::move(*id));
    }
  }
  // Sorted, like the adoption of a user, so the list reads the same on every file system.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool user_database_exists(App& app, const std::string& user_id) {
  auto dir = app.paths.config_dir();
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::exists(*dir / ("velmora_" + sanitize_user_id(user_id) + ".db"), ec);
}

Result<std::optional<std::string>> get_account_email_for_user(App& app, const std::string& user_id) {
  // Only users that exist are asked: a lookup must not create a database for an unknown id.
  auto dir = app.paths.config_dir();
  if (!dir) return fail(fmt::format(database_texts::kGetDataFolder.pl, dir.error()));
  if (!user_database_exists(app, user_id)) return std::optional<std::string>();
  auto db = DatabaseManager::open(app.paths, user_id);
  if (!db) return fail(db.error());
  auto accounts = db->get_accounts();
  if (!accounts) return fail(accounts.error());
  if (accounts->empty()) return std::optional<std::string>();
  return std::optional<std::string>(accounts->front().email);
}

void set_current_user(App& app, std::optional<std::string> user_id) {
  auto before = app.current_user.get();
  app.current_user.set(user_id);
  if (!before || before == user_id) return;
  if (auto dir = app.paths.config_dir()) kept_connections::close_idle(*dir / ("velmora_" + sanitize_user_id(*before) + ".db"));
}

Result<void> delete_user_database(App& app, const std::string& user_id) {
  auto dir = app.paths.config_dir();
  if (!dir) return fail(fmt::format(database_texts::kGetDataFolder.pl, dir.error()));
  const std::string safe = sanitize_user_id(user_id);
  const auto db_path = *dir / ("velmora_" + safe + ".db");
  const auto key_path = *dir / ("encryption_" + safe + ".key");
  // No checkpoint opens the files until they are gone (one asked for by a connection that closed
  // meanwhile would open them half-deleted and make the log again).
  const checkpoints::Hold no_checkpoints(db_path);
  // Deleting files under a live connection would leave it writing into a file that no longer exists.
  kept_connections::close_idle(db_path);
  if (is_database_file_open(db_path))
    return fail(fmt::format(core_texts::kDeleteDatabaseFile.pl, core_texts::kDatabaseInUse.pl));
  if (auto r = remove_if_exists(db_path, core_texts::kDeleteDatabaseFile.lead()); !r) return fail(r.error());
  // The log and shared-memory files belong to the deleted database; left behind they would be
  // replayed into a new database of the same id.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = db_path;
    side += suffix;
    if (auto r = remove_if_exists(side, core_texts::kDeleteDatabaseFile.lead()); !r) return fail(r.error());
  }
  if (auto r = remove_if_exists(key_path, core_texts::kDeleteKey.lead()); !r) return fail(r.error());
  auto current = get_user_id_from_state(app);
  if (current && !current->empty() && *current == user_id) app.current_user.set(std::nullopt);
  return {};
}

std::string user_id_for_email(std::string_view email) { return sanitize_user_id(trim_ascii(email)); }

Result<void> save_account_to_db(App& app, const AccountRecord& account) {
  std::string user_id;
  auto current = get_user_id_from_state(app);
  if (current && !only_ascii_white_space(*current)) {
    user_id = *current;
  } else {
    if (trim_ascii(account.email).empty()) return fail(std::string(core_texts::kNoUserForAccount.pl));
    const std::string derived = user_id_for_email(account.email);
    // A user set by another command meanwhile wins over the derived id.
    user_id = app.current_user.set_if_empty(derived);
    if (only_ascii_white_space(user_id)) {
      app.current_user.set(derived);
      user_id = derived;
    }
  }
  auto db = DatabaseManager::open(app.paths, user_id);
  if (!db) return fail(db.error());
  if (auto free = refuse_shared_name(*db, user_id, account); !free) return fail(free.error());
  return db->save_account(account);
}

Result<std::string> clear_database(App& app) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  // A fixed list: no table name ever comes from the page.
  static constexpr const char* kOrder[] = {"mails", "contacts", "agents", "agent_prompts",
                                           "config", "mailboxes", "accounts"};
  std::string report = std::string(core_texts::kDatabaseCleared.pl) + "\n";
  bool first = true;
  for (const char* table : kOrder) {
    if (!first) report += '\n';
    first = false;
    auto r = db->clear_table(table);
    if (r) report += std::string("✅ ") + table;
    else report += fmt::format(core_texts::kClearedTableFailed.pl, table, r.error());
  }
  return report;
}

}  // namespace velmora
