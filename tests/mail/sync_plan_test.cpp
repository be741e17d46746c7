// The plan of a two-way synchronisation, from facts alone: which search, what to fetch, remove and compare,
// and the state a run leaves.
#include <gtest/gtest.h>

#include <chrono>

#include "mail/sync_plan.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Search = ScanChoice::Search;

// sys_days is midnight UTC, so this is a fixed noon UTC on 15 December. The tests pass it in as
// the current time, so the age of a full scan never depends on the clock of the machine.
const NanoTime kNow = NanoTime(std::chrono::sys_days{std::chrono::December / 15 / 2026} + 12h);
const std::string kRecent = "2026-12-15T06:00:00+00:00";   // 6 hours before kNow
const std::string kStale = "2026-12-14T11:00:00+00:00";    // 25 hours before kNow
// A mail belongs to the folder when its id is this prefix followed by the plain decimal UID. The
// cases rely on that: "local-1", "5-x" and "05" after it are no UID.
const std::string kPrefix = "a@x.pl-inbox-";

// A state as a finished run leaves it, with UIDNEXT right above the highest UID: synced(7, 2)
// records 3. A select that reports UIDNEXT 3 again therefore means that nothing new arrived. Only
// the time of the full scan can be varied; the last sync stays recent even when that scan is
// stale.
MailboxSyncState synced(std::uint32_t uidvalidity, std::uint32_t highest, const std::string& full_scan = kRecent) {
  MailboxSyncState s;
  s.uidvalidity = uidvalidity;
  s.uidnext = highest + 1;
  s.highest_uid = highest;
  s.last_full_scan_at = full_scan;
  s.last_sync_at = kRecent;
  return s;
}

// Unread is the default, so a case has to pass false to show that the stored read state is carried
// into to_check.
LocalMail mail(const std::string& id, bool unread = true) { return {id, unread, false}; }
// A mail of the folder's id listed under another mailbox type.
LocalMail listed_elsewhere(const std::string& id, bool unread = true) { return {id, unread, true}; }

