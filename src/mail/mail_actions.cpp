#include "mail/mail_actions.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "connect/connect_texts.h"
#include "connect/connection_limit.h"
#include "connect/imap_connect.h"
#include "core/current_user.h"
#include "database/database.h"
#include "database/database_texts.h"
#include "mail/imap_mail.h"
#include "mail/mail_sync.h"
#include "mail/mail_texts.h"
#include "mail/pending_marks.h"
#include "mail/role_folders.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

const std::array<std::string, 1> kSeen = {"\\Seen"};
const std::array<std::string, 1> kDeleted = {"\\Deleted"};

constexpr std::array<std::string_view, 8> kSpamCandidates = {"INBOX.spam", "INBOX.Spam", "Spam", "spam",
                                                             "INBOX.Junk", "INBOX.junk", "Junk", "junk"};

Result<const Account*> account_for(const Config& config, std::string_view email) {
  const Account* account = find_account(config, email);
  if (!account) return fail(fmt::format(mail_texts::kAccountNotFoundFor.pl, email));
  return account;
}

Result<Config> read_config(App& app) {
  auto config = load_config_from_db(app);
  if (!config) return fail(fmt::format(mail_texts::kLoadConfig.pl, config.error()));
  return config;
}

// One attempt; the actions bound LOGIN like every other session, so that a silent server cannot hold them.
Result<imap::ImapSession> connect_once(const Account& account, std::chrono::milliseconds pause,
                                       std::optional<std::string> login_timeout_text = std::nullopt) {
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  imap::ConnectOptions options;
  options.pause_after_handshake = pause;
  options.login_timeout_text = std::move(login_timeout_text);
  return imap::connect_to_imap_making_room(*target, options);
}

Result<imap::ImapSession> connect_with_retry(const Account& account) {
  auto target = imap_account_of(account);
  if (!target) return fail(target.error());
  return imap::connect_to_imap_with_retry(*target, imap::kConnectAttempts);
}

// UID EXPUNGE needs UIDPLUS; a server that announced no capabilities yet is asked once.
bool has_uidplus(imap::ImapSession& session) {
  if (!session.has_capability("IMAP4REV1")) (void)session.capability();
  return session.has_capability("UIDPLUS");
}

