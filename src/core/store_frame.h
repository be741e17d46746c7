#pragma once
// The frame every storage command follows: the current user's database opened for one operation,
// the store's error text passed on unchanged, the result as JSON.
#include <type_traits>
#include <utility>

#include "core/dispatch.h"
#include "core/current_user.h"
#include "database/database.h"

namespace velmora {

inline Result<DatabaseManager> open_current_user_db(App& app) {
  return DatabaseManager::open(app.paths, get_user_id_from_state(app));
}

}  // namespace velmora

namespace velmora::commands {

// Opens the current user's database, runs `op` on it, closes it, and gives the JSON reply.
template <class Op>
Result<std::string> with_user_db(App& app, Op&& op) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto result = std::forward<Op>(op)(*db);
  return reply_json(std::move(result));
}

}  // namespace velmora::commands
