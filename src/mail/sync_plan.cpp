/*
 * Turns the facts of one folder into the steps of a run, through functions that share nothing but
 * their arguments. choose_scan comes first and names the UID search to make. The answer goes with
 * that same ScanChoice into plan_sync, which sorts stored mails and server UIDs into the lists of
 * the plan. next_sync_state then takes the plan and the UIDs that did not get stored, and derives
 * what the next run starts from. settle_local_copy and flag_changes each decide a smaller question
 * on their own.
 */
#include "mail/sync_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "mail/imap_mail.h"
#include "mail/mail_texts.h"

namespace velmora {

ScanChoice choose_scan(const std::optional<MailboxSyncState>& state, const SelectFacts& select,
                       std::span<const LocalMail> local, std::string_view id_prefix, NanoTime now) {
  // The stored mails that stand for messages of the folder.
  auto fetched = [&] {
    return static_cast<std::size_t>(std::count_if(local.begin(), local.end(), [&](const LocalMail& m) {
      return folder_mail_uid(id_prefix, m.id).has_value();
    }));
  };
  ScanChoice c;
  c.full_scan = !state || !state->last_sync_at;
  const bool recorded = state && state->uidvalidity;
  if (!recorded && select.uidvalidity) {
    c.full_scan = true;
    // With no fetched mail stored there is nothing to purge, so the flag stays false and the run
    // is a plain full scan.
    c.uidvalidity_changed = fetched() > 0;
  }
  if (state) {
    if (recorded && select.uidvalidity && *state->uidvalidity != *select.uidvalidity) {
      c.uidvalidity_changed = true;
      c.full_scan = true;
    }
    if (should_force_full_scan(*state, now)) c.full_scan = true;
    // fetched() cannot exceed local.size(), so the first test spares the count where it could not
    // matter. With 10 stored mails, 7 of them fetched, and 8 on the server, 8 < 10 holds but 8 < 7
    // does not, and no full scan is forced.
    if (select.exists < local.size() && select.exists < fetched()) c.full_scan = true;
  }
  if (c.full_scan) {
    c.search = ScanChoice::Search::all;
    return c;
  }
  // A missing state has already led to a full scan above, so `state` holds a value here.
  const std::optional<std::uint32_t> highest = state->highest_uid;
  // The largest UID is kept as it is, since adding 1 would wrap to 0.
  c.since = !highest ? 1u : (*highest == 0xFFFFFFFFu ? *highest : *highest + 1);
  // UIDNEXT 0 wraps to the largest UID: it never rules a search out.
  const bool nothing_new = select.uidnext && static_cast<std::uint32_t>(*select.uidnext - 1u) < c.since;
  // Highest 41 gives since 42: UIDNEXT 42 makes 41 < 42, so no search; UIDNEXT 43 makes 42 < 42
  // false, so UIDs from 42 are searched. Without a UIDNEXT the search is made.
  c.search = nothing_new ? ScanChoice::Search::none : ScanChoice::Search::since;
  return c;
}

Result<SyncPlan> plan_sync(std::string_view id_prefix, std::span<const std::string> other_folders,
                           std::span<const LocalMail> local, const ScanChoice& scan, const SelectFacts& select,
                           const Result<std::vector<std::uint32_t>>& server_uids) {
  SyncPlan plan;
  plan.scan = scan;
  plan.total_server = select.exists;
  // Has to precede the use of `server_uids` below, which is dereferenced there without another
  // test.
  if (scan.search != ScanChoice::Search::none && !server_uids)
    return fail(fmt::format(mail_texts::kSearchUids.pl, server_uids.error()));

  // Each stored mail is the folder's message of a UID, another configured folder's (left to that folder's
  // run), or no server message of any: the only record of a mail (the local copy of a sent mail whose Sent
  // copy could not be filed, a draft of the assistant), which no run removes for want of a UID.
  struct Kept {
    // Points into `local`; the plan gets copies of the ids, so it does not depend on the caller's
    // span.
    const LocalMail* mail;
    std::uint32_t uid;
  };
  std::vector<Kept> kept;
  kept.reserve(local.size());
  for (const LocalMail& m : local) {
    if (auto uid = folder_mail_uid(id_prefix, m.id)) {
      kept.push_back({&m, *uid});
      continue;
    }
    const bool others =
        m.elsewhere || std::any_of(other_folders.begin(), other_folders.end(),
                                   [&](const std::string& p) { return folder_mail_uid(p, m.id).has_value(); });
    // A mail that belongs to another folder enters no list and no total of this run.
    if (!others) plan.unfiled.push_back(m.id);
  }
  if (scan.uidvalidity_changed) {
    for (const Kept& k : kept) plan.purge.push_back(k.mail->id);
    // Emptying `kept` leaves nothing to check, relist or count as stored, so each UID found is
    // fetched anew.
    kept.clear();
  }
  plan.total_local = kept.size() + plan.unfiled.size();

  std::unordered_set<std::uint32_t> stored;
  for (const Kept& k : kept) {
    stored.insert(k.uid);
    plan.to_check.push_back({k.mail->id, k.uid, k.mail->unread});
    if (k.mail->elsewhere) plan.relist.push_back(k.mail->id);
  }

  // The flags of the kept mails are still checked. server_max stays empty, which makes
  // next_sync_state hold on to the old highest UID.
  if (scan.search == ScanChoice::Search::none) return plan;
  std::vector<std::uint32_t> found = *server_uids;
  // The largest UID at the back, the ascending to_fetch and the binary search below all rely on
  // this order.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (!found.empty()) plan.server_max = found.back();
  for (std::uint32_t uid : found)
    if (!stored.contains(uid)) plan.to_fetch.push_back(uid);

  // Absence proves a deletion just in a full answer: an incremental one leaves out the older UIDs
  // although their messages exist.
  if (scan.full_scan) {
    plan.total_server = found.size();
    if (!scan.uidvalidity_changed) {
      for (const Kept& k : kept)
        if (!std::binary_search(found.begin(), found.end(), k.uid)) plan.to_delete.push_back(k.mail->id);
    }
    // Mails about to go are not compared, nor listed again.
    std::unordered_set<std::string> going(plan.to_delete.begin(), plan.to_delete.end());
    std::erase_if(plan.to_check, [&](const FlagCheck& f) { return going.contains(f.id); });
    std::erase_if(plan.relist, [&](const std::string& id) { return going.contains(id); });
  }
  return plan;
}

LocalCopyStep settle_local_copy(bool copy_task_running, bool has_message_id,
                                const Result<std::vector<std::uint32_t>>& same_message_on_server,
                                bool server_copy_stored) {
  // A failed search is ruled out here, before its answer is dereferenced on the next line.
  if (copy_task_running || !has_message_id || !same_message_on_server) return LocalCopyStep::keep;
  if (same_message_on_server->empty()) return LocalCopyStep::file;
  return server_copy_stored ? LocalCopyStep::remove : LocalCopyStep::keep;
}

MailboxSyncState next_sync_state(const std::optional<MailboxSyncState>& loaded, const SelectFacts& select,
                                 const SyncPlan& plan, std::span<const std::uint32_t> not_stored,
                                 const std::string& now) {
  // Starting from the loaded state keeps what this run does not learn, such as last_full_scan_at
  // after an incremental run.
  MailboxSyncState state = loaded.value_or(MailboxSyncState{});
  if (select.uidvalidity) state.uidvalidity = select.uidvalidity;
  if (select.uidnext) state.uidnext = select.uidnext;
  // Set even when some UIDs were not stored; the lowered highest UID is what brings those back.
  state.last_sync_at = now;
  const std::uint32_t old = loaded && !plan.scan.uidvalidity_changed ? loaded->highest_uid.value_or(0) : 0;
  std::uint32_t highest = 0;
  if (plan.scan.full_scan) {
    state.last_full_scan_at = now;
    highest = plan.server_max.value_or(0);
  } else {
    highest = plan.server_max ? std::max(old, *plan.server_max) : old;
  }
  if (!not_stored.empty()) {
    // With 41 to 45 found and 43 and 44 not stored, the highest UID becomes 42 and the next
    // incremental search starts at 43. UID 45 is then found again, but plan_sync skips it as
    // stored.
    const std::uint32_t first = *std::min_element(not_stored.begin(), not_stored.end());
    highest = std::min(highest, first - 1);
    // An incremental run never goes back below what an earlier run had fully stored.
    if (!plan.scan.full_scan) highest = std::max(highest, std::min(old, first - 1));
  }
  state.highest_uid = highest;
  return state;
}

std::vector<FlagCheck> flag_changes(std::span<const FlagCheck> checked,
                                    const std::map<std::uint32_t, bool>& unread_on_server,
                                    const std::map<std::uint32_t, bool>& held) {
  std::vector<FlagCheck> out;
  for (const FlagCheck& m : checked) {
    if (held.contains(m.uid)) continue;
    auto it = unread_on_server.find(m.uid);
    // A mail the server reported no flags for is left as it is.
    if (it == unread_on_server.end() || it->second == m.unread) continue;
    out.push_back({m.id, m.uid, it->second});
  }
  return out;
}

}  // namespace velmora
