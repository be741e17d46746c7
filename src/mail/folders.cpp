/*
 * Counts unread mail, lists folders on an account's IMAP server and writes them to the store as
 * mailbox records. The server's folders and the stored records meet in the id that
 * derive_mailbox_id makes from the account id and the folder name: the sync saves under that id,
 * and the refresh looks for it before it falls back on the folder's type. Sessions are not shared:
 * the count and the sync each open their own, work in it and log out. The sync by account id only
 * checks the stored account and hands it on. Failures of a single folder or account are mostly
 * absorbed, as a zero count, a log line or an entry in the summary, while a store that can't be
 * opened or read ends the call.
 */
#include "mail/folders.h"

#include <fmt/core.h>

#include <set>

#include "common/ascii.h"
#include "common/clock_text.h"
#include "common/log.h"
#include "connect/connect_texts.h"
#include "connect/imap_connection_check.h"
#include "connect/mailbox_discovery.h"
#include "connect/mailbox_names.h"
#include "core/current_user.h"
#include "database/database.h"
#include "mail/mail_sync.h"
#include "core/store_frame.h"
#include "mail/mail_texts.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// The folder commands give the server a full second after the handshake; the refresh and the settings test
// keep the usual half second.
imap::ConnectOptions folder_options(std::chrono::milliseconds pause) {
  imap::ConnectOptions options;
  options.pause_after_handshake = pause;
  options.login_limit = 30s;
  options.login_timeout_text = std::string(imap::kLoginTimeoutText);
  return options;
}

// A lower layer's text that a sentence of ours follows ("{}. Upewnij się…"): the full stop between them
// is ours, so the text's own closing one goes (a server's "Authentication failed." would read "..").
std::string_view without_full_stop(std::string_view text) {
  // Trimming again after each removed stop also catches stops with blanks between them: "failed. .
  // " becomes "failed". Text made only of stops ends up empty. The result is a view into the
  // caller's text, which must outlive it.
  text = trim_ascii(text);
  while (text.ends_with('.')) text = trim_ascii(text.substr(0, text.size() - 1));
  return text;
}

// Used when the configuration can't be read. No server is asked, so the counts stay 0, and the ids
// are bare role names that belong to no account.
std::vector<ImapMailbox> fixed_mailboxes() {
  return {{"inbox", "Odebrane", 0}, {"sent", "Wysłane", 0}, {"drafts", "Szkice", 0}, {"trash", "Kosz", 0}};
}

// Names as a quoted list for the debug lines.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      // Quotes and backslashes inside a name are escaped, so a folder called a"b is logged as
      // "a\"b" and can't look like the end of one entry and the start of the next.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string account_missing_server(const AccountRecord& a) {
  return fmt::format(mail_texts::kNoImapServer.pl, a.email, a.server);
}

}  // namespace

Result<std::uint32_t> get_mailbox_unread_count(const Account& account, std::string_view folder) {
  // Needs no network, so a port that doesn't fit the TLS switch is turned down before a connection
  // is opened.
  if (auto ok = imap::check_tls_switch(account.port, account.ssl); !ok) return fail(ok.error());
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  auto session = imap::open_folder_session(*target, account.ssl, folder_options(imap::kFolderPauseAfterHandshake));
  if (!session) return fail(session.error());
  // UID SEARCH works on the selected folder, so SELECT has to succeed first.
  if (auto selected = session->select(folder); !selected) return fail(selected.error());
  auto unseen = session->uid_search(imap::SearchCriteria::unseen());
  if (!unseen) return fail(unseen.error());
  if (auto ok = session->logout(); !ok) return fail(ok.error());
  // UIDs are unique 32-bit numbers within a folder, so their count fits the narrower type.
  return static_cast<std::uint32_t>(unseen->size());
}

