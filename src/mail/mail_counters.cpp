/*
 * Turns the store's mail counts into totals for each configured folder and for each kind, a pair
 * of mailbox type and account address, and narrows a list read to one folder. count_stored_mails
 * loads the configuration from the store, adds the mail_counts rows up into kinds, and keeps
 * separate keys just for kinds that several folders share. count_mails then gives a lone folder
 * its kind's whole total and splits a shared kind by FolderMembership. narrow_to_folder builds its
 * filter from the same class, so a folder's count and its list rest on one ownership rule.
 */
#include "mail/mail_counters.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/core.h>

#include "common/json_writer.h"
#include "core/core_texts.h"
#include "database/database_texts.h"
#include "database/sql.h"
#include "mail/imap_mail.h"
#include "mail/mail_texts.h"

namespace velmora {

void write_json(std::string& out, const FolderCount& c) {
  JsonObject(out).text("mailbox_id", c.mailbox_id).number("total", c.total).number("unread", c.unread);
}

void write_json(std::string& out, const KindCount& c) {
  JsonObject(out)
      .text("mailbox_type", c.mailbox_type)
      .text("account_email", c.account_email)
      .number("total", c.total)
      .number("unread", c.unread);
}

void write_json(std::string& out, const MailCounters& c) {
  JsonObject(out)
      .value("folders", [&](std::string& o) { write_json(o, c.folders); })
      .value("kinds", [&](std::string& o) { write_json(o, c.kinds); });
}

namespace {

using KindKey = std::pair<std::string, std::string>;

// The folders of each (type, address) of the configuration, as indexes into `folders`.
std::map<KindKey, std::vector<std::size_t>> folders_by_kind(const Config& config) {
  std::map<KindKey, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < config.mailboxes.size(); ++i) {
    const Mailbox& m = config.mailboxes[i];
    // A mailbox whose account is not in the configuration joins no kind, so its folder count stays
    // at zero.
    if (const Account* account = find_account_by_id(config, m.account_id))
      out[{m.mailbox_type, account->email}].push_back(i);
  }
  return out;
}

}  // namespace

// Adds the keys up per type and address, listed in that order because the map sorts them. For
// example, a key of 3 unread mails and one of 5 read mails of the same kind give total 8, unread
// 3.
std::vector<KindCount> count_kinds(std::span<const MailCountKey> mails) {
  std::map<KindKey, KindCount> kinds;
  for (const MailCountKey& mail : mails) {
    auto [kind, fresh] = kinds.try_emplace({mail.mailbox_type, mail.account_email});
    if (fresh) {
      kind->second.mailbox_type = mail.mailbox_type;
      kind->second.account_email = mail.account_email;
    }
    kind->second.total += mail.count;
    kind->second.unread += mail.unread ? mail.count : 0;
  }
  std::vector<KindCount> out;
  for (auto& [key, kind] : kinds) out.push_back(std::move(kind));
  return out;
}

std::vector<std::pair<std::string, std::string>> kinds_of_several_folders(const Config& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, folders] : folders_by_kind(config))
    if (folders.size() > 1) out.push_back(key);
  return out;
}

// `mails` matters just for kinds of several folders; keys of other kinds are passed over, so a
// caller may leave them out.
MailCounters count_mails(std::vector<KindCount> kinds, std::span<const MailCountKey> mails, const Config& config) {
  MailCounters out;
  // One entry per mailbox in configuration order, so that the indexes from folders_by_kind also
  // address this list.
  for (const Mailbox& m : config.mailboxes) out.folders.push_back({m.id, 0, 0});
  const auto by_kind = folders_by_kind(config);
  for (const KindCount& kind : kinds) {
    auto folders = by_kind.find({kind.mailbox_type, kind.account_email});
    // A kind without a folder still appears in the answer's kinds; one with several folders is
    // split below.
    if (folders == by_kind.end() || folders->second.size() != 1) continue;
    out.folders[folders->second.front()].total = kind.total;
    out.folders[folders->second.front()].unread = kind.unread;
  }
  // The kinds of several folders: each mail in the folder that owns its id, if any.
  std::map<KindKey, std::vector<std::pair<FolderMembership, std::size_t>>> shared;
  for (const auto& [key, folders] : by_kind) {
    if (folders.size() < 2) continue;
    auto& rules = shared[key];
    for (std::size_t i : folders) rules.push_back({FolderMembership(config.mailboxes, config.mailboxes[i], key.second), i});
  }
  for (const MailCountKey& mail : mails) {
    auto rules = shared.find({mail.mailbox_type, mail.account_email});
    if (rules == shared.end()) continue;
    for (const auto& [membership, slot] : rules->second) {
      if (!membership.owns(mail.id)) continue;
      out.folders[slot].total += mail.count;
      out.folders[slot].unread += mail.unread ? mail.count : 0;
      // The first owner in configuration order takes the key, so no mail counts in two folders. A
      // key that no folder owns counts in its kind alone, and the folders may then add up to less
      // than the kind.
      break;
    }
  }
  out.kinds = std::move(kinds);
  return out;
}

