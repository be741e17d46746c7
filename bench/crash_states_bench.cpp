// Every state a power cut can leave of the store's workload, far more of them than the crash-state test
// checks (tests/database/crash_states_test.cpp, the same workload and check): the store as built, then
// the calibrations, with the log's syncs dropped and with the database file's syncs dropped, which must
// show violations. Prints, for each run, the operations recorded, crash points, states and violations
// (by kind), and the time taken.
// Usage: crash_states_bench   (VELMORA_BENCH_CRASH_STATES: the bound on states per run, default 20000;
//                              VELMORA_BENCH_CRASH_VARIANTS: states built per crash point, default 8)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "database/support/crash_states.h"
#include "database/support/temp_store.h"

namespace {

using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

std::size_t knob(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The violation's kind: its first line up to the first digit or colon.
std::string kind_of(const std::string& what) {
  std::string k = what.substr(0, what.find('\n'));
  if (auto cut = k.find_first_of(":0123456789"); cut != std::string::npos) k = k.substr(0, cut);
  return k.empty() ? what : k;
}

int run(const char* label, const std::string& unsynced_suffix, const crash::Options& options) {
  const auto start = Clock::now();
  TempDir dir;
  crash::Recorder::get().drop_syncs(unsynced_suffix);
  const crash::Recording rec = crash::record_store_workload(dir.path() / "store");
  crash::Recorder::get().drop_syncs("");
  if (!rec.error.empty()) {
    std::printf("%s: the workload failed: %s\n", label, rec.error.c_str());
    return 1;
  }
  const auto found = crash::explore(rec.ops, rec.fixed, dir.path() / "states", options,
                                    [&](const std::filesystem::path& state, int last_ack) {
                                      return crash::check_store_state(state, rec.user_id, rec.digests, last_ack);
                                    });
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-28s operations %zu, steps %zu, crash points %zu, states %zu, violations %zu (%.1f s)\n", label,
              found.ops, rec.digests.size(), found.points, found.states, found.violations.size(), s);
  std::map<std::string, std::size_t> kinds;
  for (const auto& v : found.violations) ++kinds[v.variant + ": " + kind_of(v.what)];
  for (const auto& [k, n] : kinds) std::printf("    %6zu  %s\n", n, k.c_str());
  if (!found.violations.empty()) {
    const auto& v = found.violations.front();
    std::printf("    first, before op %zu (%s): %s", v.op, v.variant.c_str(), v.what.c_str());
  }
  return 0;
}

}  // namespace

int main() {
  if (!crash::Recorder::install()) {
    std::printf("the recording layer could not be put under the engine\n");
    return 1;
  }
  crash::Options options;
  options.max_states = knob("VELMORA_BENCH_CRASH_STATES", 20000);
  options.variants = static_cast<int>(knob("VELMORA_BENCH_CRASH_VARIANTS", 8));
  int rc = run("store as built", "", options);
  rc |= run("log's syncs dropped", "-wal", options);
  rc |= run("database's syncs dropped", ".db", options);
  return rc;
}
