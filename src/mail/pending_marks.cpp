#include "mail/pending_marks.h"

#include <nlohmann/json.hpp>

#include "common/clock_text.h"
#include "mail/imap_mail.h"

namespace velmora {

std::string pending_marks_key(std::string_view account_email, std::string_view mailbox_id) {
  return "pending_marks:" + std::string(account_email) + ":" + std::string(mailbox_id);
}

Result<PendingMarks> load_pending_marks(DatabaseManager& db, std::string_view account_email,
                                        std::string_view mailbox_id) {
  auto row = db.get_config(pending_marks_key(account_email, mailbox_id));
  if (!row) return fail(row.error());
  PendingMarks marks;
  if (!*row) return marks;
  // A row we cannot read holds nothing we could push: it is read as empty rather than blocking the sync.
  auto json = nlohmann::json::parse((*row)->value, nullptr, false);
  if (!json.is_object()) return marks;
  for (const auto& [key, value] : json.items()) {
    auto uid = read_uid_text(key);
    if (uid && value.is_boolean()) marks[*uid] = value.get<bool>();
  }
  return marks;
}

Result<void> save_pending_marks(DatabaseManager& db, std::string_view account_email, std::string_view mailbox_id,
                                const PendingMarks& marks) {
  const std::string key = pending_marks_key(account_email, mailbox_id);
  if (marks.empty()) return db.delete_config(key);
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [uid, seen] : marks) json[std::to_string(uid)] = seen;
  ConfigRecord row;
  row.id = new_uuid_v4();
  row.key = key;
  row.value = json.dump();
  return db.save_config(row);
}

Result<void> hold_pending_mark(DatabaseManager& db, std::string_view account_email, std::string_view mailbox_id,
                               std::uint32_t uid, std::optional<bool> seen) {
  auto marks = load_pending_marks(db, account_email, mailbox_id);
  if (!marks) return fail(marks.error());
  if (seen) {
    (*marks)[uid] = *seen;
  } else if (marks->erase(uid) == 0) {
    return {};
  }
  return save_pending_marks(db, account_email, mailbox_id, *marks);
}

}  // namespace velmora