// Flags the message \Deleted, expunges it and logs out; the replies of the commands sent without waiting are
// judged while LOGOUT's completion is awaited. With UIDPLUS only our message goes; without it every message
// of the folder that carries \Deleted goes with it.
// `tag` names the log lines of each step; empty for none.
Result<void> delete_flagged_and_logout(imap::ImapSession& session, const imap::UidSet& uids,
                                       std::string_view tag = {}) {
  const bool exact = has_uidplus(session);
  if (!tag.empty()) log::info("{} Oznaczam UID {} do usunięcia", tag, uids.text());
  if (auto sent = session.send_uid_store(uids, imap::StoreMode::add, kDeleted); !sent)
    return fail(fmt::format(mail_texts::kFlagForDeletion.pl, sent.error()));
  std::optional<std::string> refused;
  if (!tag.empty()) log::info("{} Wykonuję expunge", tag);
  if (exact) {
    if (auto done = session.uid_expunge(uids); !done) {
      if (session.last_error_kind() != imap::ImapErrorKind::refused) return fail(fmt::format(database_texts::kDeleteMails.pl, done.error()));
      refused = done.error();
    }
  } else if (auto sent = session.send_expunge(); !sent) {
    return fail(fmt::format(database_texts::kDeleteMails.pl, sent.error()));
  }
  if (!tag.empty()) log::info("{} Wylogowuję się", tag);
  auto out = session.logout();
  if (!out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  if (refused) return fail(fmt::format(connect_texts::kLogout.pl, *refused));
  return {};
}

bool breaks_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The flags a moved or restored message keeps in its new folder: what the user has read, flagged and
// answered. \Deleted and \Recent never go with it.
constexpr std::array<std::string_view, 3> kKeptFlags = {"\\Seen", "\\Flagged", "\\Answered"};

struct FetchedMessage {
  std::string bytes;
  std::vector<std::string> flags;  // of kKeptFlags: those it had before it was fetched, with a held mark applied
};

// The answer for our UID: another session's flag change may reach us as a FETCH of some other message
// ahead of ours. Nothing when the first item is an error or there is none.
const imap::FetchData* item_for(const std::vector<Result<imap::FetchData>>& items, std::uint32_t uid) {
  if (items.empty() || !items.front()) return nullptr;
  for (const auto& i : items)
    if (i && i->uid == uid) return &*i;
  return &*items.front();
}

// The whole message of one UID of the selected folder, fetched with RFC822 (which sets \Seen), and the flags
// it had before, read first. `count` gets the number of items the server answered the RFC822 fetch with.
Result<FetchedMessage> fetch_message(imap::ImapSession& session, const ActionTarget& target, std::string_view mail_id,
                                     std::size_t* count = nullptr) {
  auto fetch = [&](unsigned what) -> Result<std::vector<Result<imap::FetchData>>> {
    auto items = session.uid_fetch(target.uids, what);
    if (items) return items;
    // A refusal simply yields no message; anything else is a broken exchange.
    if (session.last_error_kind() == imap::ImapErrorKind::refused) return fail(std::string(mail_texts::kCannotFetchMessage.pl));
    return fail(fmt::format(mail_texts::kFetchMailUid.pl, mail_id, target.uid_text, items.error()));
  };
  if (count) *count = 0;
  auto flagged = fetch(imap::kFetchUid | imap::kFetchFlags);
  if (!flagged) return fail(flagged.error());
  const imap::FetchData* state = item_for(*flagged, target.uid);
  if (!state || state->uid != target.uid) return fail(std::string(mail_texts::kCannotFetchMessage.pl));
  FetchedMessage out;
  for (std::string_view kept : kKeptFlags) {
    const bool has = kept == "\\Seen" && target.held_seen ? *target.held_seen : imap::has_flag(*state, kept);
    if (has) out.flags.emplace_back(kept);
  }

  auto items = fetch(imap::kFetchRfc822);
  if (count) *count = items ? items->size() : 0;
  if (!items) return fail(items.error());
  const imap::FetchData* item = item_for(*items, target.uid);
  if (!item) return fail(std::string(mail_texts::kCannotFetchMessage.pl));
  if (!item->body) return fail(std::string(mail_texts::kNoMessageContent.pl));
  out.bytes = std::move(*item->body);
  return out;
}

bool has_seen(std::span<const std::string> flags) {
  return std::find(flags.begin(), flags.end(), "\\Seen") != flags.end();
}

// A mark held for the message went into its copy: nothing is left to push for the old UID.
void release_held_mark(DatabaseManager& db, std::string_view account_email, const ActionTarget& target) {
  if (!target.held_seen) return;
  if (auto r = hold_pending_mark(db, account_email, target.mailbox_id, target.uid, std::nullopt); !r)
    log::err("[mail_actions] Nie udało się usunąć oczekującej zmiany flagi UID {}: {}", target.uid, r.error());
}

// The target with the UIDVALIDITY its folder's stored mails came under, and the user's read mark of it that
// has not reached the server yet.
Result<ActionTarget> target_for(App& app, const Config& config, const Account& account, std::string_view mail_id,
                                std::string_view mailbox_type) {
  auto target = action_target(config, account, mail_id, mailbox_type);
  if (!target || target->mailbox_id.empty()) return target;
  const Mailbox* owner = find_mailbox(config, target->mailbox_id);
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  auto record = folder_record(*db, config.mailboxes, *owner, account.email);
  if (!record) return fail(record.error());
  target->record = *record;
  auto held = load_pending_marks(*db, account.email, target->mailbox_id);
  if (!held) return fail(held.error());
  if (auto it = held->find(target->uid); it != held->end()) target->held_seen = it->second;
  return target;
}

// Selects the target's folder (the one the server offers for its type when no configured folder owns the
// mail) and refuses a folder whose UIDVALIDITY changed since its mails were stored: nothing follows.
Result<void> open_target(imap::ImapSession& session, const Config& config, const Account& account,
                         ActionTarget& target, bool quoted_in_error) {
  if (target.mailbox_id.empty()) target.folder = role_folder(session, config, account, target.mailbox_type);
  auto selected = session.select(target.folder);
  if (!selected)
    return fail(quoted_in_error ? fmt::format(mail_texts::kSelectQuotedMailbox.pl, target.folder, selected.error())
                                : fmt::format(connect_texts::kSelectMailbox.pl, target.folder, selected.error()));
  return check_folder_unchanged(target.record, *selected);
}

// What differs between the three moves once the message is fetched.
enum class MoveKind { trash, archive, spam };

struct MoveRequest {
  MoveKind kind;
  App* app;
  const Config* config;
  const Account* account;
  std::string_view mail_id;
  std::string_view source_mailbox;
};

void move_log(MoveKind kind, const std::string& text) {
  if (kind == MoveKind::archive) log::info("[archive_mail_imap] {}", text);
}

// Where a move filed the message, the id its stored row takes there (nothing: the row goes, and that
// folder's sync stores the copy), and whether the copy is read.
struct MoveOutcome {
  std::string folder;
  std::optional<std::string> new_id;
  bool seen = false;
};

// The spam folder: the configured one, else the one the server flags or names so, else the first candidate
// the server lets us select. It stays selected.
Result<FolderChoice> select_spam_folder(imap::ImapSession& session, const Config& config, const Account& account) {
  FolderChoice folder = select_role_folder(session, config, account, "spam", "-");
  if (folder.selected) return folder;
  if (!folder.missing) return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, folder.name, folder.error));
  auto found = find_spam_mailbox(session);
  if (!found) return fail(found.error());
  // Selected by the search; no configured mailbox is this folder.
  return FolderChoice{std::move(*found), imap::SelectInfo{}, {}, false, nullptr};
}

