#include "mail/mail_sync.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/bounded_queue.h"
#include "common/log.h"
#include "connect/connect_texts.h"
#include "core/current_user.h"
#include "database/database.h"
#include "parsermime/header_fields.h"
#include "mail/local_sent_copy.h"
#include "mail/mail_texts.h"
#include "mail/pending_marks.h"
#include "mail/role_folders.h"
#include "mail/sync_plan.h"

namespace velmora {

Result<imap::ImapAccount> imap_account_of(const Account& account) {
  if (account.config_error) return fail(*account.config_error);
  return imap::ImapAccount{account.email, account.password, account.server, account.port};
}

namespace {

const std::array<std::string, 1> kSeen = {"\\Seen"};
constexpr std::size_t kListFetchBatch = 25;
constexpr std::size_t kSyncAddGroup = 10;
constexpr std::size_t kSyncFetchChunk = 25;
constexpr std::size_t kSyncFlagsChunk = 200;
constexpr std::size_t kSyncStoreBatch = 200;  // new mails handed to the store at a time
constexpr std::size_t kStoreBehindLimit = 1000;  // at most this many wait for one transaction

bool has_seen(const imap::FetchData& item) { return imap::has_flag(item, "\\Seen"); }

// The whole message, else its text, else its header section.
std::optional<std::string>* message_bytes(imap::FetchData& item) {
  if (item.body) return &item.body;
  if (item.text) return &item.text;
  if (item.header) return &item.header;
  return nullptr;
}

}  // namespace

Result<std::vector<ImapMail>> fetch_imap_mails(const Config& config, const Account& account, const Mailbox& mailbox,
                                               std::uint32_t limit, std::optional<std::uint32_t>* uidvalidity) {
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  imap::ConnectOptions options;
  options.login_timeout_text = std::string(imap::kLoginTimeoutText);
  auto session = imap::connect_to_imap(*target, options);
  if (!session) return fail(session.error());

  const FolderChoice chosen = select_mailbox_folder(*session, mailbox);
  const std::string& folder = chosen.name;
  log::info("[fetch_imap_mails] DEBUG: Pobieranie maili ze skrzynki: {} (typ: {}, IMAP nazwa: {})", mailbox.name,
            mailbox.mailbox_type, folder);
  if (chosen.missing && !chosen.selected) {
    // The server has no folder for the mailbox: nothing to fetch.
    log::info("[fetch_imap_mails] DEBUG: Serwer nie ma folderu skrzynki {}", mailbox.name);
    if (auto out = session->logout(); !out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
    return std::vector<ImapMail>{};
  }
  if (!chosen.selected) return fail(fmt::format(connect_texts::kSelectMailbox.pl, folder, chosen.error));
  const imap::SelectInfo* selected = &*chosen.selected;
  if (uidvalidity) *uidvalidity = selected->uidvalidity;
  log::info("[fetch_imap_mails] DEBUG: Skrzynka {} wybrana pomyślnie. EXISTS: {}, RECENT: {}, UNSEEN: {}", folder,
            selected->exists, selected->recent,
            selected->unseen ? std::to_string(*selected->unseen) : std::string("brak"));

  auto found = session->uid_search(imap::SearchCriteria::all());
  if (!found) return fail(fmt::format(mail_texts::kSearchMails.pl, found.error()));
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
    if (!set) return fail(fmt::format(mail_texts::kFetchBatch.pl, set.error()));
    auto items = session->uid_fetch(*set, imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
    if (!items) return fail(fmt::format(mail_texts::kFetchBatch.pl, items.error()));
    if (items->empty()) {
      log::info("[fetch_imap_mails] DEBUG: batch - fetch zwrócił 0 wiadomości");
      continue;
    }
    for (auto& item : *items) {
      if (!item) continue;
      if (!item->uid) {
        log::info("[fetch_imap_mails] DEBUG: batch - brak UID w odpowiedzi");
        continue;
      }
      const std::optional<std::string>* bytes = message_bytes(*item);
      if (!bytes) {
        log::info("[fetch_imap_mails] DEBUG: UID {} - brak BODY w batch, pomijam", *item->uid);
        continue;
      }
      mails.push_back(convert_fetched_message(**bytes, *item->uid, account.email, mailbox.id, scope, std::nullopt,
                                              !has_seen(*item), false));
    }
  }
  log::info("[fetch_imap_mails] DEBUG: Zbudowano {} maili ze skrzynki {}", mails.size(), folder);
  if (auto out = session->logout(); !out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  return mails;
}

namespace {

constexpr const char* kTag = "[BIDIRECTIONAL_SYNC] ";
constexpr std::size_t kReadBehindAnswers = 64;  // fetched answers waiting to be read
// Batches waiting for the writer: at most kStoreBehindLimit mails wait for one transaction.
constexpr std::size_t kStoreBehindBatches = kStoreBehindLimit / kSyncStoreBatch;

// Closes a queue when its producer is done, whichever way it leaves.
template <class Queue>
struct CloseOnExit {
  Queue& queue;
  ~CloseOnExit() { queue.close(); }
};

// What fetching the headers of new UIDs left to say.
struct FetchOutcome {
  std::vector<std::uint32_t> missing;   // asked for and not received
  std::vector<std::string> errors;      // chunks the server refused
  std::optional<std::string> broken;    // the connection failed: nothing more can be asked
};

// One fetched message before it is read.
struct FetchedMessage {
  std::string bytes;
  std::uint32_t uid = 0;
  bool unread = false;
};

using Answers = BoundedQueue<std::vector<FetchedMessage>>;
using Batches = BoundedQueue<std::vector<MailRecord>>;

// What storing the fetched mails gave, in the order they were fetched.
struct StoreTally {
  std::uint64_t added = 0;
  std::vector<std::string> errors;
  std::vector<std::uint32_t> not_stored;  // UIDs of the mails that failed
};

// What the plan step leaves to the others: the session on the selected folder, the facts and the plan.
struct SyncRun {
  imap::ImapSession session;
  SelectFacts facts;
  std::optional<MailboxSyncState> loaded;
  SyncPlan plan;
  std::string scope;
};

// Connects, selects the folder, reads the stored side meanwhile, searches as the stored state asks, and
// plans the run. Nothing when the server has no folder for the mailbox.
Result<std::optional<SyncRun>> plan_step(DatabaseManager& db, const Config& config, const Account& account,
                                         const Mailbox& mailbox, const imap::ImapAccount& target,
                                         const imap::ConnectOptions& options) {
  // The local side: the stored mails of the type and account that belong to this folder; only ids and read
  // states are compared, so the list is read without the other columns. It needs nothing of the server, so
  // it is read while the connection, login and SELECT wait for the server (a cold store's pages are most of
  // a quiet sync's own time); nothing writes to the store before it is taken below. Beside them: the mails
  // of this folder's ids that the store lists under another type.
  std::string scope = mail_id_scope(config.mailboxes, mailbox);
  const std::string id_prefix = mail_id_prefix(account.email, scope);
  struct LocalSide {
    Result<std::vector<MailReadState>> stored = std::vector<MailReadState>{};
    Result<std::vector<MailPlace>> elsewhere = std::vector<MailPlace>{};
    Result<std::optional<MailboxSyncState>> loaded = std::optional<MailboxSyncState>{};
  } local_side;
  std::jthread local_reader([&] {
    auto count = db.get_mail_count_for_mailbox(mailbox.mailbox_type, account.email);
    if (!count) {
      local_side.stored = fail(count.error());
      return;
    }
    local_side.stored = db.get_mail_read_states(mailbox.mailbox_type, account.email, *count == 0 ? 1 : *count);
    if (!local_side.stored) return;
    local_side.elsewhere = db.get_other_mails_with_id_prefix(id_prefix, *local_side.stored);
    if (local_side.elsewhere) local_side.loaded = load_mailbox_sync_state(db, account.email, mailbox.id);
  });
  auto session = imap::connect_to_imap_with_retry(target, imap::kConnectAttempts, options);
  if (!session) return fail(fmt::format(mail_texts::kImapConnection.pl, session.error()));

  const FolderChoice folder = select_mailbox_folder(*session, mailbox);
  if (folder.missing && !folder.selected) {
    // Nothing on the server to compare with: the mailbox is passed over, and its stored mails stay.
    log::info("{}⚠️ Serwer nie ma folderu skrzynki {} - pomijam ją", kTag, mailbox.name);
    if (auto r = session->logout(); !r) log::info("{}⚠️ Błąd wylogowania: {}", kTag, r.error());
    return std::optional<SyncRun>();
  }
  if (!folder.selected) return fail(fmt::format(connect_texts::kSelectMailbox.pl, mailbox.name, folder.error));
  const imap::SelectInfo& selected = *folder.selected;
  const SelectFacts facts{selected.exists, selected.uidnext, selected.uidvalidity};

  local_reader.join();
  auto& stored = local_side.stored;
  if (!stored) return fail(stored.error());
  if (!local_side.elsewhere) return fail(local_side.elsewhere.error());
  const FolderMembership membership(config.mailboxes, mailbox, account.email);
  std::vector<LocalMail> local;
  local.reserve(stored->size());
  for (MailReadState& m : *stored)
    if (membership.owns(m.id)) local.push_back({std::move(m.id), m.unread, false});
  for (MailPlace& m : *local_side.elsewhere)
    if (m.account_email == account.email && folder_mail_uid(id_prefix, m.id))
      local.push_back({std::move(m.id), m.unread, true});
  log::info("{}💾 Pobrano {} UID z bazy lokalnej dla skrzynki {}", kTag, local.size(), mailbox.name);

  auto& loaded = local_side.loaded;
  if (!loaded) return fail(loaded.error());

  // The ids of the account's other folders, whose mails this run leaves to them.
  std::vector<std::string> other_folders;
  for (const Mailbox& m : config.mailboxes)
    if (m.account_id == account.id && m.id != mailbox.id)
      other_folders.push_back(mail_id_prefix(account.email, mail_id_scope(config.mailboxes, m)));

  const ScanChoice scan = choose_scan(*loaded, facts, local, id_prefix, NanoTime(std::chrono::system_clock::now()));
  Result<std::vector<std::uint32_t>> found = std::vector<std::uint32_t>{};
  if (scan.search == ScanChoice::Search::all) {
    log::info("{}🔎 Wykonuję pełny skan skrzynki {}", kTag, mailbox.name);
    found = session->uid_search(imap::SearchCriteria::all());
  } else {
    log::info("{}⚡ Wykonuję inkrementalną synchronizację skrzynki {}", kTag, mailbox.name);
    if (scan.search == ScanChoice::Search::since) {
      auto range = imap::UidSet::range(scan.since, std::nullopt);
      found = range ? session->uid_search(imap::SearchCriteria::uids(*range))
                    : Result<std::vector<std::uint32_t>>(fail(range.error()));
    }
  }
  // A failed search plans nothing: no stored mail is removed on the strength of it, not even by a purge.
  auto plan = plan_sync(id_prefix, other_folders, local, scan, facts, found);
  if (!plan) return fail(plan.error());
  return std::optional<SyncRun>(
      SyncRun{std::move(*session), facts, std::move(*loaded), std::move(*plan), std::move(scope)});
}

// The store's changes before anything is fetched: the purge of a folder whose UIDVALIDITY changed, the
// record of the UIDVALIDITY the mails stored next come under, the mails the server no longer has, and the
// folder's mails listed elsewhere, listed here again.
Result<void> local_changes_step(const SyncRun& run, DatabaseManager& db, const std::string& account_email,
                                const Mailbox& mailbox, SyncResult& result) {
  const SyncPlan& plan = run.plan;
  if (plan.scan.uidvalidity_changed) {
    // Only this folder's mails go: another folder of the same type keeps its own.
    auto removed = db.delete_mails(plan.purge);
    if (!removed) return fail(removed.error());
    log::info("{}⚠️ UIDVALIDITY zmienione - usunięto {} lokalnych maili", kTag, *removed);
  }
  // Recorded before the first mail is stored: a run cut after its first batch leaves them with it, and the
  // next run sees whether the folder changed since.
  if (run.facts.uidvalidity && (!run.loaded || run.loaded->uidvalidity != run.facts.uidvalidity)) {
    MailboxSyncState seen;
    seen.uidvalidity = run.facts.uidvalidity;
    if (auto r = save_mailbox_sync_state(db, account_email, mailbox.id, seen); !r)
      return fail(fmt::format(mail_texts::kSaveSyncState.pl, r.error()));
  }
  log::info("{}🔍 Dla skrzynki {}: {} do dodania, {} do usunięcia", kTag, mailbox.name, plan.to_fetch.size(),
            plan.to_delete.size());
  for (const std::string& id : plan.to_delete) {
    if (auto r = db.delete_mail(id); r) {
      ++result.deleted;
      log::info("{}🗑️ Usunięto lokalny mail: {}", kTag, id);
    } else {
      std::string text = fmt::format(mail_texts::kDeleteMailId.pl, id, r.error());
      log::info("{}❌ {}", kTag, text);
      result.errors.push_back(std::move(text));
    }
  }
  // The server holds these in this folder: they are listed here again, their read state compared below.
  for (const std::string& id : plan.relist) {
    if (auto r = db.update_mailbox_type(id, mailbox.mailbox_type); r) {
      log::info("{}📥 Mail {} wraca do skrzynki {}", kTag, id, mailbox.name);
    } else {
      std::string text = fmt::format(mail_texts::kRelistMailId.pl, id, r.error());
      log::info("{}❌ {}", kTag, text);
      result.errors.push_back(std::move(text));
    }
  }
  return {};
}

// The fetch step: the headers of the new UIDs in groups of kSyncAddGroup, each group split into commands of
// at most kSyncFetchChunk UIDs, sent ahead of their answers. The messages of each answer go to `answers`
// in the server's order, which is the commands'.
FetchOutcome fetch_new_headers(imap::ImapSession& session, std::span<const std::uint32_t> to_add, Answers& answers) {
  FetchOutcome out;
  std::vector<std::span<const std::uint32_t>> chunks;
  for (std::size_t start = 0; start < to_add.size(); start += kSyncAddGroup) {
    auto group = to_add.subspan(start, std::min(kSyncAddGroup, to_add.size() - start));
    for (std::size_t at = 0; at < group.size(); at += kSyncFetchChunk)
      chunks.push_back(group.subspan(at, std::min(kSyncFetchChunk, group.size() - at)));
  }
  std::vector<char> answered(chunks.size(), 0);
  auto fetched = session.uid_fetch_each(
      chunks, imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek, kSyncFetchesAhead,
      [&](std::size_t index, imap::ImapSession::FetchAnswer items) {
        const auto chunk = chunks[index];
        answered[index] = 1;
        if (!items) {
          // Refused: the session is still good, and these UIDs wait for the next run.
          log::info("{}⚠️ Błąd pobierania batch UID: {}", kTag, items.error());
          out.missing.insert(out.missing.end(), chunk.begin(), chunk.end());
          auto set = imap::UidSet::of(chunk);  // the command was sent, so it was made
          out.errors.push_back(
              fmt::format(mail_texts::kFetchHeadersOfUid.pl, set ? set->text() : std::string(), items.error()));
          return true;
        }
        if (items->empty()) log::info("{}⚠️ Batch fetch zwrócił 0 wiadomości", kTag);
        std::set<std::uint32_t> received;
        std::vector<FetchedMessage> answer;
        for (auto& item : *items) {
          if (!item) continue;
          if (!item->uid) {
            log::info("{}⚠️ Brak UID w odpowiedzi batch", kTag);
            continue;
          }
          std::optional<std::string>* bytes = message_bytes(*item);
          if (!bytes) {
            log::info("{}⚠️ UID {} - brak BODY w batch, pomijam", kTag, *item->uid);
            continue;
          }
          received.insert(*item->uid);
          answer.push_back({std::move(**bytes), *item->uid, !has_seen(*item)});
        }
        for (std::uint32_t uid : chunk)
          if (!received.contains(uid)) out.missing.push_back(uid);
        answers.push(std::move(answer));
        return true;
      });
  if (!fetched) {
    log::info("{}⚠️ Błąd pobierania batch UID: {}", kTag, fetched.error());
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (!answered[i]) out.missing.insert(out.missing.end(), chunks[i].begin(), chunks[i].end());
    out.broken = fetched.error();
  }
  return out;
}

// Reads the fetched messages of each answer, in order, into the records to store, handed on in batches of
// about kSyncStoreBatch: reading a message costs more than receiving it, so the connection's thread goes on
// receiving meanwhile.
void read_answers(Answers& answers, Batches& batches, const Account& account, const Mailbox& mailbox,
                  const std::string& scope) {
  std::vector<MailRecord> pending;
  while (auto answer = answers.pop()) {
    for (const FetchedMessage& m : *answer)
      pending.push_back(convert_imap_mail_to_record(
          convert_fetched_message(m.bytes, m.uid, account.email, mailbox.id, scope, std::nullopt, m.unread, false),
          account, mailbox));
    if (pending.size() >= kSyncStoreBatch) batches.push(std::exchange(pending, {}));
  }
  if (!pending.empty()) batches.push(std::move(pending));
}

// The store step: what was fetched so far is stored in one transaction. A header sync writes thousands of
// small rows, and a transaction per group of ten spends most of the run committing; a writer slower than
// the fetching takes every batch waiting at once, committing less often instead of holding the fetching up.
void store_batches(DatabaseManager& db, Batches& batches, StoreTally& tally) {
  for (;;) {
    std::vector<std::vector<MailRecord>> waiting = batches.pop_all();
    if (waiting.empty()) return;
    std::vector<MailRecord> mails = std::move(waiting.front());
    for (std::size_t i = 1; i < waiting.size(); ++i)
      mails.insert(mails.end(), std::make_move_iterator(waiting[i].begin()), std::make_move_iterator(waiting[i].end()));
    waiting.clear();
    const auto outcomes = db.save_fetched_mails(mails);
    for (std::size_t i = 0; i < mails.size(); ++i) {
      const Result<void> outcome = outcomes ? (*outcomes)[i] : Result<void>(fail(outcomes.error()));
      if (outcome) {
        ++tally.added;
        log::info("{}➕ Dodano nowy mail: {}", kTag, mails[i].id);
      } else {
        std::string text = fmt::format(mail_texts::kSaveMailId.pl, mails[i].id, outcome.error());
        log::info("{}❌ {}", kTag, text);
        tally.errors.push_back(std::move(text));
        if (auto uid = read_uid_text(extract_uid_from_mail_id(mails[i].id))) tally.not_stored.push_back(*uid);
      }
    }
  }
}

// The new mails: the connection's thread receives their headers, a reader parses them and a writer stores
// them, the three beside each other. Every mail handed over is stored (or its failure counted) when this
// returns.
FetchOutcome fetch_and_store(imap::ImapSession& session, DatabaseManager& db, std::span<const std::uint32_t> to_fetch,
                             const Account& account, const Mailbox& mailbox, const std::string& scope,
                             StoreTally& tally) {
  if (to_fetch.empty()) return {};
  Answers answers(kReadBehindAnswers);
  Batches batches(kStoreBehindBatches);
  std::jthread writer([&] { store_batches(db, batches, tally); });
  std::jthread reader([&] {
    CloseOnExit<Batches> done{batches};
    read_answers(answers, batches, account, mailbox, scope);
  });
  CloseOnExit<Answers> done{answers};
  return fetch_new_headers(session, to_fetch, answers);
}

// The Message-ID a message's header section names, if any.
std::optional<std::string> message_id_of(std::string_view message) {
  static constexpr std::string_view kNames[] = {"Message-ID"};
  auto values = first_header_values(message, kNames);
  if (!values || !values->front() || values->front()->empty()) return std::nullopt;
  return values->front();
}

// The UIDs of the selected folder's messages whose Message-ID is `message_id`. The search finds any header
// holding the text, in any case, so each one found is read: only an equal Message-ID is the same message.
Result<std::vector<std::uint32_t>> messages_with_id(imap::ImapSession& session, const std::string& message_id) {
  auto criteria = imap::SearchCriteria::header("Message-ID", message_id);
  if (!criteria) return fail(criteria.error());
  auto found = session.uid_search(*criteria);
  if (!found || found->empty()) return found;
  auto set = imap::UidSet::of(*found);
  if (!set) return fail(set.error());
  auto items = session.uid_fetch(*set, imap::kFetchUid | imap::kFetchHeaderPeek);
  if (!items) return fail(items.error());
  std::vector<std::uint32_t> same;
  for (const auto& item : *items) {
    // An answer that cannot be read tells nothing, not "none".
    if (!item || !item->uid || !item->header) return fail(item ? std::string("FETCH without a header") : item.error());
    if (message_id_of(*item->header) == message_id) same.push_back(*item->uid);
  }
  return same;
}

// The local copies of sent mails among the folder's mails that name no message of it (the Sent copy could
// not be filed when the mail was sent): each gives way to the server's copy of the same message once that
// one is stored, and is filed here, read, while the server holds none. Only a folder of type sent files.
void local_copies_step(SyncRun& run, DatabaseManager& db, const Account& account, const Mailbox& mailbox,
                       SyncResult& result) {
  if (!ascii_iequals(mailbox.mailbox_type, "sent")) return;
  for (const std::string& id : run.plan.unfiled) {
    if (!is_local_sent_copy_id(account.email, id)) continue;
    if (!run.session.is_open()) return;  // the flags step fails the run
    const bool running = sent_copy_task_running(id);
    std::string text;
    std::optional<std::string> message_id;
    if (!running) {
      auto read = db.read_mail_content(id, [&](std::string_view content) { text = content; });
      if (!read) log::info("{}⚠️ Nie udało się odczytać lokalnej kopii {}: {}", kTag, id, read.error());
      if (read && *read) message_id = message_id_of(text);
    }
    Result<std::vector<std::uint32_t>> same = fail(std::string("no Message-ID"));
    if (message_id) same = messages_with_id(run.session, *message_id);
    if (!same && message_id)
      log::info("{}⚠️ Nie udało się wyszukać kopii maila {} na serwerze: {}", kTag, id, same.error());
    bool stored = false;
    for (std::uint32_t uid : same ? *same : std::vector<std::uint32_t>{})
      if (auto row = db.read_mail_content(mail_id(account.email, run.scope, uid), [](std::string_view) {}); row && *row)
        stored = true;

    switch (settle_local_copy(running, message_id.has_value(), same, stored)) {
      case LocalCopyStep::keep:
        break;
      case LocalCopyStep::remove:
        if (auto r = db.delete_mail(id); r) {
          ++result.deleted;
          log::info("{}🗑️ Lokalna kopia {} ustąpiła kopii z serwera", kTag, id);
        } else {
          std::string error = fmt::format(mail_texts::kDeleteMailId.pl, id, r.error());
          log::info("{}❌ {}", kTag, error);
          result.errors.push_back(std::move(error));
        }
        break;
      case LocalCopyStep::file: {
        auto filed = run.session.append(mailbox.name, kSeen, text);
        if (!filed) {
          if (!run.session.is_open()) return;
          std::string error = fmt::format(mail_texts::kSentCopyOnlyLocal.pl, id, mailbox.name, filed.error());
          log::info("{}⚠️ {}", kTag, error);
          result.errors.push_back(std::move(error));
          break;
        }
        log::info("{}📤 Kopia wysłanego maila {} zapisana w {}", kTag, id, mailbox.name);
        // The row takes the copy's id when the server told it; else the next run stores the copy and the
        // row gives way to it.
        if (!filed->uid || !run.facts.uidvalidity || filed->uidvalidity != run.facts.uidvalidity) break;
        const std::string copy_id = mail_id(account.email, run.scope, *filed->uid);
        if (auto r = db.rekey_mail(id, copy_id, mailbox.mailbox_type, false); !r) {
          std::string error = fmt::format(mail_texts::kUpdateDatabase.pl, r.error());
          log::info("{}❌ {}", kTag, error);
          result.errors.push_back(std::move(error));
        }
        break;
      }
    }
  }
}

// The server's read state (UID -> unread) of the checked mails.
Result<std::map<std::uint32_t, bool>> server_read_states(imap::ImapSession& session,
                                                         std::span<const FlagCheck> checked) {
  std::vector<std::uint32_t> uids;
  uids.reserve(checked.size());
  for (const FlagCheck& m : checked) uids.push_back(m.uid);
  std::vector<std::span<const std::uint32_t>> chunks;
  for (std::size_t start = 0; start < uids.size(); start += kSyncFlagsChunk)
    chunks.emplace_back(uids.data() + start, std::min(kSyncFlagsChunk, uids.size() - start));
  std::map<std::uint32_t, bool> unread_on_server;
  std::optional<std::string> refused;
  auto fetched = session.uid_fetch_each(chunks, imap::kFetchUid | imap::kFetchFlags, kSyncFetchesAhead,
                                        [&](std::size_t, imap::ImapSession::FetchAnswer items) {
                                          if (!items) {
                                            refused = items.error();
                                            return false;
                                          }
                                          for (const auto& item : *items)
                                            if (item && item->uid) unread_on_server[*item->uid] = !has_seen(*item);
                                          return true;
                                        });
  if (!fetched) return fail(fmt::format(mail_texts::kFetchFlags.pl, fetched.error()));
  if (refused) return fail(fmt::format(mail_texts::kFetchFlags.pl, *refused));
  return unread_on_server;
}

// Copies the server's read state onto the stored mails; gives how many changed.
Result<std::uint64_t> update_existing_mails_flags(imap::ImapSession& session, DatabaseManager& db,
                                                  std::span<const FlagCheck> checked, const PendingMarks& held) {
  if (checked.empty()) return 0;
  auto on_server = server_read_states(session, checked);
  if (!on_server) return fail(on_server.error());
  std::uint64_t updated = 0;
  for (const FlagCheck& change : flag_changes(checked, *on_server, held)) {
    if (change.unread) {
      if (auto r = db.mark_mail_as_unread(change.id); !r) return fail(fmt::format(mail_texts::kMarkUnreadLocally.pl, r.error()));
    } else {
      if (auto r = db.mark_mail_as_read(change.id); !r) return fail(fmt::format(mail_texts::kMarkReadLocally.pl, r.error()));
    }
    ++updated;
  }
  return updated;
}

// The flags step. Marks the user made while the server could not be reached go to the server first, so
// that the comparison does not turn them back; after a UIDVALIDITY change their UIDs name nothing of ours.
// Then the server's read states are copied onto the stored mails.
Result<void> flags_step(SyncRun& run, DatabaseManager& db, const std::string& account_email, const Mailbox& mailbox,
                        SyncResult& result) {
  auto held = load_pending_marks(db, account_email, mailbox.id);
  if (!held) return fail(held.error());
  if (!held->empty()) {
    const std::size_t before = held->size();
    if (run.plan.scan.uidvalidity_changed) held->clear();
    for (auto it = held->begin(); it != held->end();) {
      auto set = imap::UidSet::of(std::span<const std::uint32_t>(&it->first, 1));
      const auto mode = it->second ? imap::StoreMode::add : imap::StoreMode::remove;
      auto pushed = set ? run.session.uid_store(*set, mode, kSeen) : Result<void>(fail(set.error()));
      if (!pushed && !run.session.is_open()) break;  // kept for the next run; the comparison below fails too
      // Taken, or refused for good (the message is gone): nothing more to push either way.
      if (!pushed) log::info("{}⚠️ Serwer odrzucił zmianę flagi UID {}: {}", kTag, it->first, pushed.error());
      it = held->erase(it);
    }
    if (held->size() != before)
      if (auto r = save_pending_marks(db, account_email, mailbox.id, *held); !r)
        result.errors.push_back(fmt::format(mail_texts::kSavePendingFlags.pl, r.error()));
  }
  auto updated = update_existing_mails_flags(run.session, db, run.plan.to_check, *held);
  if (!updated) return fail(updated.error());
  result.updated = *updated;
  return {};
}

}  // namespace

Result<SyncResult> bidirectional_sync_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                            const imap::ConnectOptions& options) {
  log::info("{}🚀 Rozpoczynam doskonałą synchronizację dla konta: {}", kTag, account_email);
  auto config = load_config_from_db(app);
  if (!config) return fail(config.error());
  const Account* account = find_account(*config, account_email);
  if (!account) return fail(fmt::format(mail_texts::kAccountNotFound.pl, account_email));
  log::info("{}📊 Konfiguracja załadowana dla konta: {}", kTag, account->email);
  const Mailbox* mailbox = find_mailbox(*config, mailbox_id);
  if (!mailbox) return fail(fmt::format(mail_texts::kMailboxNotFound.pl, mailbox_id));

  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());

  auto target = imap_account_of(*account);
  if (!target) return fail(fmt::format(mail_texts::kImapConnection.pl, target.error()));

  auto planned = plan_step(*db, *config, *account, *mailbox, *target, options);
  if (!planned) return fail(planned.error());
  if (!*planned) return SyncResult{};
  SyncRun& run = **planned;

  SyncResult result;
  result.total_server = run.plan.total_server;
  result.total_local = run.plan.total_local;
  if (auto r = local_changes_step(run, *db, account_email, *mailbox, result); !r) return fail(r.error());

  StoreTally stored;
  FetchOutcome fetched = fetch_and_store(run.session, *db, run.plan.to_fetch, *account, *mailbox, run.scope, stored);
  result.added = stored.added;
  for (std::string& text : stored.errors) result.errors.push_back(std::move(text));
  if (fetched.broken) {
    // What was fetched is stored; the state stays, so the next run looks for the rest again.
    return fail(fmt::format(mail_texts::kSyncBroken.pl, *fetched.broken));
  }
  for (std::string& text : fetched.errors) {
    log::info("{}❌ {}", kTag, text);
    result.errors.push_back(std::move(text));
  }
  std::vector<std::uint32_t> not_stored = std::move(stored.not_stored);
  not_stored.insert(not_stored.end(), fetched.missing.begin(), fetched.missing.end());

  local_copies_step(run, *db, *account, *mailbox, result);
  if (auto r = flags_step(run, *db, account_email, *mailbox, result); !r) return fail(r.error());

  const MailboxSyncState state = next_sync_state(run.loaded, run.facts, run.plan, not_stored, rfc3339_utc_now());
  if (auto r = save_mailbox_sync_state(*db, account_email, mailbox->id, state); !r) {
    std::string text = fmt::format(mail_texts::kSaveSyncState.pl, r.error());
    log::info("{}❌ {}", kTag, text);
    result.errors.push_back(std::move(text));
  }

  log::info("{}✅ Doskonała synchronizacja zakończona:", kTag);
  log::info("{}📊 Serwer: {}, Lokalne: {}, Dodane: {}, Usunięte: {}, Zaktualizowane: {}", kTag, result.total_server,
            result.total_local, result.added, result.deleted, result.updated);
  if (auto r = run.session.logout(); !r) log::info("{}⚠️ Błąd wylogowania: {}", kTag, r.error());
  // The page shows these texts; mail ids and server answers in them are outside text.
  for (std::string& text : result.errors) text = log::one_line(text);
  return result;
}

std::vector<ImapMail> get_imap_mails(App& app, const std::string& mailbox_id, const std::string& account_email,
                                     std::uint32_t limit) {
  std::vector<ImapMail> mails;
  if (auto config = load_config_from_db(app)) {
    const Account* account = find_account(*config, account_email);
    const Mailbox* mailbox = find_mailbox(*config, mailbox_id);
    if (account && mailbox) {
      std::optional<std::uint32_t> uidvalidity;
      auto fetched = fetch_imap_mails(*config, *account, *mailbox, limit, &uidvalidity);
      // The page stores what it gets here beside the folder's stored mails, as the reception does.
      auto db = fetched ? DatabaseManager::open(app.paths, get_user_id_from_state(app))
                        : Result<DatabaseManager>(fail(fetched.error()));
      auto admitted = db ? admit_fetched_mails(*db, config->mailboxes, *mailbox, account->email, uidvalidity)
                         : Result<void>(fail(db.error()));
      if (admitted) {
        mails = std::move(*fetched);
      } else if (fetched) {
        log::err("[get_imap_mails] Skrzynka {}: {}", mailbox->name, admitted.error());
      }
    }
  }
  return mails;
}

}  // namespace velmora
