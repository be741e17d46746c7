#include "mail/mail_sync.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "common/log.h"
#include "connect/connect_texts.h"
#include "core/current_user.h"
#include "database/database.h"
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

// Reads the fetched messages of each answer on a thread of its own, in the order they were handed over,
// and gives each answer's mails to `take` on that thread: reading a message costs more than receiving
// it, so the connection's thread goes on receiving meanwhile. Waits for the rest when it is destroyed.
class ReadBehind {
 public:
  using Take = std::function<void(std::vector<ImapMail>&&)>;
  ReadBehind(const Account& account, const Mailbox& mailbox, const std::string& scope, const Take& take)
      : account_(account), mailbox_(mailbox), scope_(scope), take_(take), thread_([this] { run(); }) {}
  ~ReadBehind() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadBehind(const ReadBehind&) = delete;
  ReadBehind& operator=(const ReadBehind&) = delete;

  // Waits while kReadBehindLimit answers are waiting to be read.
  void put(std::vector<FetchedMessage> answer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < kReadBehindLimit; });
    waiting_.push_back(std::move(answer));
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kReadBehindLimit = 64;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) return;
      std::vector<FetchedMessage> answer = std::move(waiting_.front());
      waiting_.pop_front();
      changed_.notify_all();
      lock.unlock();
      std::vector<ImapMail> mails;
      mails.reserve(answer.size());
      for (const FetchedMessage& m : answer)
        mails.push_back(convert_fetched_message(m.bytes, m.uid, account_.email, mailbox_.id, scope_, std::nullopt,
                                                m.unread, false));
      answer.clear();
      take_(std::move(mails));
      lock.lock();
    }
  }

  const Account& account_;
  const Mailbox& mailbox_;
  const std::string& scope_;
  const Take& take_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<FetchedMessage>> waiting_;
  bool closed_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// The headers of the new UIDs in groups of kSyncAddGroup, each group split into commands of at most
// kSyncFetchChunk UIDs, sent ahead of their answers. `take` gets the mails of each answer (the server's
// order, which is the commands') on the thread that reads them, and may store them meanwhile; it is done
// with the last of them when this returns.
void fetch_new_headers(imap::ImapSession& session, std::span<const std::uint32_t> to_add, const Account& account,
                       const Mailbox& mailbox, const std::string& scope, FetchOutcome& out,
                       const std::function<void(std::vector<ImapMail>&&)>& take) {
  std::vector<std::span<const std::uint32_t>> chunks;
  for (std::size_t start = 0; start < to_add.size(); start += kSyncAddGroup) {
    auto group = to_add.subspan(start, std::min(kSyncAddGroup, to_add.size() - start));
    for (std::size_t at = 0; at < group.size(); at += kSyncFetchChunk)
      chunks.push_back(group.subspan(at, std::min(kSyncFetchChunk, group.size() - at)));
  }
  std::vector<char> answered(chunks.size(), 0);
  ReadBehind reader(account, mailbox, scope, take);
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
        reader.put(std::move(answer));
        return true;
      });
  if (!fetched) {
    log::info("{}⚠️ Błąd pobierania batch UID: {}", kTag, fetched.error());
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (!answered[i]) out.missing.insert(out.missing.end(), chunks[i].begin(), chunks[i].end());
    out.broken = fetched.error();
  }
}

// A batch of fetched mails and what storing it gave.
struct StoredBatch {
  std::vector<MailRecord> mails;
  Result<std::vector<Result<void>>> outcomes;
};

// Stores batches of fetched mails on a thread of its own, one after another, while the sync's thread goes
// on fetching; the outcomes come back to the sync's thread, which counts and logs them in order.
class StoreBehind {
 public:
  explicit StoreBehind(DatabaseManager& db) : db_(db), thread_([this] { run(); }) {}
  ~StoreBehind() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StoreBehind(const StoreBehind&) = delete;
  StoreBehind& operator=(const StoreBehind&) = delete;