// Fetch from the source folder, file the marked copy in the target, flag and expunge the source, LOGOUT.
Result<MoveOutcome> move_mail_imap(const MoveRequest& r) {
  // The marker line is a header we write: a value that could end it early would add headers of its own.
  if (breaks_header_line(r.source_mailbox)) return fail(std::string(mail_texts::kMailboxTypeBreaksLine.pl));
  auto target = target_for(*r.app, *r.config, *r.account, r.mail_id, r.source_mailbox);
  if (!target) return fail(target.error());

  auto session = r.kind == MoveKind::archive
                     ? connect_once(*r.account, imap::kPauseAfterHandshake, std::string(imap::kLoginTimeoutText))
                     : connect_with_retry(*r.account);
  if (!session) {
    move_log(r.kind, session.error());
    return fail(session.error());
  }
  move_log(r.kind, fmt::format("Zalogowano, wybieram skrzynkę źródłową '{}'", target->folder));
  if (auto s = open_target(*session, *r.config, *r.account, *target, true); !s) return fail(s.error());

  std::size_t items = 0;
  auto message = fetch_message(*session, *target, r.mail_id, &items);
  if (r.kind == MoveKind::archive) {
    log::info("[archive_mail_imap] fetch_result: {} wiadomości dla UID='{}'", items, target->uid_text);
    if (!message && message.error() == mail_texts::kNoMessageContent.pl) {
      log::info("[archive_mail_imap] Brak treści w wiadomości dla UID='{}'", target->uid_text);
    } else if (!message) {
      log::info("[archive_mail_imap] Nie można pobrać wiadomości dla UID='{}' (mail_id='{}')", target->uid_text,
                r.mail_id);
    }
  }
  if (!message) return fail(message.error());

  std::string text;
  text.reserve(message->bytes.size() + r.source_mailbox.size() + 24);
  text.append(kOriginalMailboxField).append(" ").append(r.source_mailbox).append("\r\n").append(message->bytes);

  FolderChoice target_folder;
  std::string_view append_error;
  switch (r.kind) {
    case MoveKind::trash:
      target_folder = select_role_folder(*session, *r.config, *r.account, "trash");
      append_error = mail_texts::kAppendToTrash.lead();
      break;
    case MoveKind::archive:
      target_folder = select_role_folder(*session, *r.config, *r.account, "archive");
      log::info("[archive_mail_imap] Wybieram folder archiwum '{}'", target_folder.name);
      append_error = mail_texts::kAppendToArchive.lead();
      break;
    case MoveKind::spam: {
      auto found = select_spam_folder(*session, *r.config, *r.account);
      if (!found) return fail(found.error());
      target_folder = std::move(*found);
      append_error = mail_texts::kAppendToSpam.lead();
      break;
    }
  }
  if (!target_folder.selected)
    return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, target_folder.name, target_folder.error));

  move_log(r.kind, fmt::format("Dodaję wiadomość UID='{}' do '{}'", target->uid_text, target_folder.name));
  // What the user has read stays read, and what not unread, in the new folder.
  auto appended = session->append(target_folder.name, message->flags, text);
  if (!appended) return fail(std::string(append_error) + appended.error());

  move_log(r.kind, fmt::format("Usuwam UID='{}' ze skrzynki '{}'", target->uid_text, target->folder));
  if (auto s = open_target(*session, *r.config, *r.account, *target, true); !s) return fail(s.error());
  auto done = delete_flagged_and_logout(*session, target->uids);
  move_log(r.kind, done ? std::string("Wylogowano") : done.error());
  if (!done) return fail(done.error());
  MoveOutcome outcome{target_folder.name, std::nullopt, has_seen(message->flags)};
  if (auto db = DatabaseManager::open(r.app->paths, get_user_id_from_state(*r.app))) {
    outcome.new_id = filed_copy_id(*db, *r.config, *r.account, target_folder.mailbox, *appended);
    release_held_mark(*db, r.account->email, *target);
  }
  return outcome;
}

