#pragma once
// The encrypted storage engine: a SQLite VFS that reads and writes the SQLCipher page format.
// A connection opened on it takes its passphrase from `PRAGMA key = '...'`.
#include <functional>
#include <string>

namespace velmora::cipher {

enum class Profile {
  kV4,  // SQLCipher 4 defaults: 4096-byte pages, PBKDF2-HMAC-SHA512 256000, HMAC-SHA512, 80 reserved bytes
  kV3,  // SQLCipher 3 defaults: 1024-byte pages, PBKDF2-HMAC-SHA1 64000, HMAC-SHA1, 48 reserved bytes
};

// Name of the registered VFS for the profile, to pass to sqlite3_open_v2. Registers it on first use
// (thread-safe). Never null.
const char* vfs_name(Profile profile = Profile::kV4);

// The threads that decrypt the pages read ahead of SQLite, lent to other work that reads much at once:
// how many there are, and job(0) on the calling thread with job(1) ... job(parts - 1) on them and on
// it (each thread takes the next part left), returning when all have run; false (nothing run) when
// other work has them, or parts < 2.
int reader_threads();
bool run_on_reader_threads(int parts, const std::function<void(int)>& job);

// Drops every cached derived key (also done at exit).
void wipe_key_cache();

// For tests that look at or change what reaches the disk: the registered VFS `name` takes the place of
// the system's "unix" under the engine. Only before the engine's first use; false when too late or when
// no VFS has that name.
bool use_base_vfs(const char* name);

}  // namespace velmora::cipher