// Runs the two steps in the order a synchronisation needs them: choose_scan decides on the search
// from state, select and stored mails, then plan_sync turns that choice and the search result into
// lists. Both results are compared for each case, so a wrong plan can be told from a wrong choice.
TEST(SyncPlan, OneTableOfRuns) {
  struct Case {
    const char* name;
    // Empty means that no state was ever saved for the folder.
    std::optional<MailboxSyncState> state;
    // In the order EXISTS, UIDNEXT, UIDVALIDITY; the last is empty for a server that does not
    // report one.
    SelectFacts select;
    std::vector<LocalMail> local;
    // The cases that expect no search hold an error here and still expect a plan, so plan_sync
    // must not look at the result when the choice was Search::none.
    Result<std::vector<std::uint32_t>> found;
    // In the order full scan, UIDVALIDITY changed, search, first UID to search from. The last is 1
    // for a full scan and otherwise one above the highest known UID.
    ScanChoice scan;
    // The other fields follow in the order purge, to_delete, to_fetch, to_check, total_server,
    // total_local, server_max, relist, unfiled.
    Result<SyncPlan> plan;  // its scan is filled from `scan`
  };
  // UID 1 unread and UID 2 read. Together with synced(7, 2), EXISTS 2 and UIDNEXT 3 this is a
  // folder in step with the server; the cases that use it change one or more of those facts.
  const std::vector<LocalMail> two = {mail(kPrefix + "1"), mail(kPrefix + "2", false)};
  // In the first case the search finds 3, 1, 2 and the store holds 1 and 9: 2 and 3 are fetched in
  // ascending order, 1 is compared, 9 is removed. total_local is 2 there, because mails about to
  // be removed still count, while purged ones do not: a purge of both stored mails gives 0, and 1
  // if a local copy stays beside them.
  const std::vector<Case> cases = {
      {"never synchronised, on a server without UIDVALIDITY: full scan, new and vanished mails",
       std::nullopt, {3, 4, std::nullopt}, {mail(kPrefix + "1"), mail(kPrefix + "9", false)},
       std::vector<std::uint32_t>{3, 1, 2}, {true, false, Search::all, 1},
       SyncPlan{{}, {}, {kPrefix + "9"}, {2, 3}, {{kPrefix + "1", 1, true}}, 3, 2, 3, {}, {}}},
      {"never synchronised, with mails stored under no recorded UIDVALIDITY: purged, all fetched again",
       std::nullopt, {3, 4, 7}, {mail(kPrefix + "1"), mail(kPrefix + "9", false)}, std::vector<std::uint32_t>{3, 1, 2},
       {true, true, Search::all, 1},
       SyncPlan{{}, {kPrefix + "1", kPrefix + "9"}, {}, {1, 2, 3}, {}, 3, 0, 3, {}, {}}},
      {"never synchronised, with only a mail of no UID of it (a local copy): nothing to purge, the copy stays",
       std::nullopt, {1, 2, 7}, {mail(kPrefix + "local-1", false)}, std::vector<std::uint32_t>{1},
       {true, false, Search::all, 1}, SyncPlan{{}, {}, {}, {1}, {}, 1, 1, 1, {}, {kPrefix + "local-1"}}},
      {"no UIDVALIDITY recorded: the folder's mails purged, a local copy stays",
       std::nullopt, {2, 3, 7}, {mail(kPrefix + "local-1", false), mail(kPrefix + "1")},
       std::vector<std::uint32_t>{1, 2}, {true, true, Search::all, 1},
       SyncPlan{{}, {kPrefix + "1"}, {}, {1, 2}, {}, 2, 1, 2, {}, {kPrefix + "local-1"}}},
      {"UIDVALIDITY changed: the folder's mails purged, a local copy stays",
       synced(7, 2), {2, 3, 8}, {mail(kPrefix + "1"), mail(kPrefix + "local-1"), mail(kPrefix + "2", false)},
       std::vector<std::uint32_t>{1, 2}, {true, true, Search::all, 1},
       SyncPlan{{}, {kPrefix + "1", kPrefix + "2"}, {}, {1, 2}, {}, 2, 1, 2, {}, {kPrefix + "local-1"}}},
      {"a mail without a UID does not count against EXISTS: no full scan for it",
       synced(7, 2), {2, 3, 7}, {mail(kPrefix + "1"), mail(kPrefix + "local-1"), mail(kPrefix + "2", false)},
       fail("not sent"), {false, false, Search::none, 3},
       SyncPlan{{}, {}, {}, {}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}}, 2, 3, std::nullopt, {},
                {kPrefix + "local-1"}}},
      {"a completed state without UIDVALIDITY, which the server now reports: full scan, stored mails purged",
       MailboxSyncState{std::nullopt, 3, 2, kRecent, kRecent}, {2, 3, 7}, two, std::vector<std::uint32_t>{1, 2},
       {true, true, Search::all, 1}, SyncPlan{{}, {kPrefix + "1", kPrefix + "2"}, {}, {1, 2}, {}, 2, 0, 2, {}, {}}},
      {"a state no run completed (only a UIDVALIDITY) counts as never synchronised",
       MailboxSyncState{7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {1, 2, 7}, {},
       std::vector<std::uint32_t>{1}, {true, false, Search::all, 1}, SyncPlan{{}, {}, {}, {1}, {}, 1, 0, 1, {}, {}}},
      {"UIDVALIDITY changed: every stored mail purged, nothing else removed, all fetched again",
       synced(7, 2), {2, 3, 8}, two, std::vector<std::uint32_t>{1, 2},
       {true, true, Search::all, 1},
       SyncPlan{{}, {kPrefix + "1", kPrefix + "2"}, {}, {1, 2}, {}, 2, 0, 2, {}, {}}},
      {"fewer messages than stored: full scan removes the vanished one",
       synced(7, 2), {1, 3, 7}, two, std::vector<std::uint32_t>{2},
       {true, false, Search::all, 1},
       SyncPlan{{}, {}, {kPrefix + "1"}, {}, {{kPrefix + "2", 2, false}}, 1, 2, 2, {}, {}}},
      {"last full scan older than a day: full scan",
       synced(7, 2, kStale), {2, 3, 7}, two, std::vector<std::uint32_t>{1, 2},
       {true, false, Search::all, 1},
       SyncPlan{{}, {}, {}, {}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}}, 2, 2, 2, {}, {}}},
      {"incremental: only above the highest UID, nothing removed, EXISTS as the total",
       synced(7, 2), {4, 5, 7}, two, std::vector<std::uint32_t>{3, 4},
       {false, false, Search::since, 3},
       SyncPlan{{}, {}, {}, {3, 4}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}}, 4, 2, 4, {}, {}}},
      {"nothing new: UIDNEXT says so, no search, only read states compared",
       synced(7, 2), {2, 3, 7}, two, fail("not sent"),
       {false, false, Search::none, 3},
       SyncPlan{{}, {}, {}, {}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}}, 2, 2, std::nullopt, {}, {}}},
      {"failed search: nothing planned, nothing removed",
       synced(7, 2, kStale), {0, 1, 7}, two, fail("UID SEARCH failed: NO busy"),
       {true, false, Search::all, 1}, fail("Błąd wyszukiwania UID: UID SEARCH failed: NO busy")},
      {"failed search after a UIDVALIDITY change: not even the purge",
       synced(7, 2), {0, 1, 8}, two, fail("connection closed"),
       {true, true, Search::all, 1}, fail("Błąd wyszukiwania UID: connection closed")},
      {"whole ids: a mail moved in under its old id is no message of this folder, and stays",
       synced(7, 5, kStale), {1, 6, 7}, {mail("a@x.pl-trash-5"), mail("a@x.pl-inbox-5-x"), mail(kPrefix + "05")},
       std::vector<std::uint32_t>{5}, {true, false, Search::all, 1},
       SyncPlan{{}, {}, {}, {5}, {}, 1, 3, 5, {}, {"a@x.pl-trash-5", "a@x.pl-inbox-5-x", kPrefix + "05"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale full scan, fewer messages on the server than the folder's own stored mails, or a
    // UIDVALIDITY that differs from the state each force a full scan. Otherwise UIDNEXT decides:
    // with highest UID 2, a UIDNEXT of 3 needs no search and 5 searches from 3.
    const ScanChoice scan = choose_scan(c.state, c.select, c.local, kPrefix, kNow);
    EXPECT_EQ(scan, c.scan);
    // Takes the choice just computed, not the expected one, as a real run would. No other folders
    // are named here, which is why the trash mail of the last case is expected among the unfiled
    // ones.
    auto plan = plan_sync(kPrefix, {}, c.local, scan, c.select, c.found);
    // Must be an ASSERT, since the code below reads either the plan or the error and needs to know
    // which one is there. It ends the whole test, so later cases do not run after a mismatch.
    ASSERT_EQ(plan.has_value(), c.plan.has_value()) << (plan ? "" : plan.error());
    if (!plan) {
      // The whole text is compared, so the prefix that plan_sync puts before the search error is
      // fixed by this test too.
      EXPECT_EQ(plan.error(), c.plan.error());
      continue;
    }
    SyncPlan want = *c.plan;
    want.scan = c.scan;
    // Compared field by field with EXPECT, so one run reports each list that differs. The lists
    // are vectors, so their order counts as well.
    EXPECT_EQ(plan->purge, want.purge);
    EXPECT_EQ(plan->to_delete, want.to_delete);
    EXPECT_EQ(plan->to_fetch, want.to_fetch);
    EXPECT_EQ(plan->to_check, want.to_check);
    EXPECT_EQ(plan->relist, want.relist);
    EXPECT_EQ(plan->unfiled, want.unfiled);
    EXPECT_EQ(plan->total_server, want.total_server);
    EXPECT_EQ(plan->total_local, want.total_local);
    // Highest UID the search found, and empty when no search was sent. next_sync_state relies on
    // that difference to keep the old highest UID.
    EXPECT_EQ(plan->server_max, want.server_max);
  }
}

// A change made to the store alone (the assistant's archive) lists a mail under another type than the
// folder its id names: that folder's run lists it there again and compares its read state, and no other
// folder's run takes it for one of its own.
TEST(SyncPlan, MailsListedAwayFromTheFolderTheirIdNames) {
  const std::string kArchive = "a@x.pl-archive-";
  struct Case {
    const char* name;
    std::string prefix;
    // Id prefixes of the account's other folders. Mails that carry one of them are left out of the
    // removals, the comparisons and total_local of this run.
    std::vector<std::string> other_folders;
    MailboxSyncState state;
    SelectFacts select;
    std::vector<LocalMail> local;
    Result<std::vector<std::uint32_t>> found;
    Search search;
    std::vector<std::string> purge, to_delete;
    std::vector<std::uint32_t> to_fetch;
    std::vector<FlagCheck> to_check;
    // Ids to list under this folder again. Such a mail is also in to_check, because its read state
    // may have drifted while it was listed elsewhere.
    std::vector<std::string> relist;
    std::uint64_t total_local;
  };
  // In the last case the store holds three mails, but only one has the archive's prefix. Counting
  // all three against EXISTS 1 would look like vanished messages and force a full scan; counting
  // one, with UIDNEXT 5 right above the highest UID 4, needs no search.
  const std::vector<Case> cases = {
      {"the inbox's mail listed as archived: listed here again and compared, not fetched again",
       kPrefix, {kArchive}, synced(7, 2), {2, 3, 7}, {mail(kPrefix + "1"), listed_elsewhere(kPrefix + "2", false)},
       fail("not sent"), Search::none, {}, {}, {}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}},
       {kPrefix + "2"}, 2},
      {"the same in a full scan",
       kPrefix, {kArchive}, synced(7, 2, kStale), {2, 3, 7},
       {mail(kPrefix + "1"), listed_elsewhere(kPrefix + "2", false)}, std::vector<std::uint32_t>{1, 2}, Search::all,
       {}, {}, {}, {{kPrefix + "1", 1, true}, {kPrefix + "2", 2, false}}, {kPrefix + "2"}, 2},
      {"gone from the server: removed, not listed again",
       kPrefix, {kArchive}, synced(7, 2, kStale), {1, 3, 7},
       {mail(kPrefix + "1"), listed_elsewhere(kPrefix + "2", false)}, std::vector<std::uint32_t>{1}, Search::all,
       {}, {kPrefix + "2"}, {}, {{kPrefix + "1", 1, true}}, {}, 2},
      {"UIDVALIDITY changed: purged with the folder's other mails",
       kPrefix, {kArchive}, synced(7, 2), {2, 3, 8}, {mail(kPrefix + "1"), listed_elsewhere(kPrefix + "2")},
       std::vector<std::uint32_t>{1, 2}, Search::all, {kPrefix + "1", kPrefix + "2"}, {}, {1, 2}, {}, {}, 0},
      {"the archive's full scan leaves the inbox's mail alone",
       kArchive, {kPrefix}, synced(7, 4, kStale), {1, 5, 7}, {mail(kPrefix + "2", false), mail(kArchive + "4")},
       std::vector<std::uint32_t>{4}, Search::all, {}, {}, {}, {{kArchive + "4", 4, true}}, {}, 1},
      {"nor counts it among the folder's messages: no full scan for it",
       kArchive, {kPrefix}, synced(7, 4), {1, 5, 7}, {mail(kPrefix + "2"), mail(kPrefix + "3"), mail(kArchive + "4")},
       fail("not sent"), Search::none, {}, {}, {}, {{kArchive + "4", 4, true}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gets only the folder's own prefix, so whether a mail counts against EXISTS is decided by its
    // id and not by the type it is listed under.
    const ScanChoice scan = choose_scan(c.state, c.select, c.local, c.prefix, kNow);
    EXPECT_EQ(scan.search, c.search);
    auto plan = plan_sync(c.prefix, c.other_folders, c.local, scan, c.select, c.found);
    // A plan is expected in all cases here, also in those whose search result is an error, since
    // they choose no search.
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->purge, c.purge);
    EXPECT_EQ(plan->to_delete, c.to_delete);
    EXPECT_EQ(plan->to_fetch, c.to_fetch);
    EXPECT_EQ(plan->to_check, c.to_check);
    EXPECT_EQ(plan->relist, c.relist);
    EXPECT_EQ(plan->total_local, c.total_local);
  }
}