// The stored row follows its message, in one transaction: it takes the id and type of the copy, or goes
// when the copy's id is unknown and the target folder's sync stores the copy. Kept under its old id it
// would stay listed where the server no longer has it, and every action on it would fail. `tag` names
// the log lines; empty for none.
Result<void> store_moved_mail(App& app, const std::string& mail_id, const MoveOutcome& moved,
                              const std::string& mailbox_type, std::string_view tag) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  Result<void> updated;
  if (moved.new_id) {
    if (auto rekeyed = db->rekey_mail(mail_id, *moved.new_id, mailbox_type, !moved.seen); !rekeyed)
      updated = fail(rekeyed.error());
  } else {
    updated = db->delete_mail(mail_id);
  }
  if (!updated) {
    if (!tag.empty()) log::info("{}❌ Błąd aktualizacji mailbox_type w bazie: {}", tag, updated.error());
    return fail(fmt::format(mail_texts::kUpdateDatabase.pl, updated.error()));
  }
  if (tag.empty()) return {};
  if (moved.new_id)
    log::info("{}✅ Zaktualizowany mailbox_type na '{}' w bazie danych (id: {})", tag, mailbox_type, *moved.new_id);
  else
    log::info("{}✅ Mail usunięty z bazy: kopię w '{}' zapisze synchronizacja tej skrzynki", tag, moved.folder);
  return {};
}

}  // namespace

Result<ActionTarget> action_target(const Config& config, const Account& account, std::string_view mail_id,
                                   std::string_view mailbox_type) {
  MailRecord probe;
  probe.id = std::string(mail_id);
  probe.mailbox_type = std::string(mailbox_type);
  probe.account_email = account.email;
  // Two folders of one type hold different messages under equal UIDs: the folder the mail came from, never
  // the one the type maps to.
  const Mailbox* owner = folder_owning_mail(config.mailboxes, account, probe);
  std::string folder = owner ? owner->name : map_mailbox_type_to_imap(mailbox_type);
  const std::string scope = owner ? mail_id_scope(config.mailboxes, *owner) : std::string(mailbox_type);

  const std::string uid_text = extract_uid_from_mail_id(mail_id);
  auto uid = imap::parse_uid(uid_text);
  if (!uid) return fail(fmt::format(mail_texts::kInvalidUid.pl, mail_id, uid.error()));
  // A mail moved by us keeps the id (and the UID) it had in its source folder; in any other folder that UID
  // names another message.
  if (mail_id != fmt::format("{}-{}-{}", account.email, scope, uid_text))
    return fail(fmt::format(mail_texts::kNotFromMailbox.pl, mail_id, folder));
  auto uids = imap::UidSet::of(std::span<const std::uint32_t>(&*uid, 1));
  if (!uids) return fail(fmt::format(mail_texts::kInvalidUid.pl, mail_id, uids.error()));
  return ActionTarget{std::move(folder), *uid, uid_text, std::move(*uids), owner ? owner->id : std::string(),
                      std::string(mailbox_type), FolderRecord{}, std::nullopt};
}

