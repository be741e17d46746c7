// What a power cut leaves of a store: every state a POSIX file system may leave of a realistic
// workload's files at any point opens, is whole, its full-text index agrees with its mails, and it holds
// every commit that was acknowledged. A store whose log is not synced must fail the same check.
// (bench/crash_states_bench.cpp explores many more states of the same workload.)
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "database/support/crash_states.h"
#include "database/support/temp_store.h"

namespace {

using namespace velmora::testing;

// Before the engine's first use.
const bool kRecorderInstalled = crash::Recorder::install();

struct Explored {
  crash::Recording recording;
  crash::Exploration found;
};

Explored explore_workload(const std::string& unsynced_suffix, std::size_t max_states) {
  TempDir dir;
  Explored run;
  crash::Recorder::get().drop_syncs(unsynced_suffix);
  run.recording = crash::record_store_workload(dir.path() / "store");
  crash::Recorder::get().drop_syncs("");
  if (!run.recording.error.empty()) return run;
  crash::Options options;
  options.max_states = max_states;
  run.found = crash::explore(run.recording.ops, run.recording.fixed, dir.path() / "states", options,
                             [&](const std::filesystem::path& state, int last_ack) {
                               return crash::check_store_state(state, run.recording.user_id, run.recording.digests,
                                                               last_ack);
                             });
  std::cout << "operations " << run.found.ops << ", crash points " << run.found.points << ", states "
            << run.found.states << ", violations " << run.found.violations.size() << "\n";
  return run;
}

std::string first_violations(const crash::Exploration& found) {
  std::string out;
  for (std::size_t i = 0; i < found.violations.size() && i < 5; ++i) {
    const auto& v = found.violations[i];
    out += "before op " + std::to_string(v.op) + " (" + v.variant + "): " + v.what + "\n";
  }
  return out;
}

TEST(CrashStates, EveryStateAPowerCutLeavesHoldsEveryAcknowledgedCommit) {
  ASSERT_TRUE(kRecorderInstalled);
  {
    // The durability the check holds the store to: the log synced at every commit.
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    EXPECT_EQ(query_column(store.db(), "PRAGMA synchronous").value(), std::vector<std::string>{"2"});
  }
  const Explored run = explore_workload("", 150);
  ASSERT_EQ(run.recording.error, "");
  EXPECT_GE(run.found.states, 100u);
  EXPECT_TRUE(run.found.violations.empty()) << run.found.violations.size() << " violations, the first:\n"
                                            << first_violations(run.found);
}

TEST(CrashStates, ALogThatIsNeverSyncedLosesAcknowledgedCommits) {
  ASSERT_TRUE(kRecorderInstalled);
  const Explored run = explore_workload("-wal", 60);
  ASSERT_EQ(run.recording.error, "");
  EXPECT_FALSE(run.found.violations.empty()) << run.found.states << " states checked";
  std::cout << first_violations(run.found);
}

}  // namespace
