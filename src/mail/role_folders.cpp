#include "mail/role_folders.h"

#include "connect/mailbox_names.h"
#include "core/current_user.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/sync_state.h"

namespace velmora {

const Mailbox* role_mailbox(const Config& config, const Account& account, std::string_view mailbox_type) {
  const Mailbox* first = nullptr;
  for (const Mailbox& m : config.mailboxes) {
    if (m.account_id != account.id || m.mailbox_type != mailbox_type) continue;
    if (mail_id_scope(config.mailboxes, m) == mailbox_type) return &m;
    if (!first) first = &m;
  }
  return first;
}

std::string role_folder(imap::ImapSession& session, const Config& config, const Account& account,
                        std::string_view mailbox_type, std::string_view fallback) {
  if (const Mailbox* m = role_mailbox(config, account, mailbox_type)) return m->name;
  const std::string fixed = fallback.empty() ? map_mailbox_type_to_imap(mailbox_type) : std::string(fallback);
  if (mailbox_type == "inbox") return fixed;
  if (auto entries = session.list("", "*")) {
    std::vector<ListedFolder> folders;
    for (auto& e : *entries)
      if (e) folders.push_back({e->name, e->flags});
    if (auto found = folder_for_type(folders, mailbox_type)) return *found;
  }
  return fixed;
}

Result<std::optional<std::uint32_t>> synced_uidvalidity(App& app, std::string_view account_email,
                                                        std::string_view mailbox_id) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  auto state = load_mailbox_sync_state(*db, account_email, mailbox_id);
  if (!state) return fail(state.error());
  if (!*state) return std::optional<std::uint32_t>();
  return (*state)->uidvalidity;
}

Result<void> check_folder_unchanged(const std::optional<std::uint32_t>& expected, const imap::SelectInfo& selected) {
  if (expected && selected.uidvalidity && *expected != *selected.uidvalidity)
    return fail(std::string(kFolderChangedText));
  return {};
}

}  // namespace velmora