std::string restore_target_type(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kOriginalMailboxField)) return trim_unicode_white_space(line.substr(kOriginalMailboxField.size()));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "inbox";
}

Result<void> mark_mail_read_imap(const Config& config, const Account& account, ActionTarget& target, bool seen) {
  auto session = connect_once(account, 0ms);
  if (!session) return fail(session.error());
  if (auto opened = open_target(*session, config, account, target, false); !opened) return opened;
  if (auto sent = session->send_uid_store(target.uids, seen ? imap::StoreMode::add : imap::StoreMode::remove, kSeen);
      !sent)
    return fail(fmt::format("{}{}",
                            seen ? database_texts::kMarkRead.lead() : database_texts::kMarkUnread.lead(),
                            sent.error()));
  if (auto out = session->logout(); !out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  return {};
}

Result<std::string> find_spam_mailbox(imap::ImapSession& session) {
  for (std::string_view candidate : kSpamCandidates)
    if (session.select(candidate)) return std::string(candidate);
  return fail(std::string(mail_texts::kNoSpamFolder.pl));
}

Result<void> delete_mail_from_db(App& app, const std::string& mail_id) {
  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  return db->delete_mail(mail_id);
}

// Read and unread: the store first, then the server.
Result<std::string> mark_mail(App& app, const std::string& mail_id, const std::string& account_email,
                              const std::string& mailbox_type, bool read) {
  auto config = read_config(app);
  if (!config) return fail(config.error());
  auto account = account_for(*config, account_email);
  if (!account) return fail(account.error());
  auto target = target_for(app, *config, **account, mail_id, mailbox_type);
  if (!target) return fail(target.error());

  auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
  if (!db) return fail(db.error());
  if (auto changed = read ? db->mark_mail_as_read(mail_id) : db->mark_mail_as_unread(mail_id); !changed)
    return fail(changed.error());
  auto server = mark_mail_read_imap(*config, **account, *target, read);
  if (!target->mailbox_id.empty() && (server || !is_folder_refusal(server.error()))) {
    // A mark the server did not take is kept and pushed by the folder's next sync, which would otherwise
    // turn it back; one the server took needs no push any more.
    auto held = hold_pending_mark(*db, (*account)->email, target->mailbox_id, target->uid,
                                  server ? std::nullopt : std::optional<bool>(read));
    if (!held) log::err("[mark_mail] Nie udało się zapamiętać zmiany do wysłania: {}", held.error());
  }
  if (!server) return fail(fmt::format(mail_texts::kFlagOnServer.pl, server.error()));
  return read ? fmt::format(mail_texts::kMarkedRead.pl, mail_id)
              : fmt::format(mail_texts::kMarkedUnread.pl, mail_id);
}

namespace {

Result<void> delete_mail_permanently_imap(App& app, const std::string& mail_id, const std::string& account_email) {
  Config config;
  const Account* account = nullptr;
  {
    auto loaded = read_config(app);
    if (!loaded) return fail(loaded.error());
    config = std::move(*loaded);
  }
  auto found = account_for(config, account_email);
  if (!found) return fail(found.error());
  account = *found;

  std::optional<MailRecord> mail;
  {
    auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
    if (!db) return fail(db.error());
    auto stored = db->get_mail_by_id(mail_id);
    if (!stored) return fail(fmt::format(mail_texts::kGetStoredMail.pl, stored.error()));
    mail = std::move(*stored);
  }
  if (!mail) return fail(fmt::format(mail_texts::kMailNotStored.pl, mail_id));

  // Only the folder the mail was fetched from: with several folders of the type, the first of them would
  // delete another folder's message that has the same UID.
  const Mailbox* folder = folder_owning_mail(config.mailboxes, *account, *mail);
  if (!folder) return fail(fmt::format(mail_texts::kNoMailboxOfType.pl, mail->mailbox_type));
  auto uid_text = extract_uid_from_mail_id(mail_id);
  auto uid = imap::parse_uid(uid_text);
  if (!uid) return fail(fmt::format(mail_texts::kInvalidUid.pl, mail_id, uid.error()));
  if (mail_id != fmt::format("{}-{}-{}", account->email, mail_id_scope(config.mailboxes, *folder), uid_text))
    return fail(fmt::format(mail_texts::kNotFromMailbox.pl, mail_id, folder->name));
  auto uids = imap::UidSet::of(std::span<const std::uint32_t>(&*uid, 1));
  if (!uids) return fail(fmt::format(mail_texts::kInvalidUid.pl, mail_id, uids.error()));

  auto expected = folder_record(app, config.mailboxes, *folder, account->email);
  if (!expected) return fail(expected.error());

  auto session = connect_once(*account, 0ms);
  if (!session) return fail(session.error());
  log::info("[DELETE_MAIL_IMAP] Wybieram skrzynkę: {} (typ: {})", folder->name, folder->mailbox_type);
  auto selected = session->select(folder->name);
  if (!selected) return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, folder->name, selected.error()));
  if (auto same = check_folder_unchanged(*expected, *selected); !same) return same;
  return delete_flagged_and_logout(*session, *uids, "[DELETE_MAIL_IMAP]");
}

}  // namespace

