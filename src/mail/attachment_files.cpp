// Reading a mail's stored attachment rows. Kept apart from the file writing so that code which only
// parses and writes attachments does not pull in the store.
#include "database/database.h"
#include "parsermime/attachments.h"

namespace velmora {

Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const AppHandle& app,
                                                               const std::optional<std::string>& user_id,
                                                               const std::string& mail_id) {
  auto db = DatabaseManager::open(app, user_id);
  if (!db) return fail(db.error());
  return db->get_attachments_for_mail(mail_id);
}

}  // namespace velmora
