#pragma once
// What one two-way synchronisation of a folder should do, decided from facts alone: the stored mails of the
// folder (ids and read states), the stored state, the server's SELECT answer and its UID search. No I/O
// here; the executor (mail_sync.cpp) gathers the facts, asks, and carries out the answer.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock_text.h"
#include "common/result.h"
#include "database/database.h"
#include "mail/sync_state.h"

namespace velmora {

// What SELECT told of the folder.
struct SelectFacts {
  std::uint32_t exists = 0;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
};

// A stored mail that a run of the folder looks at: one of the folder's type that the folder owns
// (FolderMembership), or one whose id names a message of the folder while it is listed under another type.
struct LocalMail {
  std::string id;
  bool unread = true;
  // Listed under another mailbox type than the folder's, though its id names the folder's message (a
  // change made to the store alone, as the assistant's archive makes; the server still holds it here).
  bool elsewhere = false;
  bool operator==(const LocalMail&) const = default;
};

// Which UID search the run needs.
struct ScanChoice {
  bool full_scan = false;
  bool uidvalidity_changed = false;  // also when the stored mails came under none recorded
  enum class Search { none, all, since } search = Search::all;
  std::uint32_t since = 1;  // first UID of an incremental search
  bool operator==(const ScanChoice&) const = default;
};

// A full scan when the folder was never synchronised (no state, or a state that no run completed: it has
// no last_sync_at), no UIDVALIDITY of it is recorded, its UIDVALIDITY changed, its last full scan is too
// old, or it holds fewer messages than the store holds of it; else an incremental search above the highest
// UID seen, none when UIDNEXT says nothing is new. `local` are the folder's stored mails; the ones whose id
// is the folder's `id_prefix` and a UID stand for its messages: fetched ones stored under no recorded
// UIDVALIDITY count as stored under another (nothing tells which messages their UIDs name now), so they
// are purged like those of a changed folder.
ScanChoice choose_scan(const std::optional<MailboxSyncState>& state, const SelectFacts& select,
                       std::span<const LocalMail> local, std::string_view id_prefix, NanoTime now);

// A stored mail of the folder that the server's flags are compared with.
struct FlagCheck {
  std::string id;
  std::uint32_t uid = 0;
  bool unread = true;
  bool operator==(const FlagCheck&) const = default;
};

struct SyncPlan {
  ScanChoice scan;
  std::vector<std::string> purge;      // every stored mail of its messages, when they came under another
                                       // UIDVALIDITY than the folder's or under none recorded
  std::vector<std::string> to_delete;  // stored mails whose message the server no longer has (full scans)
  std::vector<std::uint32_t> to_fetch; // server UIDs with no stored mail, ascending
  std::vector<FlagCheck> to_check;     // stored mails whose read state is compared with the server's
  std::uint64_t total_server = 0;
  std::uint64_t total_local = 0;
  std::optional<std::uint32_t> server_max;
  std::vector<std::string> relist;  // the folder's mails listed under another type, to list here again
  std::vector<std::string> unfiled; // stored mails that name no message of any folder: never removed
                                    // for want of a UID, nor purged
  bool operator==(const SyncPlan&) const = default;
};

// The plan of one run. `id_prefix` is "{address}-{scope}-" of the folder: a stored mail is the server's
// message of UID n exactly when its id is the prefix and n, so whole ids are compared, never bare UIDs (a
// mail moved here from another folder keeps an id that names no message of this one). `other_folders` are
// the id prefixes of the account's other configured folders: a mail listed here whose id names a message
// of one of them is that folder's, whose run lists it there again, and this run leaves it alone.
// `server_uids` is the answer of the search `scan` asked for (ignored when it asked none); a failed search
// fails the plan with "Błąd wyszukiwania UID: {}", and nothing is deleted.
Result<SyncPlan> plan_sync(std::string_view id_prefix, std::span<const std::string> other_folders,
                           std::span<const LocalMail> local, const ScanChoice& scan, const SelectFacts& select,
                           const Result<std::vector<std::uint32_t>>& server_uids);

// What a run does with the local copy of a sent mail, one of the folder's mails that name no message of
// it: the copy gives way to the server's copy of that very message once that one's row is stored, and is
// filed in the folder while the server holds none. The facts: whether its Sent-copy task still runs,
// whether its stored text carries a Message-ID, the answer of the search for the server's messages with
// that Message-ID (a failed search never counts as "none"), and whether the row of one of them is stored.
enum class LocalCopyStep { keep, remove, file };
LocalCopyStep settle_local_copy(bool copy_task_running, bool has_message_id,
                                const Result<std::vector<std::uint32_t>>& same_message_on_server,
                                bool server_copy_stored);

// The state a run leaves. `not_stored` holds the UIDs of the plan's to_fetch that did not reach the store
// (a refused or broken fetch, a failed save): the highest UID stops below the first of them, so that the
// next run fetches them again.
MailboxSyncState next_sync_state(const std::optional<MailboxSyncState>& loaded, const SelectFacts& select,
                                 const SyncPlan& plan, std::span<const std::uint32_t> not_stored,
                                 const std::string& now);

// The read-state changes to make: each checked mail whose server state (UID -> unread) differs, skipping
// the UIDs in `held` (marks of the user that have not reached the server yet).
std::vector<FlagCheck> flag_changes(std::span<const FlagCheck> checked,
                                    const std::map<std::uint32_t, bool>& unread_on_server,
                                    const std::map<std::uint32_t, bool>& held);

}  // namespace velmora
