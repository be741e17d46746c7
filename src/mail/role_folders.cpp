/*
 * Finds the server folder that stands for a mailbox type, and guards stored mails against a folder
 * whose UIDs were renumbered. Configured mailboxes are tried first, then the server's LIST answer,
 * then a fixed name. folder_record reads what the store knows, check_folder_unchanged compares
 * that with a SELECT, and admit_fetched_mails joins the two and records a first UIDVALIDITY.
 * filed_copy_id passes through that same check before it builds an id.
 */
#include "mail/role_folders.h"

#include <algorithm>

#include "common/ascii.h"
#include "connect/mailbox_names.h"
#include "core/current_user.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/sync_state.h"

namespace velmora {

// One pass does both jobs: a mailbox whose id scope equals the bare type wins at once, and the
// first match is only remembered in case none does. The result points into config.mailboxes, so it
// is valid only as long as that vector lives unchanged.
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

// INBOX is case-insensitive on every server; other names are exact.
bool same_folder(std::string_view a, std::string_view b) {
  return a == b || (ascii_iequals(a, "INBOX") && ascii_iequals(b, "INBOX"));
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
  // Error text and kind are both taken before LIST is sent, so that they still describe the
  // SELECT.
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
    // Only a folder found absent lets the search go on. With a main "Spam" missing and "Junk"
    // configured second, "Junk" is selected; had the connection broken at "Spam", that failure is
    // returned at once and the message is not filed in another folder.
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
    // No SELECT was sent on this path, so error stays empty and missing alone tells the caller.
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

namespace {

// Whether the store holds a mail fetched from the folder: one whose id names a UID of it.
Result<bool> holds_fetched_mails(DatabaseManager& db, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                 std::string_view account_email) {
  const std::string email(account_email);
  auto count = db.get_mail_count_for_mailbox(mailbox.mailbox_type, email);
  if (!count) return fail(count.error());
  if (*count == 0) return false;
  auto stored = db.get_mail_read_states(mailbox.mailbox_type, email, *count);
  if (!stored) return fail(stored.error());
  // The rows were asked for by type and account alone, so those of another folder of the same type
  // may be among them; the prefix made from this mailbox's scope tells them apart.
  const std::string prefix = mail_id_prefix(account_email, mail_id_scope(mailboxes, mailbox));
  return std::any_of(stored->begin(), stored->end(),
                     [&](const MailReadState& m) { return folder_mail_uid(prefix, m.id).has_value(); });
}

}  // namespace

Result<FolderRecord> folder_record(DatabaseManager& db, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                   std::string_view account_email) {
  auto state = load_mailbox_sync_state(db, account_email, mailbox.id);
  if (!state) return fail(state.error());
  FolderRecord record;
  if (*state) record.uidvalidity = (*state)->uidvalidity;
  // A recorded UIDVALIDITY settles the matter and spares reading the stored mails;
  // unrecorded_mails then stays false without having been looked at.
  if (record.uidvalidity) return record;
  auto held = holds_fetched_mails(db, mailboxes, mailbox, account_email);
  if (!held) return fail(held.error());
  record.unrecorded_mails = *held;
  return record;
}

Result<FolderRecord> folder_record(App& app, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                   std::string_view account_email) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  return folder_record(*db, mailboxes, mailbox, account_email);
}

// Say 7 is recorded: a folder reporting 7 passes and one reporting 9 is refused as changed. With
// nothing recorded, 9 passes if no fetched mail is stored and is refused as unverified otherwise.
Result<void> check_folder_unchanged(const FolderRecord& expected, const imap::SelectInfo& selected) {
  if (!selected.uidvalidity) return {};
  if (expected.uidvalidity && *expected.uidvalidity != *selected.uidvalidity)
    return fail(std::string(kFolderChangedText));
  if (!expected.uidvalidity && expected.unrecorded_mails) return fail(std::string(kFolderUnverifiedText));
  return {};
}

// Compares the whole text, so a refusal must arrive here unaltered: once wrapped in a longer
// message it no longer counts as one.
bool is_folder_refusal(std::string_view error) { return error == kFolderChangedText || error == kFolderUnverifiedText; }

Result<void> admit_fetched_mails(DatabaseManager& db, std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                 std::string_view account_email, std::optional<std::uint32_t> uidvalidity) {
  if (!uidvalidity) return {};
  auto record = folder_record(db, mailboxes, mailbox, account_email);
  if (!record) return fail(record.error());
  imap::SelectInfo seen;
  seen.uidvalidity = uidvalidity;
  if (auto same = check_folder_unchanged(*record, seen); !same) return same;
  if (record->uidvalidity) return {};
  auto state = load_mailbox_sync_state(db, account_email, mailbox.id);
  if (!state) return fail(state.error());
  // The rest of the saved state is carried over and only the UIDVALIDITY is set. This has to
  // happen before the caller stores its mails: stored without a record, they would make the next
  // call refuse the folder as unverified.
  MailboxSyncState recorded = state->value_or(MailboxSyncState{});
  recorded.uidvalidity = uidvalidity;
  return save_mailbox_sync_state(db, account_email, mailbox.id, recorded);
}

std::optional<std::string> filed_copy_id(DatabaseManager& db, const Config& config, const Account& account,
                                         const Mailbox* mailbox, const imap::AppendUid& filed) {
  // A folder no mailbox is configured for has no record to keep its UIDVALIDITY in: its mails are stored
  // by its synchronisation once discovery configured it.
  if (!filed.uid || !mailbox) return std::nullopt;
  // A failed check is no proof either.
  if (!admit_fetched_mails(db, config.mailboxes, *mailbox, account.email, filed.uidvalidity)) return std::nullopt;
  // The prefix is the one holds_fetched_mails looks for, so a copy filed as UID 42 gets that
  // prefix followed by 42 and counts as a mail of the folder.
  return mail_id_prefix(account.email, mail_id_scope(config.mailboxes, *mailbox)) + std::to_string(*filed.uid);
}

}  // namespace velmora
