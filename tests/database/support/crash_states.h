#pragma once
// What a power cut can leave of a store: the file operations of a store workload, recorded below the
// engine, and the states a POSIX file system may leave of them after a crash at any point, each opened
// and checked as the application would open it.
//
// Model: per file, every operation before that file's last completed sync is on disk (a deletion: before
// the folder's last sync); each one after it may be there or not, independently of the others (so later ones may land without earlier ones, and
// where they overlap an earlier one may land last), and a write may be torn at 512-byte sectors. The
// shared-memory file is mapped, not written; after a crash it holds whatever it held (here: noise).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace velmora::testing::crash {

// kDirSync: the folder synced, as the engine's VFS does at the first sync of a log or journal it created
// (a deletion is on disk from the next one on).
enum class OpKind { kWrite, kTruncate, kSync, kDirSync, kDelete, kShmMap, kShmUnmap, kAck };

struct FileOp {
  OpKind kind;
  std::string file;                // name inside the recorded folder
  sqlite3_int64 off = 0;           // write offset, truncated size, shared-memory regions mapped
  std::vector<unsigned char> data; // what a write wrote
  int step = -1;                   // kAck: the workload step whose commit returned
};

// The recording layer: a VFS over the system's that records the writes, truncates, syncs and deletions
// of the files in one folder, and the mapping of their shared memory.
class Recorder {
 public:
  // Registers it and puts it under the encrypted engine; must run before the engine's first use.
  static bool install();
  static Recorder& get();

  // Records the files in `dir` from now on (the folder's name as it is opened), forgetting earlier ops.
  void start(const std::filesystem::path& dir);
  std::vector<FileOp> stop();
  // The workload's step `step` returned: what it committed was acknowledged.
  void ack(int step);
  // Calibration: syncs of files whose name ends with `suffix` are not done (nor recorded); empty: none.
  void drop_syncs(const std::string& suffix);
};

// A state to check: its folder and the last step acknowledged before the crash.
using Check = std::function<std::string(const std::filesystem::path& dir, int last_ack)>;

struct Options {
  std::size_t max_states = 150;  // bound on the states checked (spread over the crash points)
  int variants = 5;              // states built at each crash point
  unsigned seed = 1;
};

struct Violation {
  std::size_t op = 0;  // the crash came before this operation
  std::string variant;
  std::string what;
};

struct Exploration {
  std::size_t ops = 0;
  std::size_t points = 0;  // crash points visited
  std::size_t states = 0;  // distinct states checked
  std::vector<Violation> violations;
};

// Builds the states of `ops` and runs `check` on each in a fresh folder under `scratch`, which also gets
// `fixed` (files that are no part of the recording, such as the key file). Crash points before the first
// acknowledgement are skipped.
Exploration explore(const std::vector<FileOp>& ops, const std::map<std::string, std::vector<unsigned char>>& fixed,
                    const std::filesystem::path& scratch, const Options& options, const Check& check);

// A store workload through the store's own write paths, on two managers of one user (a sync's writer
// and a page's commands), with its file operations recorded. `digests[i]` is what the store holds after
// step i, as `digest` reads it.
struct Recording {
  std::vector<FileOp> ops;
  std::vector<std::string> digests;
  std::map<std::string, std::vector<unsigned char>> fixed;
  std::string user_id;
  std::string error;  // empty when the workload ran through
};
Recording record_store_workload(const std::filesystem::path& config_dir);

// Opens the store in `dir` as the application does and checks it against the digests of the steps
// `last_ack` and `last_ack + 1` (the one in flight). Empty when the state is sound.
std::string check_store_state(const std::filesystem::path& dir, const std::string& user_id,
                              const std::vector<std::string>& digests, int last_ack);

}  // namespace velmora::testing::crash
