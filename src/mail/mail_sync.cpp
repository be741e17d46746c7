#include "mail/mail_sync.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "common/log.h"
#include "core/current_user.h"
#include "database/database.h"

namespace velmora {

Result<imap::ImapAccount> imap_account_of(const Account& account) {
  if (account.config_error) return fail(*account.config_error);
  return imap::ImapAccount{account.email, account.password, account.server, account.port};
}

namespace {

constexpr std::size_t kListFetchBatch = 25;
constexpr std::size_t kSyncAddGroup = 10;
constexpr std::size_t kSyncFetchChunk = 25;
constexpr std::size_t kSyncFlagsChunk = 200;
constexpr std::size_t kSyncStoreBatch = 200;  // new mails stored per transaction

bool has_seen(const imap::FetchData& item) {
  if (!item.flags) return false;
  return std::any_of(item.flags->begin(), item.flags->end(), [](const std::string& f) {
    return f.size() == 5 && f[0] == '\\' && (f[1] | 0x20) == 's' && (f[2] | 0x20) == 'e' && (f[3] | 0x20) == 'e' &&
           (f[4] | 0x20) == 'n';
  });
}

// The whole message, else its text, else its header section.
const std::string* message_bytes(const imap::FetchData& item) {
  if (item.body) return &*item.body;
  if (item.text) return &*item.text;
  if (item.header) return &*item.header;
  return nullptr;
}

const Account* find_account(const Config& config, const std::string& email) {
  for (const Account& a : config.accounts)
    if (a.email == email) return &a;
  return nullptr;
}

const Mailbox* find_mailbox(const Config& config, const std::string& id) {
  for (const Mailbox& m : config.mailboxes)
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace

Result<std::vector<ImapMail>> fetch_imap_mails(const Config& config, const Account& account, const Mailbox& mailbox,
                                               std::uint32_t limit) {
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  imap::ConnectOptions options;
  options.login_timeout_text = "Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund";
  auto session = imap::connect_to_imap(*target, options);
  if (!session) return fail(session.error());

  const std::string& folder = mailbox.name;
  log::info("[fetch_imap_mails] DEBUG: Pobieranie maili ze skrzynki: {} (typ: {}, IMAP nazwa: {})", mailbox.name,
            mailbox.mailbox_type, folder);
  auto selected = session->select(folder);
  if (!selected) return fail(fmt::format("Błąd wyboru skrzynki {}: {}", folder, selected.error()));
  log::info("[fetch_imap_mails] DEBUG: Skrzynka {} wybrana pomyślnie. EXISTS: {}, RECENT: {}, UNSEEN: {}", folder,
            selected->exists, selected->recent,
            selected->unseen ? std::to_string(*selected->unseen) : std::string("brak"));

  auto found = session->uid_search(imap::SearchCriteria::all());
  if (!found) return fail("Błąd wyszukiwania maili: " + found.error());
  log::info("[fetch_imap_mails] DEBUG: Znaleziono {} maili w skrzynce {}", found->size(), folder);

  std::vector<std::uint32_t> uids = std::move(*found);
  std::sort(uids.begin(), uids.end(), std::greater<>());
  if (uids.size() > limit) uids.resize(limit);
  log::info("[fetch_imap_mails] DEBUG: Pobieranie {} maili (limit: {})", uids.size(), limit);

  const std::string scope = mail_id_scope(config.mailboxes, mailbox);
  std::vector<ImapMail> mails;
  for (std::size_t start = 0; start < uids.size(); start += kListFetchBatch) {
    std::span<const std::uint32_t> batch(uids.data() + start, std::min(kListFetchBatch, uids.size() - start));
    auto set = imap::UidSet::of(batch);
    if (!set) return fail("Błąd pobierania batch maili: " + set.error());
    auto items = session->uid_fetch(*set, imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
    if (!items) return fail("Błąd pobierania batch maili: " + items.error());
    if (items->empty()) {
      log::info("[fetch_imap_mails] DEBUG: batch - fetch zwrócił 0 wiadomości");
      continue;
    }
    for (const auto& item : *items) {
      if (!item) continue;
      if (!item->uid) {
        log::info("[fetch_imap_mails] DEBUG: batch - brak UID w odpowiedzi");
        continue;
      }
      const std::string* bytes = message_bytes(*item);
      if (!bytes) {
        log::info("[fetch_imap_mails] DEBUG: UID {} - brak BODY w batch, pomijam", *item->uid);
        continue;
      }
      mails.push_back(parse_imap_message(message_text(*bytes), *item->uid, account.email, mailbox.id, scope,
                                         std::nullopt, !has_seen(*item), false));
    }
  }
  log::info("[fetch_imap_mails] DEBUG: Zbudowano {} maili ze skrzynki {}", mails.size(), folder);
  if (auto out = session->logout(); !out) return fail("Błąd wylogowania: " + out.error());
  return mails;
}

namespace {

constexpr const char* kTag = "[BIDIRECTIONAL_SYNC] ";

std::optional<std::uint32_t> max_of(const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return std::nullopt;
  return *std::max_element(uids.begin(), uids.end());
}

// Headers of one group of new UIDs, as mails of the folder.
std::vector<ImapMail> fetch_uid_batch(imap::ImapSession& session, std::span<const std::uint32_t> group,
                                      const Account& account, const Mailbox& mailbox, const std::string& scope) {
  std::vector<ImapMail> mails;
  for (std::size_t start = 0; start < group.size(); start += kSyncFetchChunk) {
    auto chunk = group.subspan(start, std::min(kSyncFetchChunk, group.size() - start));
    auto set = imap::UidSet::of(chunk);
    auto items = set ? session.uid_fetch(*set, imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek)
                     : Result<std::vector<Result<imap::FetchData>>>(fail(set.error()));
    if (!items) {
      log::info("{}⚠️ Błąd pobierania batch UID: {}", kTag, items.error());
      continue;
    }
    if (items->empty()) log::info("{}⚠️ Batch fetch zwrócił 0 wiadomości", kTag);
    for (const auto& item : *items) {
      if (!item) continue;
      if (!item->uid) {
        log::info("{}⚠️ Brak UID w odpowiedzi batch", kTag);
        continue;
      }
      const std::string* bytes = message_bytes(*item);
      if (!bytes) {
        log::info("{}⚠️ UID {} - brak BODY w batch, pomijam", kTag, *item->uid);
        continue;
      }
      mails.push_back(parse_imap_message(message_text(*bytes), *item->uid, account.email, mailbox.id, scope,
                                         std::nullopt, !has_seen(*item), false));
    }
  }
  return mails;
}

// Copies the server's read state onto the stored mails; gives how many changed.
Result<std::uint64_t> update_existing_mails_flags(imap::ImapSession& session, DatabaseManager& db,
                                                  const std::vector<MailReadState>& local) {
  std::vector<std::uint32_t> uids;
  uids.reserve(local.size());
  for (const MailReadState& m : local)
    if (auto uid = read_uid_text(extract_uid_from_mail_id(m.id))) uids.push_back(*uid);

  std::unordered_map<std::uint32_t, bool> unread_on_server;
  for (std::size_t start = 0; start < uids.size(); start += kSyncFlagsChunk) {
    std::span<const std::uint32_t> chunk(uids.data() + start, std::min(kSyncFlagsChunk, uids.size() - start));
    auto set = imap::UidSet::of(chunk);
    if (!set) return fail("Błąd pobierania flag z serwera IMAP (UID FETCH FLAGS): " + set.error());
    auto items = session.uid_fetch(*set, imap::kFetchUid | imap::kFetchFlags);
    if (!items) return fail("Błąd pobierania flag z serwera IMAP (UID FETCH FLAGS): " + items.error());
    for (const auto& item : *items)
      if (item && item->uid) unread_on_server[*item->uid] = !has_seen(*item);
  }

  std::uint64_t updated = 0;
  for (const MailReadState& m : local) {
    auto uid = read_uid_text(extract_uid_from_mail_id(m.id));
    if (!uid) continue;
    auto it = unread_on_server.find(*uid);
    if (it == unread_on_server.end() || it->second == m.unread) continue;
    if (it->second) {
      if (auto r = db.mark_mail_as_unread(m.id); !r) return fail("Błąd oznaczania jako nieprzeczytane: " + r.error());
    } else {
      if (auto r = db.mark_mail_as_read(m.id); !r) return fail("Błąd oznaczania jako przeczytane: " + r.error());
    }
    ++updated;
  }
  return updated;
}

}  // namespace

Result<SyncResult> bidirectional_sync_mails(App& app, const std::string& mailbox_id, const std::string& account_email) {
  log::info("{}🚀 Rozpoczynam doskonałą synchronizację dla konta: {}", kTag, account_email);
  auto config = load_config_from_db(app);
  if (!config) return fail(config.error());
  const Account* account = find_account(*config, account_email);
  if (!account) return fail(fmt::format("Konto {} nie znalezione", account_email));
  log::info("{}📊 Konfiguracja załadowana dla konta: {}", kTag, account->email);
  const Mailbox* mailbox = find_mailbox(*config, mailbox_id);
  if (!mailbox) return fail(fmt::format("Skrzynka {} nie znaleziona", mailbox_id));

  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());

  auto target = imap_account_of(*account);
  if (!target) return fail("Błąd połączenia IMAP: " + target.error());
  auto session = imap::connect_to_imap_with_retry(*target, 3);
  if (!session) return fail("Błąd połączenia IMAP: " + session.error());

  auto selected = session->select(mailbox->name);
  if (!selected) return fail(fmt::format("Błąd wyboru skrzynki {}: {}", mailbox->name, selected.error()));

  // The local side: the stored mails of the type and account that belong to this folder.
  auto count = db->get_mail_count_for_mailbox(mailbox->mailbox_type, account_email);
  if (!count) return fail(count.error());
  // Only ids and read states are compared: the list is read without the other columns.
  auto stored = db->get_mail_read_states(mailbox->mailbox_type, account_email, *count == 0 ? 1 : *count);
  if (!stored) return fail(stored.error());
  const FolderMembership membership(config->mailboxes, *mailbox, account_email);
  std::vector<MailReadState> local;
  for (MailReadState& m : *stored)
    if (membership.owns(m.id)) local.push_back(std::move(m));
  std::unordered_set<std::string> local_uids;
  for (const MailReadState& m : local) local_uids.insert(extract_uid_from_mail_id(m.id));
  std::uint32_t local_count = static_cast<std::uint32_t>(local.size());
  log::info("{}💾 Pobrano {} UID z bazy lokalnej dla skrzynki {}", kTag, local_uids.size(), mailbox->name);

  auto loaded = load_mailbox_sync_state(*db, account_email, mailbox->id);
  if (!loaded) return fail(loaded.error());

  bool full_scan = !loaded->has_value();
  bool uidvalidity_changed = false;
  if (*loaded) {
    const MailboxSyncState& s = **loaded;
    if (s.uidvalidity && selected->uidvalidity && *s.uidvalidity != *selected->uidvalidity) {
      uidvalidity_changed = true;
      full_scan = true;
    }
    if (should_force_full_scan(s)) full_scan = true;
    if (selected->exists < local_count) full_scan = true;
  }

  if (uidvalidity_changed) {
    // Only this folder's mails go: another folder of the same type keeps its own.
    std::vector<std::string> ids;
    for (const MailReadState& m : local) ids.push_back(m.id);
    auto removed = db->delete_mails(ids);
    if (!removed) return fail(removed.error());
    log::info("{}⚠️ UIDVALIDITY zmienione - usunięto {} lokalnych maili", kTag, *removed);
    local.clear();
    local_uids.clear();
    local_count = 0;
  }

  std::uint64_t server_total = selected->exists;
  std::vector<std::uint32_t> to_add;
  std::vector<std::string> to_delete;
  std::optional<std::uint32_t> server_max;

  if (full_scan) {
    log::info("{}🔎 Wykonuję pełny skan skrzynki {}", kTag, mailbox->name);
    auto found = session->uid_search(imap::SearchCriteria::all());
    if (!found) return fail("Błąd wyszukiwania UID: " + found.error());
    std::unordered_set<std::string> server_set;
    for (std::uint32_t uid : *found) {
      std::string text = std::to_string(uid);
      if (server_set.insert(text).second && !local_uids.contains(text)) to_add.push_back(uid);
    }
    server_total = server_set.size();
    server_max = max_of(*found);
    if (!uidvalidity_changed)
      for (const MailReadState& m : local)
        if (!server_set.contains(extract_uid_from_mail_id(m.id))) to_delete.push_back(m.id);
  } else {
    log::info("{}⚡ Wykonuję inkrementalną synchronizację skrzynki {}", kTag, mailbox->name);
    const MailboxSyncState& s = **loaded;
    const std::uint32_t start = !s.highest_uid ? 1u : (*s.highest_uid == 0xFFFFFFFFu ? *s.highest_uid : *s.highest_uid + 1);
    const bool nothing_new = selected->uidnext && static_cast<std::uint32_t>(*selected->uidnext - 1u) < start;
    if (!nothing_new) {
      auto range = imap::UidSet::range(start, std::nullopt);
      if (!range) return fail("Błąd wyszukiwania UID: " + range.error());
      auto found = session->uid_search(imap::SearchCriteria::uids(*range));
      if (!found) return fail("Błąd wyszukiwania UID: " + found.error());
      std::unordered_set<std::uint32_t> seen;
      for (std::uint32_t uid : *found)
        if (seen.insert(uid).second && !local_uids.contains(std::to_string(uid))) to_add.push_back(uid);
      server_max = max_of(*found);
    }
  }
  log::info("{}🔍 Dla skrzynki {}: {} do dodania, {} do usunięcia", kTag, mailbox->name, to_add.size(),
            to_delete.size());

  SyncResult result;
  result.total_server = server_total;
  result.total_local = local_count;

  for (const std::string& id : to_delete) {
    if (auto r = db->delete_mail(id); r) {
      ++result.deleted;
      log::info("{}🗑️ Usunięto lokalny mail: {}", kTag, id);
    } else {
      std::string text = fmt::format("Błąd usuwania maila {}: {}", id, r.error());
      log::info("{}❌ {}", kTag, text);
      result.errors.push_back(std::move(text));
    }
  }

  const std::string scope = mail_id_scope(config->mailboxes, *mailbox);
  std::vector<MailRecord> pending;
  // Stores what was fetched so far in one transaction: a header sync writes thousands of small rows, and a
  // transaction per group of ten spends most of the run committing.
  auto store_pending = [&] {
    if (pending.empty()) return;
    auto saved = db->save_fetched_mails(pending);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Result<void> outcome = saved ? (*saved)[i] : Result<void>(fail(saved.error()));
      if (outcome) {
        ++result.added;
        log::info("{}➕ Dodano nowy mail: {}", kTag, pending[i].id);
      } else {
        std::string text = fmt::format("Błąd zapisywania maila {}: {}", pending[i].id, outcome.error());
        log::info("{}❌ {}", kTag, text);
        result.errors.push_back(std::move(text));
      }
    }
    pending.clear();
  };
  for (std::size_t start = 0; start < to_add.size(); start += kSyncAddGroup) {
    std::span<const std::uint32_t> group(to_add.data() + start, std::min(kSyncAddGroup, to_add.size() - start));
    for (const ImapMail& mail : fetch_uid_batch(*session, group, *account, *mailbox, scope))
      pending.push_back(convert_imap_mail_to_record(mail, *account, config->mailboxes, *mailbox));
    if (pending.size() >= kSyncStoreBatch) store_pending();
  }
  store_pending();

  if (!local.empty()) {
    auto updated = update_existing_mails_flags(*session, *db, local);
    if (!updated) return fail(updated.error());
    result.updated = *updated;
  }

  MailboxSyncState state = loaded->value_or(MailboxSyncState{});
  if (selected->uidvalidity) state.uidvalidity = selected->uidvalidity;
  if (selected->uidnext) state.uidnext = selected->uidnext;
  const std::string now = rfc3339_utc_now();
  state.last_sync_at = now;
  if (full_scan) {
    state.last_full_scan_at = now;
    state.highest_uid = server_max.value_or(0);
  } else {
    const std::uint32_t old = state.highest_uid.value_or(0);
    state.highest_uid = server_max ? std::max(old, *server_max) : old;
  }
  if (auto r = save_mailbox_sync_state(*db, account_email, mailbox->id, state); !r) {
    std::string text = "Błąd zapisu stanu synchronizacji: " + r.error();
    log::info("{}❌ {}", kTag, text);
    result.errors.push_back(std::move(text));
  }

  log::info("{}✅ Doskonała synchronizacja zakończona:", kTag);
  log::info("{}📊 Serwer: {}, Lokalne: {}, Dodane: {}, Usunięte: {}, Zaktualizowane: {}", kTag, result.total_server,
            result.total_local, result.added, result.deleted, result.updated);
  if (auto r = session->logout(); !r) log::info("{}⚠️ Błąd wylogowania: {}", kTag, r.error());
  return result;
}

std::vector<ImapMail> get_imap_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                     std::uint32_t limit) {
  std::vector<ImapMail> mails;
  if (auto config = load_config_from_db(app)) {
    const Account* account = find_account(*config, account_email);
    const Mailbox* mailbox = find_mailbox(*config, mailbox_id);
    if (account && mailbox) {
      if (auto fetched = fetch_imap_mails(*config, *account, *mailbox, limit)) mails = std::move(*fetched);
    }
  }
  return mails;
}

}  // namespace velmora