// A local copy of a sent mail gives way to the server's copy of that very message once its row is stored,
// and is filed while the server holds none; whatever cannot be told keeps it as it is.
TEST(SyncPlan, LocalCopyOfASentMail) {
  using Step = LocalCopyStep;
  using Found = Result<std::vector<std::uint32_t>>;
  struct Case {
    const char* name;
    bool running, has_message_id;
    // Three outcomes matter: UIDs found, an empty list, and an error. Only the empty list proves
    // that the server has no copy; treating an error like it could file the mail twice.
    Found found;
    bool stored;
    Step step;
  };
  // The last two cases have the same empty search result as the first and differ from it in one
  // flag each, so that flag alone must turn filing into keeping.
  const std::vector<Case> cases = {
      {"the server has none: filed", false, true, std::vector<std::uint32_t>{}, false, Step::file},
      {"the server's copy is stored: the local copy goes", false, true, std::vector<std::uint32_t>{4}, true,
       Step::remove},
      {"the server's copy is not stored yet: kept until it is", false, true, std::vector<std::uint32_t>{4}, false,
       Step::keep},
      {"the search failed: kept, never filed again", false, true, Found(fail("NO busy")), false, Step::keep},
      {"no Message-ID to tell it by: kept", false, false, std::vector<std::uint32_t>{}, false, Step::keep},
      {"its Sent-copy task still runs: kept", true, true, std::vector<std::uint32_t>{}, false, Step::keep},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settle_local_copy(c.running, c.has_message_id, c.found, c.stored), c.step) << c.name;
}

