#pragma once
// How the watchers of one account share the connections they may hold: which mailboxes wait in IDLE on a
// session of their own and which are polled, one after another, over the one connection left; and how long
// a watcher waits after the server refused a connection for its limit.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"

namespace velmora {

// Connections the watchers of one account hold at most: the sessions in IDLE, and the one that the polling
// and every reception run share. Servers cap a user's connections (a default Dovecot allows 10 from one
// address, Courier 20); this leaves the rest to the user's own commands and the user's other devices.
inline constexpr std::size_t kWatchConnections = 3;

// The rank of a mailbox for a session of its own, lowest first: the inbox; the role folders the user reads
// (sent, archive, drafts); the user's own folders; spam; trash.
int watch_rank(const MailboxRecord& mailbox);

struct WatchCandidate {
  std::string id;  // the mailbox record's id
  int rank = 0;
  bool can_idle = true;  // false once its server showed no IDLE, or had no folder for it
};

struct WatchPlan {
  std::vector<std::string> idle;    // best first
  std::vector<std::string> polled;  // best first
};

// Within `connections` (taken as at least 1): the best-ranked mailboxes that can wait in IDLE get a session
// each, up to connections - 1; every other one is polled over the last connection, which the reception runs
// share with the polling. Equal ranks keep the order given.
WatchPlan plan_watch(std::span<const WatchCandidate> mailboxes, std::size_t connections);

// The pause after the `refusals`-th refusal in a row (counted from 1): twice `base`, doubled with each further
// refusal, and never more than `limit`.
std::chrono::milliseconds refusal_pause(std::size_t refusals, std::chrono::milliseconds base,
                                        std::chrono::milliseconds limit);

}  // namespace velmora
