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

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// INBOX is case-insensitive on every server; other names are exact.
bool same_folder(std::string_view a, std::string_view b) {
  return a == b || (ascii_iequal(a, "INBOX") && ascii_iequal(b, "INBOX"));
}

// The folder the server's listing offers for a role, if any.
std::optional<std::string> listed_role_folder(imap::ImapSession& session, std::string_view mailbox_type) {
  if (mailbox_type == "inbox") return std::nullopt;
  auto entries = session.list("", "*");
  if (!entries) return std::nullopt;
  std::vector<ListedFolder> folders;
  for (auto& e : *entries)
    if (e) folders.push_back({e->name, e->flags});
  return folder_for_type(folders, mailbox_type);
}

}  // namespace

std::string role_folder(imap::ImapSession& session, const Config& config, const Account& account,
                        std::string_view mailbox_type, std::string_view fallback) {
  if (const Mailbox* m = role_mailbox(config, account, mailbox_type)) return m->name;
  const std::string fixed = fallback.empty() ? map_mailbox_type_to_imap(mailbox_type) : std::string(fallback);
  return listed_role_folder(session, mailbox_type).value_or(fixed);
}

FolderChoice select_mailbox_folder(imap::ImapSession& session, const Mailbox& mailbox) {
  FolderChoice choice{mailbox.name, std::nullopt, {}, false, &mailbox};
  auto own = session.select(mailbox.name);
  if (own) {
    choice.selected = std::move(*own);
    return choice;
  }
  choice.error = own.error();
  if (session.last_error_kind() != imap::ImapErrorKind::refused) return choice;
  // A folder that cannot be listed, or is listed, stays a refusal.
  auto entries = session.list("", "*");
  if (!entries) return choice;
  for (const auto& e : *entries)
    if (e && same_folder(e->name, mailbox.name)) return choice;
  choice.missing = true;
  return choice;
}

FolderChoice select_role_folder(imap::ImapSession& session, const Config& config, const Account& account,
                                std::string_view mailbox_type, std::string_view fallback) {
  std::vector<const Mailbox*> configured;
  if (const Mailbox* main = role_mailbox(config, account, mailbox_type)) {
    configured.push_back(main);
    for (const Mailbox& m : config.mailboxes)
      if (m.account_id == account.id && m.mailbox_type == mailbox_type && &m != main) configured.push_back(&m);
  }
  std::optional<FolderChoice> first_failure;
  for (const Mailbox* m : configured) {
    FolderChoice choice = select_mailbox_folder(session, *m);
    if (choice.selected || !choice.missing) return choice;
    if (!first_failure) first_failure = std::move(choice);
  }

  // No configured folder of the role is on the server: the one the server offers for it. A copy filed
  // there belongs to no configured mailbox until discovery stores that folder.
  FolderChoice choice;
  if (auto listed = listed_role_folder(session, mailbox_type)) {
    choice.name = std::move(*listed);
  } else if (first_failure) {
    return std::move(*first_failure);
  } else if (fallback == "-") {
    choice.name = "-";
    choice.missing = true;
    return choice;
  } else {
    choice.name = fallback.empty() ? map_mailbox_type_to_imap(mailbox_type) : std::string(fallback);
  }
  auto selected = session.select(choice.name);
  if (selected) {
    choice.selected = std::move(*selected);
  } else {
    choice.error = selected.error();
  }
  return choice;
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