// No UID is 0, so a UIDNEXT of 0 tells nothing. Compared as a plain number it would lie below the
// next UID, 3, and new mail would be missed.
TEST(SyncPlan, UidnextZeroNeverRulesOutASearch) {
  MailboxSyncState s = synced(7, 2);
  const std::vector<LocalMail> two = {mail(kPrefix + "1"), mail(kPrefix + "2")};
  EXPECT_EQ(choose_scan(s, {2, 0, 7}, two, kPrefix, kNow).search, Search::since);
  // The largest 32-bit UID. One above it would wrap to 0 and search the folder from its start, so
  // the first UID to search from has to stay at the maximum.
  s.highest_uid = 0xFFFFFFFFu;
  EXPECT_EQ(choose_scan(s, {2, 0, 7}, two, kPrefix, kNow).since, 0xFFFFFFFFu);
}

// The state only advances over what reached the store, so that the next run fetches the rest.
TEST(SyncPlan, NextStateStopsBelowWhatWasNotStored) {
  struct Case {
    const char* name;
    std::optional<MailboxSyncState> loaded;
    bool full_scan;
    bool uidvalidity_changed;
    std::optional<std::uint32_t> server_max;
    // UIDs that were found but did not reach the store, in no particular order: one case gives 8
    // before 7.
    std::vector<std::uint32_t> not_stored;
    std::uint32_t highest;
  };
  // The highest UID ends one below the lowest UID not stored. With 9 found and 8 and 7 missing it
  // becomes 6, so the next run looks again from 7, even though 9 is already stored. With nothing
  // missing it is server_max; without a search the loaded value 3 stays, and an empty folder after
  // a full scan gives 0.
  const std::vector<Case> cases = {
      {"full scan, all stored", std::nullopt, true, false, 9, {}, 9},
      {"full scan, an empty folder", std::nullopt, true, false, std::nullopt, {}, 0},
      {"full scan, 7 and 8 not stored", std::nullopt, true, false, 9, {8, 7}, 6},
      {"incremental, all stored", synced(7, 3), false, false, 6, {}, 6},
      {"incremental, 5 not stored", synced(7, 3), false, false, 6, {5}, 4},
      {"incremental, the first new one not stored", synced(7, 3), false, false, 6, {4, 6}, 3},
      {"incremental, no search", synced(7, 3), false, false, std::nullopt, {}, 3},
      {"UIDVALIDITY changed, the old highest forgotten", synced(7, 30), true, true, 4, {3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the scan flags and server_max are set, and the lists stay empty: the new state has to
    // follow from these and from the UIDs not stored.
    SyncPlan plan;
    plan.scan.full_scan = c.full_scan;
    plan.scan.uidvalidity_changed = c.uidvalidity_changed;
    plan.server_max = c.server_max;
    // The select facts are EXISTS 3, UIDNEXT 12 and UIDVALIDITY 8. They differ from the loaded 7,
    // so the checks below show that the new values are recorded and not carried over.
    const MailboxSyncState s = next_sync_state(c.loaded, {3, 12, 8}, plan, c.not_stored, "now");
    EXPECT_EQ(s.highest_uid, c.highest);
    EXPECT_EQ(s.uidvalidity, 8u);
    // Taken from the server even when the highest UID stops lower because a mail was not stored.
    EXPECT_EQ(s.uidnext, 12u);
    EXPECT_EQ(s.last_sync_at, "now");
    // Only a full scan moves this time, or the daily full scan would be put off by each
    // incremental run. Reading the loaded state is valid here because each case without a full
    // scan has one.
    EXPECT_EQ(s.last_full_scan_at, c.full_scan ? std::optional<std::string>("now") : c.loaded->last_full_scan_at);
  }
}

TEST(SyncPlan, FlagChangesLeaveHeldMarksAlone) {
  // The flag is the stored unread state. m3 agrees with the server and m4 is missing from its
  // answer, so neither may show up as a change.
  const std::vector<FlagCheck> checked = {{"m1", 1, true}, {"m2", 2, false}, {"m3", 3, true}, {"m4", 4, true}};
  const std::map<std::uint32_t, bool> server = {{1, false}, {2, true}, {3, true}};
  // The result carries the server's value and not the stored one: m1 was unread and comes back as
  // read.
  EXPECT_EQ(flag_changes(checked, server, {}), (std::vector<FlagCheck>{{"m1", 1, false}, {"m2", 2, true}}));
  // With UID 1 held, the server's differing value for m1 is dropped, while m2 still comes through.
  EXPECT_EQ(flag_changes(checked, server, {{1, true}}), (std::vector<FlagCheck>{{"m2", 2, true}}));
}

}  // namespace
}  // namespace velmora