// The mailboxes are asked one after another, each in a session of its own: an account with five
// folders means five logins, and a slow server holds up the whole list.
std::vector<ImapMailbox> get_imap_mailboxes(App& app) {
  auto config = load_config_from_db(app);
  if (!config) return fixed_mailboxes();
  std::vector<ImapMailbox> out;
  out.reserve(config->mailboxes.size());
  for (const Mailbox& mailbox : config->mailboxes) {
    ImapMailbox entry{mailbox.id, mailbox.name, 0};
    for (const Account& account : config->accounts) {
      if (account.id != mailbox.account_id) continue;
      // A failed count becomes 0, so one unreachable account doesn't take the others out of the
      // list. A mailbox whose account isn't in the configuration keeps its initial 0.
      entry.unread_count = get_mailbox_unread_count(account, mailbox.name).value_or(0);
      break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The complete folder list is fetched before the store is opened, so a failed login or listing
// leaves the stored mailboxes as they were.
Result<std::vector<std::string>> sync_mailboxes_from_imap(App& app, const AccountRecord& record) {
  constexpr std::string_view kTag = "[sync_mailboxes_from_imap] DEBUG: ";
  const Account account = account_from_record(record);
  // Port 993 expects TLS from the first byte; a plain connection to it can't work and is refused
  // here with a clear text.
  if (record.port == 993 && !record.ssl) return fail(std::string(imap::kPort993Text));
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  auto session = imap::open_folder_session(*target, account.ssl, folder_options(imap::kFolderPauseAfterHandshake));
  if (!session) return fail(session.error());

  auto entries = imap::list_every_folder(*session);
  if (!entries) return fail(entries.error());
  std::vector<imap::ListEntry> listed;
  for (auto& entry : *entries)
    if (entry) listed.push_back(std::move(*entry));

  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  log::info("{}Synchronizuję {} skrzynek dla konta {}", kTag, listed.size(), record.email);

  std::vector<std::string> saved;
  for (const imap::ListEntry& entry : listed) {
    const std::string& name = entry.name;
    log::info("{}Przetwarzam skrzynkę: {}", kTag, name);
    // The server's own word on a folder's use (RFC 6154) first; its name only when it says nothing.
    std::string type = special_use_type(entry.flags).value_or(map_imap_name_to_type(name));
    log::info("{}Skrzynka {} -> typ: {}", kTag, name, type);
    // Only asks the server to open the folder; whether it can is not what is stored.
    (void)session->select(name);
    const std::string now = rfc3339_utc_now();
    // The id depends only on the account and the folder name, so a repeated sync addresses the
    // same record for an unchanged folder. The record is written as enabled each time.
    MailboxRecord mailbox{derive_mailbox_id(record.id, name), name, type, record.id, true, now, now};
    // A folder that can't be saved is logged and left out of the returned names; the remaining
    // folders are still stored.
    if (auto ok = db->save_mailbox(mailbox); !ok) {
      log::info("{}❌ Błąd zapisywania skrzynki {}: {}", kTag, name, ok.error());
      continue;
    }
    log::info("{}✅ Zapisano skrzynkę: {} (typ: {}, enabled: true)", kTag, name, type);
    saved.push_back(name);
  }

  // The records are already saved at this point; a failed LOGOUT changes only what the caller is
  // told.
  if (auto ok = session->logout(); !ok) return fail(fmt::format(connect_texts::kLogout.pl, ok.error()));
  return saved;
}

// Trouble with one account's server or one mailbox is counted, described and passed over, so the
// remaining accounts are still refreshed. The result is then still a success whose text names the
// errors.
Result<std::string> refresh_mailbox_names_from_imap(App& app) {
  log::info("[DEBUG] refresh_mailbox_names_from_imap() - START");
  auto user = get_user_id_from_state(app);
  log::info("[DEBUG] user_id: {}", user ? "\"" + *user + "\"" : std::string("brak"));
  auto db = DatabaseManager::open(app.paths, user);
  if (!db) return fail(db.error());
  auto accounts = db->get_accounts();
  if (!accounts) return fail(accounts.error());
  log::info("[DEBUG] Znaleziono {} kont w bazie", accounts->size());

  // Both counters run across all accounts, so the log line after each account shows the sum so
  // far.
  std::int32_t updated = 0;
  std::int32_t errors = 0;
  std::vector<std::string> details;
  for (const AccountRecord& record : *accounts) {
    log::info("[DEBUG] Przetwarzanie konta: {} (enabled: {}, server: {})", record.email,
              record.enabled ? "true" : "false", record.server);
    if (!record.enabled) continue;
    if (record.server.empty()) {
      log::info("[DEBUG] Pomijam konto {} - nie jest IMAP (serwer: {})", record.email, record.server);
      continue;
    }
    log::info("[DEBUG] Pobieranie nazw skrzynek z IMAP dla konta: {}", record.email);
    const Account account = account_from_record(record);
    auto target = imap_account_of(account);
    // A failure to build the connection data is put into the same result as a failed listing, so
    // the one branch below handles both.
    Result<std::vector<std::string>> names =
        target ? imap::list_mailbox_names_from_imap(*target, account.ssl, folder_options(imap::kPauseAfterHandshake))
               : Result<std::vector<std::string>>(fail(target.error()));
    if (!names) {
      log::info("[DEBUG] ❌ Błąd pobierania skrzynek dla konta {}: {}", record.email, names.error());
      ++errors;
      details.push_back(fmt::format(mail_texts::kFetchAccountMailboxes.pl, record.email, names.error()));
      continue;
    }
    log::info("[DEBUG] Pobrano {} nazw skrzynek z IMAP dla konta {}", names->size(), record.email);
    log::info("[DEBUG] Nazwy skrzynek: {}", quoted_list(*names));

    auto stored = db->get_mailboxes_for_account(record.id);
    if (!stored) return fail(stored.error());
    log::info("[DEBUG] Istniejące skrzynki w bazie: {}", stored->size());

    // A stored mailbox follows the folder whose name derives its id; one that no listed folder derives may
    // be renamed by one folder of its type, once. Matching by type alone, and again for every folder, would
    // point the account's inbox at whichever unrecognised folder the server lists last.
    std::set<std::string> own_ids;
    // Filled completely before any folder is matched: the match by type must also spare records
    // that belong to folders further down the list.
    for (const std::string& name : *names) own_ids.insert(derive_mailbox_id(record.id, name));
    std::set<std::string> renamed;
    for (const std::string& name : *names) {
      log::info("[DEBUG] Przetwarzanie skrzynki: {}", name);
      std::string type = map_imap_name_to_type(name);
      std::string id = derive_mailbox_id(record.id, name);
      const MailboxRecord* match = nullptr;
      // The id decides first. The stored list isn't changed during the loop, so the pointer stays
      // valid, and records saved in this run don't become candidates for later folders.
      for (const MailboxRecord& m : *stored)
        if (m.id == id) {
          match = &m;
          break;
        }
      if (!match) {
        for (const MailboxRecord& m : *stored) {
          // Passes over records of another type, records that a listed folder still derives, and
          // records already handed out. Say one stored trash record matches no listed folder, and
          // the server lists two new folders of type trash: the first takes over that record, the
          // second finds it in the renamed set and gets a record under its own id.
          if (m.mailbox_type != type || own_ids.contains(m.id) || renamed.contains(m.id)) continue;
          match = &m;
          renamed.insert(m.id);
          break;
        }
      }
      const std::string now = rfc3339_utc_now();
      // A matched record keeps its id and creation time and takes the new name, so references to
      // the id survive a rename. Without a match the derived id is used and both times are now.
      MailboxRecord mailbox{match ? match->id : id, name, type, record.id, true, match ? match->created_at : now, now};
      if (auto ok = db->save_mailbox(mailbox); !ok) {
        log::info("[DEBUG] ❌ Błąd aktualizacji skrzynki {}: {}", name, ok.error());
        ++errors;
        details.push_back(fmt::format(mail_texts::kUpdateMailbox.pl, name, record.email, ok.error()));
        continue;
      }
      log::info("[DEBUG] ✅ Zaktualizowano skrzynkę: {} (typ: {})", name, type);
      ++updated;
    }
    log::info("[DEBUG] Zaktualizowano {} skrzynek dla konta {}", updated, record.email);
  }
  log::info("[DEBUG] refresh_mailbox_names_from_imap() - KONIEC: zaktualizowano {}, błędy: {}", updated, errors);

  if (errors == 0) return fmt::format(mail_texts::kMailboxesUpdated.pl, updated);
  std::string joined;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i) joined += "; ";
    joined += log::one_line(details[i]);  // shown by the page; names of servers and folders are outside text
  }
  return fmt::format(mail_texts::kMailboxesUpdatedWithErrors.pl, updated, errors, joined);
}

// Finds the account by id and rules out a disabled one or one without a server, each with its own
// message, before the sync connects. The pointer refers into the accounts list, which must stay
// alive until the last use below.
Result<std::vector<std::string>> sync_mailboxes_from_imap_for_account(App& app, const std::string& account_id) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto accounts = db->get_accounts();
  if (!accounts) return fail(accounts.error());
  const AccountRecord* account = nullptr;
  for (const AccountRecord& r : *accounts)
    if (r.id == account_id) {
      account = &r;
      break;
    }
  if (!account) return fail(fmt::format(mail_texts::kNoAccountWithId.pl, account_id));
  if (!account->enabled) return fail(fmt::format(mail_texts::kAccountDisabled.pl, account->email));
  if (account->server.empty()) return fail(account_missing_server(*account));
  auto names = sync_mailboxes_from_imap(app, *account);
  if (!names) {
    // The sync's error is followed by another sentence in this message, so its own closing stop is
    // removed first.
    return fail(fmt::format(mail_texts::kSyncMailboxes.pl, account->email, without_full_stop(names.error())));
  }
  return names;
}

// Works on the values passed in and touches no stored account, so settings can be tried before
// they are saved.
Result<std::string> test_imap_connection(const std::string& email, const std::string& password,
                                         const std::string& server, std::uint16_t port, bool ssl) {
  auto text = imap::test_imap_connection_real(email, password, server, port, ssl, folder_options(imap::kPauseAfterHandshake));
  if (!text) return fail(fmt::format(mail_texts::kImapCheckFailed.pl, text.error()));
  return text;
}

}  // namespace velmora
