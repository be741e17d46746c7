#include "mail/mail_counters.h"

#include <map>
#include <utility>

#include "common/json_writer.h"
#include "database/sql.h"
#include "mail/imap_mail.h"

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

MailCounters count_mails(std::span<const MailCountKey> mails, const Config& config) {
  MailCounters out;
  // The folders of each (type, address), each with its membership rule and its place in `out.folders`.
  struct Folder {
    FolderMembership membership;
    std::size_t slot;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Folder>> folders;
  for (const Mailbox& m : config.mailboxes) {
    out.folders.push_back({m.id, 0, 0});
    const Account* account = find_account_by_id(config, m.account_id);
    if (!account) continue;
    folders[{m.mailbox_type, account->email}].push_back(
        {FolderMembership(config.mailboxes, m, account->email), out.folders.size() - 1});
  }
  std::map<std::pair<std::string, std::string>, KindCount> kinds;
  for (const MailCountKey& mail : mails) {
    std::pair key{mail.mailbox_type, mail.account_email};
    auto [kind, fresh] = kinds.try_emplace(key);
    if (fresh) {
      kind->second.mailbox_type = mail.mailbox_type;
      kind->second.account_email = mail.account_email;
    }
    kind->second.total += 1;
    kind->second.unread += mail.unread ? 1 : 0;
    auto of_kind = folders.find(key);
    if (of_kind == folders.end()) continue;
    for (const Folder& f : of_kind->second) {
      if (!f.membership.owns(mail.id)) continue;
      out.folders[f.slot].total += 1;
      out.folders[f.slot].unread += mail.unread ? 1 : 0;
      break;
    }
  }
  for (auto& [key, kind] : kinds) out.kinds.push_back(std::move(kind));
  return out;
}

Result<std::vector<MailCountKey>> get_mail_count_keys(DatabaseManager& db) {
  constexpr std::string_view kError = "Błąd pobierania liczby maili: ";
  auto conn = db.get_connection();
  // The mailbox-list index holds all four columns: the rows, whose content may be large, are not read.
  auto stmt = sql::Stmt::prepare(conn.get(),
                                 "SELECT id, mailbox_type, account_email, unread FROM mails "
                                 "INDEXED BY idx_mails_mailbox_list");
  if (!stmt) return fail(std::string(kError) + stmt.error());
  std::vector<MailCountKey> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::string(kError) + row.error());
    if (!*row) break;
    auto id = stmt->column_text(0);
    auto type = stmt->column_text(1);
    auto email = stmt->column_text(2);
    for (const auto* text : {&id, &type, &email})
      if (!*text) return fail(std::string(kError) + text->error());
    out.push_back({std::move(*id), std::move(*type), std::move(*email),
                   DatabaseManager::parse_unread_from_row(stmt->get(), 3)});
  }
  return out;
}

Result<MailCounters> count_stored_mails(DatabaseManager& db) {
  auto accounts = db.get_accounts();
  if (!accounts) return fail("Błąd pobierania kont: " + accounts.error());
  auto mailboxes = db.get_mailboxes();
  if (!mailboxes) return fail("Błąd pobierania skrzynek: " + mailboxes.error());
  Config config;
  for (const auto& r : *accounts) config.accounts.push_back(account_from_record(r));
  for (const auto& m : *mailboxes)
    config.mailboxes.push_back(Mailbox{m.id, m.name, m.mailbox_type, m.account_id, m.enabled});
  auto keys = get_mail_count_keys(db);
  if (!keys) return fail(keys.error());
  return count_mails(*keys, config);
}

}  // namespace velmora
