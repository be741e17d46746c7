#pragma once
// Removing one stored mail on a connection the caller holds, inside the caller's write transaction: its
// index row first, while the mail row still holds what the index needs to find it, then the row, whose
// attachment rows go with it by cascade. The store's deletions and the assistant's, which works on the
// connection the store lends it, remove a mail this one way.
#include <expected>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "database/search/mail_index.h"

namespace velmora::mail_removal {

// The step that failed, with the engine's text: each caller words the two its own way.
struct Failure {
  enum class Step { kUnindex, kDelete };
  Step step;
  std::string text;
};

// Removes the index row and the row of the mail `mail_id` (`form` read in the same transaction); true
// when a mail had the id, false (and nothing changed) when none had.
std::expected<bool, Failure> remove(sqlite3* db, mail_index::Form form, std::string_view mail_id);

}  // namespace velmora::mail_removal
