#pragma once
#include <optional>
#include <string>

#include "core/app.h"

namespace velmora {

// The current user id; when none is set, adopts the first "velmora_{id}.db" of the configuration
// directory in sorted name order. Never fails: every obstacle gives no user.
std::optional<std::string> get_user_id_from_state(App& app);

// The user id of a database file name "velmora_{id}.db", or nullopt.
std::optional<std::string> user_id_from_db_file_name(std::string_view name);

}  // namespace velmora
