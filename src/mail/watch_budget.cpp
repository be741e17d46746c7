/*
 * Gives each mailbox a rank from its type and name, then deals the ranked mailboxes out between
 * IDLE sessions and polling, and works out how long to wait after refusals. The functions share no
 * state.
 */
#include "mail/watch_budget.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "common/ascii.h"

namespace velmora {

int watch_rank(const MailboxRecord& mailbox) {
  struct Role {
    std::string_view type;
    int rank;
  };
  // The user's own folders are filed under "inbox" too; only the inbox itself ranks first.
  static constexpr Role kRoles[] = {{"sent", 1}, {"archive", 2}, {"drafts", 3}, {"spam", 5}, {"trash", 6}};
  constexpr int kOwnFolder = 4;
  if (mailbox.mailbox_type == "inbox")
    return ascii_iequals(trim_ascii(mailbox.name), "INBOX") ? 0 : kOwnFolder;
  for (const Role& role : kRoles)
    if (mailbox.mailbox_type == role.type) return role.rank;
  return kOwnFolder;
}

WatchPlan plan_watch(std::span<const WatchCandidate> mailboxes, std::size_t connections) {
  std::vector<std::size_t> order(mailboxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return mailboxes[a].rank < mailboxes[b].rank; });
  // One connection is held back for polling. Raising 0 to 1 first keeps the unsigned subtraction
  // from wrapping: 0 or 1 connections give no IDLE session, 3 give two.
  const std::size_t sessions = std::max<std::size_t>(connections, 1) - 1;
  WatchPlan plan;
  for (std::size_t i : order) {
    const WatchCandidate& m = mailboxes[i];
    if (m.can_idle && plan.idle.size() < sessions) plan.idle.push_back(m.id);
    else plan.polled.push_back(m.id);
  }
  return plan;
}

std::chrono::milliseconds refusal_pause(std::size_t refusals, std::chrono::milliseconds base,
                                        std::chrono::milliseconds limit) {
  auto pause = base * 2;
  // Doubling stops at the limit. With base 5 s and limit 60 s, refusals 1 to 5 give 10, 20, 40, 60
  // and 60 s.
  for (std::size_t n = 1; n < refusals && pause < limit; ++n) pause *= 2;
  return std::min(pause, limit);
}

}  // namespace velmora
