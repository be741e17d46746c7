#pragma once
// What the two-way synchronisation remembers of one server folder between runs, kept as a JSON settings row
// per account and mailbox, and the outcome of one run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock_text.h"
#include "common/result.h"
#include "database/database.h"

namespace velmora {

struct MailboxSyncState {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> highest_uid;
  std::optional<std::string> last_full_scan_at;
  std::optional<std::string> last_sync_at;
  bool operator==(const MailboxSyncState&) const = default;
};

struct SyncResult {
  std::uint64_t total_server = 0;
  std::uint64_t total_local = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t updated = 0;
  std::vector<std::string> errors;
  bool operator==(const SyncResult&) const = default;
};

void write_json(std::string& out, const MailboxSyncState& s);
void write_json(std::string& out, const SyncResult& r);
// The stored form; the text of a fault names what was wrong and where ("... at line 1 column 17").
Result<MailboxSyncState> read_mailbox_sync_state(std::string_view json_text);

// "sync_state:{address}:{mailbox id}", both verbatim.
std::string sync_state_key(std::string_view account_email, std::string_view mailbox_id);

// Nothing when the mailbox was never synchronised.
Result<std::optional<MailboxSyncState>> load_mailbox_sync_state(DatabaseManager& db, std::string_view account_email,
                                                                std::string_view mailbox_id);
Result<void> save_mailbox_sync_state(DatabaseManager& db, std::string_view account_email,
                                     std::string_view mailbox_id, const MailboxSyncState& state);

// True when the last full scan is more than 24 hours before `now`, or its time cannot be read.
bool should_force_full_scan(const MailboxSyncState& state, NanoTime now);
bool should_force_full_scan(const MailboxSyncState& state);

}  // namespace velmora