  // Hands a batch over. While the writer is busy the batches handed over join into one, which it stores
  // in one transaction when it is free: a writer slower than the fetching commits less often instead of
  // holding the fetching up. Waits only while kStoreBehindLimit mails are waiting.
  void put(std::vector<MailRecord> mails) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_ || waiting_->size() + mails.size() <= kStoreBehindLimit; });
    if (waiting_) {
      waiting_->insert(waiting_->end(), std::make_move_iterator(mails.begin()), std::make_move_iterator(mails.end()));
    } else {
      waiting_ = std::move(mails);
    }
    changed_.notify_all();
  }
  // The batches stored so far, in order; `all` waits for every batch handed over.
  std::vector<StoredBatch> take_stored(bool all) {
    std::unique_lock lock(mutex_);
    if (all) changed_.wait(lock, [&] { return !waiting_ && !busy_; });
    return std::exchange(stored_, {});
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return waiting_ || closed_; });
      if (!waiting_) return;
      StoredBatch batch{std::move(*waiting_), {}};
      waiting_.reset();
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      batch.outcomes = db_.save_fetched_mails(batch.mails);
      lock.lock();
      stored_.push_back(std::move(batch));
      busy_ = false;
      changed_.notify_all();
    }
  }

  DatabaseManager& db_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<MailRecord>> waiting_;
  bool busy_ = false;
  bool closed_ = false;
  std::vector<StoredBatch> stored_;
  std::thread thread_;  // last: it starts once the rest is made
};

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

  // The local side: the stored mails of the type and account that belong to this folder; only ids and read
  // states are compared, so the list is read without the other columns. It needs nothing of the server, so
  // it is read while the connection, login and SELECT wait for the server (a cold store's pages are most of
  // a quiet sync's own time); nothing writes to the store before it is taken below.
  struct LocalSide {
    Result<std::vector<MailReadState>> stored = std::vector<MailReadState>{};
    Result<std::optional<MailboxSyncState>> loaded = std::optional<MailboxSyncState>{};
  } local_side;
  std::jthread local_reader([&] {
    auto count = db->get_mail_count_for_mailbox(mailbox->mailbox_type, account_email);
    if (!count) {
      local_side.stored = fail(count.error());
      return;
    }
    local_side.stored = db->get_mail_read_states(mailbox->mailbox_type, account_email, *count == 0 ? 1 : *count);
    if (local_side.stored) local_side.loaded = load_mailbox_sync_state(*db, account_email, mailbox->id);
  });
  auto session = imap::connect_to_imap_with_retry(*target, imap::kConnectAttempts, options);
  if (!session) return fail(fmt::format(mail_texts::kImapConnection.pl, session.error()));

  const FolderChoice folder = select_mailbox_folder(*session, *mailbox);
  if (folder.missing && !folder.selected) {
    // Nothing on the server to compare with: the mailbox is passed over, and its stored mails stay.
    log::info("{}⚠️ Serwer nie ma folderu skrzynki {} - pomijam ją", kTag, mailbox->name);
    if (auto r = session->logout(); !r) log::info("{}⚠️ Błąd wylogowania: {}", kTag, r.error());
    return SyncResult{};
  }
  if (!folder.selected) return fail(fmt::format(connect_texts::kSelectMailbox.pl, mailbox->name, folder.error));
  const imap::SelectInfo& selected = *folder.selected;
  const SelectFacts facts{selected.exists, selected.uidnext, selected.uidvalidity};

  local_reader.join();
  auto& stored = local_side.stored;
  if (!stored) return fail(stored.error());
  const FolderMembership membership(config->mailboxes, *mailbox, account_email);
  std::vector<MailReadState> local;
  for (MailReadState& m : *stored)
    if (membership.owns(m.id)) local.push_back(std::move(m));
  log::info("{}💾 Pobrano {} UID z bazy lokalnej dla skrzynki {}", kTag, local.size(), mailbox->name);

  auto& loaded = local_side.loaded;
  if (!loaded) return fail(loaded.error());

  const std::string scope = mail_id_scope(config->mailboxes, *mailbox);
  const std::string id_prefix = mail_id_prefix(account->email, scope);
  const ScanChoice scan = choose_scan(*loaded, facts, local, id_prefix, NanoTime(std::chrono::system_clock::now()));
  Result<std::vector<std::uint32_t>> found = std::vector<std::uint32_t>{};
  if (scan.search == ScanChoice::Search::all) {
    log::info("{}🔎 Wykonuję pełny skan skrzynki {}", kTag, mailbox->name);
    found = session->uid_search(imap::SearchCriteria::all());
  } else {
    log::info("{}⚡ Wykonuję inkrementalną synchronizację skrzynki {}", kTag, mailbox->name);
    if (scan.search == ScanChoice::Search::since) {
      auto range = imap::UidSet::range(scan.since, std::nullopt);
      found = range ? session->uid_search(imap::SearchCriteria::uids(*range))
                    : Result<std::vector<std::uint32_t>>(fail(range.error()));
    }
  }
  // A failed search plans nothing: no stored mail is removed on the strength of it, not even by a purge.
  auto plan = plan_sync(id_prefix, local, scan, facts, found);
  if (!plan) return fail(plan.error());

  if (scan.uidvalidity_changed) {
    // Only this folder's mails go: another folder of the same type keeps its own.
    auto removed = db->delete_mails(plan->purge);
    if (!removed) return fail(removed.error());
    log::info("{}⚠️ UIDVALIDITY zmienione - usunięto {} lokalnych maili", kTag, *removed);
  }
  // The UIDVALIDITY the mails stored below come under is recorded before the first of them: a run cut
  // after its first batch leaves them with it, and the next run sees whether the folder changed since.
  if (facts.uidvalidity && (!*loaded || (*loaded)->uidvalidity != facts.uidvalidity)) {
    MailboxSyncState seen;
    seen.uidvalidity = facts.uidvalidity;
    if (auto r = save_mailbox_sync_state(*db, account_email, mailbox->id, seen); !r)
      return fail(fmt::format(mail_texts::kSaveSyncState.pl, r.error()));
  }
  log::info("{}🔍 Dla skrzynki {}: {} do dodania, {} do usunięcia", kTag, mailbox->name, plan->to_fetch.size(),
            plan->to_delete.size());

  SyncResult result;
  result.total_server = plan->total_server;
  result.total_local = plan->total_local;

  for (const std::string& id : plan->to_delete) {
    if (auto r = db->delete_mail(id); r) {
      ++result.deleted;
      log::info("{}🗑️ Usunięto lokalny mail: {}", kTag, id);
    } else {
      std::string text = fmt::format(mail_texts::kDeleteMailId.pl, id, r.error());
      log::info("{}❌ {}", kTag, text);
      result.errors.push_back(std::move(text));
    }
  }

  std::vector<std::uint32_t> not_stored;
  auto count_stored = [&](std::vector<StoredBatch> stored) {
    for (const StoredBatch& batch : stored) {
      for (std::size_t i = 0; i < batch.mails.size(); ++i) {
        const Result<void> outcome =
            batch.outcomes ? (*batch.outcomes)[i] : Result<void>(fail(batch.outcomes.error()));
        if (outcome) {
          ++result.added;
          log::info("{}➕ Dodano nowy mail: {}", kTag, batch.mails[i].id);
        } else {
          std::string text = fmt::format(mail_texts::kSaveMailId.pl, batch.mails[i].id, outcome.error());
          log::info("{}❌ {}", kTag, text);
          result.errors.push_back(std::move(text));
          if (auto uid = read_uid_text(extract_uid_from_mail_id(batch.mails[i].id))) not_stored.push_back(*uid);
        }
      }
    }
  };
  FetchOutcome fetched;
  {
    // What was fetched so far is stored in one transaction: a header sync writes thousands of small rows,
    // and a transaction per group of ten spends most of the run committing. The storing runs beside the
    // fetching of the next headers.
    StoreBehind writer(*db);
    std::vector<MailRecord> pending;
    fetch_new_headers(*session, plan->to_fetch, *account, *mailbox, scope, fetched, [&](std::vector<ImapMail>&& mails) {
      for (const ImapMail& mail : mails) pending.push_back(convert_imap_mail_to_record(mail, *account, *mailbox));
      if (pending.size() >= kSyncStoreBatch) {
        writer.put(std::move(pending));
        pending.clear();
        count_stored(writer.take_stored(false));
      }
    });
    if (!pending.empty()) writer.put(std::move(pending));
    count_stored(writer.take_stored(true));
  }
  if (fetched.broken) {
    // What was fetched is stored; the state stays, so the next run looks for the rest again.
    return fail(fmt::format(mail_texts::kSyncBroken.pl, *fetched.broken));
  }
  for (std::string& text : fetched.errors) {
    log::info("{}❌ {}", kTag, text);
    result.errors.push_back(std::move(text));
  }
  not_stored.insert(not_stored.end(), fetched.missing.begin(), fetched.missing.end());

  // Marks the user made while the server could not be reached go to the server first, so that the
  // comparison below does not turn them back; after a UIDVALIDITY change their UIDs name nothing of ours.
  auto held = load_pending_marks(*db, account_email, mailbox->id);
  if (!held) return fail(held.error());
  if (!held->empty()) {
    const std::size_t before = held->size();
    if (scan.uidvalidity_changed) held->clear();
    for (auto it = held->begin(); it != held->end();) {
      auto set = imap::UidSet::of(std::span<const std::uint32_t>(&it->first, 1));
      auto pushed = set ? session->uid_store(*set, it->second ? imap::StoreMode::add : imap::StoreMode::remove, kSeen)
                        : Result<void>(fail(set.error()));
      if (!pushed && !session->is_open()) break;  // kept for the next run; the comparison below fails too
      // Taken, or refused for good (the message is gone): nothing more to push either way.
      if (!pushed) log::info("{}⚠️ Serwer odrzucił zmianę flagi UID {}: {}", kTag, it->first, pushed.error());
      it = held->erase(it);
    }
    if (held->size() != before)
      if (auto r = save_pending_marks(*db, account_email, mailbox->id, *held); !r)
        result.errors.push_back(fmt::format(mail_texts::kSavePendingFlags.pl, r.error()));
  }

  auto updated = update_existing_mails_flags(*session, *db, plan->to_check, *held);
  if (!updated) return fail(updated.error());
  result.updated = *updated;

  const MailboxSyncState state = next_sync_state(*loaded, facts, *plan, not_stored, rfc3339_utc_now());
  if (auto r = save_mailbox_sync_state(*db, account_email, mailbox->id, state); !r) {
    std::string text = fmt::format(mail_texts::kSaveSyncState.pl, r.error());
    log::info("{}❌ {}", kTag, text);
    result.errors.push_back(std::move(text));
  }

  log::info("{}✅ Doskonała synchronizacja zakończona:", kTag);
  log::info("{}📊 Serwer: {}, Lokalne: {}, Dodane: {}, Usunięte: {}, Zaktualizowane: {}", kTag, result.total_server,
            result.total_local, result.added, result.deleted, result.updated);
  if (auto r = session->logout(); !r) log::info("{}⚠️ Błąd wylogowania: {}", kTag, r.error());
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