namespace {

// The store's own accounts and mailboxes.
Result<Config> stored_config(DatabaseManager& db) {
  auto accounts = db.get_accounts();
  if (!accounts) return fail(fmt::format(core_texts::kGetAccounts.pl, accounts.error()));
  auto mailboxes = db.get_mailboxes();
  if (!mailboxes) return fail(fmt::format(core_texts::kGetMailboxes.pl, mailboxes.error()));
  Config config;
  for (const auto& r : *accounts) config.accounts.push_back(account_from_record(r));
  for (const auto& m : *mailboxes)
    config.mailboxes.push_back(Mailbox{m.id, m.name, m.mailbox_type, m.account_id, m.enabled});
  return config;
}

}  // namespace

// Sets one of two filters in `read`, and leaves `read` untouched when it fails. The id alone is
// not enough: the type and address must also match the stored folder.
Result<void> narrow_to_folder(DatabaseManager& db, const std::string& mailbox_id, const std::string& mailbox_type,
                              const std::string& account_email, MailListRead& read) {
  auto config = stored_config(db);
  if (!config) return fail(config.error());
  const Mailbox* mailbox = nullptr;
  for (const Mailbox& m : config->mailboxes)
    if (m.id == mailbox_id) mailbox = &m;
  const Account* account = mailbox ? find_account_by_id(*config, mailbox->account_id) : nullptr;
  // A missing mailbox leaves `account` null too, so this first test also guards the use of
  // `mailbox` after it.
  if (!account || mailbox->mailbox_type != mailbox_type || account->email != account_email)
    return fail(fmt::format(mail_texts::kMailboxNotFound.pl, mailbox_id));
  const FolderMembership membership(config->mailboxes, *mailbox, account_email);
  // The main folder is described by the prefixes of the other folders, and any other folder by its
  // own prefix.
  if (membership.is_main()) read.other_prefixes = membership.other_prefixes();
  else read.folder_prefix = membership.own_prefix();
  return {};
}

Result<MailCounters> count_stored_mails(DatabaseManager& db) {
  constexpr std::string_view kError = database_texts::kCountMails.lead();
  auto stored = stored_config(db);
  if (!stored) return fail(stored.error());
  const Config& config = *stored;

  // Declared before the statement, so it is destroyed after it: the statement never outlives its
  // connection.
  auto conn = db.get_connection();
  // The store keeps the numbers per type, address, read state and folder scope (its mail_counts,
  // kept by triggers): a few rows, however many mails there are. The flag is kept as stored and read
  // tolerantly here.
  auto stmt = sql::Stmt::prepare(conn.get(), "SELECT mailbox_type, account_email, unread, scope, total FROM mail_counts");
  if (!stmt) return fail(std::string(kError) + stmt.error());
  std::map<KindKey, KindCount> kinds;
  std::vector<MailCountKey> keys;
  const auto several = kinds_of_several_folders(config);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::string(kError) + row.error());
    if (!*row) break;
    auto type = stmt->column_text(0);
    auto email = stmt->column_text(1);
    auto scope = stmt->column_text(3);
    if (!type || !email || !scope)
      return fail(std::string(kError) + (!type ? type.error() : !email ? email.error() : scope.error()));
    const auto total = stmt->column_int64(4);
    // Rows without mails would add an empty kind, and a negative total would wrap in the unsigned
    // cast below: -1 would become 4294967295.
    if (total <= 0) continue;
    const auto n = static_cast<std::uint32_t>(total);
    const bool unread = DatabaseManager::parse_unread_from_row(stmt->get(), 2);
    // Rows of one kind differ in read state and scope, so they meet here in a single entry.
    auto [kind, fresh] = kinds.try_emplace({*type, *email});
    if (fresh) {
      kind->second.mailbox_type = *type;
      kind->second.account_email = *email;
    }
    kind->second.total += n;
    if (unread) kind->second.unread += n;
    // The kind's sums are already taken above; a kind with at most one folder needs no key, which
    // keeps the ownership checks to shared kinds.
    if (std::find(several.begin(), several.end(), KindKey{*type, *email}) == several.end()) continue;
    // A mail id of the scope, standing for all of them: the scope with a UID, or none for a scope that
    // names no folder.
    std::string id = scope->empty() ? std::string() : *scope + "0";
    // The type and address are moved out here, so this stays their last use in the pass.
    keys.push_back({std::move(id), std::move(*type), std::move(*email), unread, n});
  }
  std::vector<KindCount> listed;
  for (auto& [key, kind] : kinds) listed.push_back(std::move(kind));
  return count_mails(std::move(listed), keys, config);
}

}  // namespace velmora
