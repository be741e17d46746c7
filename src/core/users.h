#pragma once
// The user databases of the configuration directory: listing, naming, choosing, clearing and deleting them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/app.h"
#include "records/records.h"

namespace velmora {

// The ids of every "velmora_{id}.db", sorted.
Result<std::vector<std::string>> get_available_users(App& app);

// Whether the user's database file is there; an obstacle to looking counts as not there.
bool user_database_exists(App& app, const std::string& user_id);

// The e-mail address of the first account of an existing user's database; nothing for a user without a
// database (none is created) or without accounts.
Result<std::optional<std::string>> get_account_email_for_user(App& app, const std::string& user_id);

// Makes `user_id` (or nobody) the current user; the idle kept connections of the user before it are
// closed, so no connection of a user who left stays open longer than a command of theirs runs.
void set_current_user(App& app, std::optional<std::string> user_id);

// Removes the user's database with its log and shared-memory files and its key file; refused while the
// database is open in use (idle kept connections to it are closed first). The current user is cleared when it was this one.
Result<void> delete_user_database(App& app, const std::string& user_id);

// The user id, and so the database name, of a new account's address: the address trimmed, with every
// character but a letter or digit of any script, "_" and "-" made "_" (sanitize_user_id). The page asks
// for it before it makes the database of a new account.
std::string user_id_for_email(std::string_view email);

// Saves the account into the current user's database; without a current user, the user is
// user_id_for_email of the account's address.
Result<void> save_account_to_db(App& app, const AccountRecord& account);

// Empties the store's tables in a fixed order and reports each one's outcome.
Result<std::string> clear_database(App& app);

}  // namespace velmora