Result<std::string> delete_mail_permanently(App& app, const std::string& mail_id, const std::string& account_email) {
  log::info("[DELETE_MAIL] 🗑️ Rozpoczynam trwałe usunięcie maila: {}", mail_id);
  nlohmann::ordered_json answer = {{"success", true}, {"syncedOnServer", true}, {"warning", nullptr}};
  if (auto server = delete_mail_permanently_imap(app, mail_id, account_email); server) {
    log::info("[DELETE_MAIL] ✅ Mail usunięty z serwera IMAP");
  } else {
    log::info("[DELETE_MAIL] ❌ Błąd usuwania z serwera IMAP: {}", server.error());
    answer["syncedOnServer"] = false;
    answer["warning"] = fmt::format(mail_texts::kDeleteFromServer.pl, server.error());
  }
  if (auto local = delete_mail_from_db(app, mail_id); !local) {
    log::info("[DELETE_MAIL] ❌ Błąd usuwania z bazy danych: {}", local.error());
    return fail(fmt::format(mail_texts::kDeleteFromDatabase.pl, local.error()));
  }
  log::info("[DELETE_MAIL] ✅ Mail usunięty z bazy danych lokalnej");
  log::info("[DELETE_MAIL] 🎉 Trwałe usunięcie maila zakończone pomyślnie: {}", mail_id);
  return answer.dump();
}

namespace {

Result<MoveOutcome> move_mail_to_trash_imap(App& app, const std::string& mail_id, const std::string& account_email,
                                            const std::string& source_mailbox) {
  auto config = read_config(app);
  if (!config) return fail(config.error());
  auto account = account_for(*config, account_email);
  if (!account) return fail(account.error());
  return move_mail_imap({MoveKind::trash, &app, &*config, *account, mail_id, source_mailbox});
}

}  // namespace

Result<void> move_mail_to_trash(App& app, const std::string& mail_id, const std::string& account_email,
                                const std::string& source_mailbox) {
  log::info("[MOVE_TO_TRASH] 🗑️ Rozpoczynam przenoszenie maila do kosza: {}", mail_id);
  auto moved = move_mail_to_trash_imap(app, mail_id, account_email, source_mailbox);
  if (!moved) {
    log::info("[MOVE_TO_TRASH] ❌ Błąd przenoszenia na serwerze IMAP: {}", moved.error());
    return fail(fmt::format(mail_texts::kMoveOnServer.pl, moved.error()));
  }
  log::info("[MOVE_TO_TRASH] ✅ Mail przeniesiony na serwerze IMAP");
  if (auto stored = store_moved_mail(app, mail_id, *moved, "trash", "[MOVE_TO_TRASH] "); !stored) return stored;
  log::info("[MOVE_TO_TRASH] 🎉 Przeniesienie maila do kosza zakończone pomyślnie: {}", mail_id);
  return {};
}

Result<void> archive_mail(App& app, const std::string& mail_id, const std::string& account_email,
                          const std::string& source_mailbox) {
  log::info("[archive_mail] START mail_id='{}', account_email='{}', source_mailbox='{}'", mail_id, account_email,
            source_mailbox);
  auto config = read_config(app);
  if (!config) {
    log::info("[archive_mail] {}", config.error());
    return fail(config.error());
  }
  auto account = account_for(*config, account_email);
  if (!account) {
    log::info("[archive_mail] {}", account.error());
    return fail(account.error());
  }
  log::info("[archive_mail] Używam konta: email='{}', server='{}', port={}", (*account)->email, (*account)->server,
            (*account)->port);
  const Mailbox* archive = role_mailbox(*config, **account, "archive");
  log::info("[archive_mail] Dla konta '{}' użyję folderu archiwum IMAP: '{}'", (*account)->email,
            archive ? archive->name : std::string("(ten, który wskaże serwer)"));
  auto moved = move_mail_imap({MoveKind::archive, &app, &*config, *account, mail_id, source_mailbox});
  if (!moved) {
    log::info("[archive_mail] BŁĄD archiwizacji: {}", moved.error());
    return fail(fmt::format(mail_texts::kArchive.pl, moved.error()));
  }
  if (auto stored = store_moved_mail(app, mail_id, *moved, "archive", "[archive_mail] "); !stored) return stored;
  log::info("[archive_mail] SUKCES - archiwizacja zakończona poprawnie");
  return {};
}

Result<void> mark_mail_as_spam(App& app, const std::string& mail_id, const std::string& account_email,
                               const std::string& source_mailbox) {
  auto config = read_config(app);
  if (!config) return fail(config.error());
  auto account = account_for(*config, account_email);
  if (!account) return fail(account.error());
  auto moved = move_mail_imap({MoveKind::spam, &app, &*config, *account, mail_id, source_mailbox});
  if (!moved) return fail(fmt::format(mail_texts::kMarkSpam.pl, moved.error()));
  return store_moved_mail(app, mail_id, *moved, "spam", {});
}

namespace {

Result<void> restore_mail_from_trash_imap(const Config& config, const Account& account, ActionTarget& trash,
                                          std::string_view mail_id) {
  auto session = connect_once(account, 0ms);
  if (!session) return fail(session.error());
  if (auto s = open_target(*session, config, account, trash, true); !s) return s;
  auto message = fetch_message(*session, trash, mail_id);
  if (!message) return fail(message.error());
  const FolderChoice target_folder =
      select_role_folder(*session, config, account, restore_target_type(message_text(message->bytes)));
  if (!target_folder.selected)
    return fail(fmt::format(mail_texts::kSelectQuotedMailbox.pl, target_folder.name, target_folder.error));
  if (auto appended = session->append(target_folder.name, message->flags, message->bytes); !appended)
    return fail(fmt::format(mail_texts::kAppendTo.pl, target_folder.name, appended.error()));
  if (auto s = open_target(*session, config, account, trash, true); !s) return s;
  return delete_flagged_and_logout(*session, trash.uids);
}

}  // namespace

Result<void> restore_mail_from_trash(App& app, const std::string& mail_id, const std::string& account_email) {
  auto config = read_config(app);
  if (!config) return fail(config.error());
  auto account = account_for(*config, account_email);
  if (!account) return fail(account.error());
  auto trash = target_for(app, *config, **account, mail_id, "trash");
  if (!trash) return fail(trash.error());
  if (auto server = restore_mail_from_trash_imap(*config, **account, *trash, mail_id); !server)
    return fail(fmt::format(mail_texts::kRestore.pl, server.error()));
  if (auto local = delete_mail_from_db(app, mail_id); !local)
    return fail(fmt::format(mail_texts::kUpdateAfterRestore.pl, local.error()));
  if (trash->held_seen)
    if (auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app))) release_held_mark(*db, (*account)->email, *trash);
  return {};
}

}  // namespace velmora
