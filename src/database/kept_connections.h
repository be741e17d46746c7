#pragma once
// Connections kept open between operations, per database file, so that a command neither opens the
// file again (key file, key derivation, an empty page cache) nor checks the schema.
//
// A kept connection belongs to one manager at a time: open() takes an idle one out, and it comes back
// when the manager (and whatever shares its connection) is dropped. Commands that run side by side get
// connections of their own, as before, so a long write never holds up a read of another command; a
// single connection per user behind a mutex would queue every command behind a sync's batch write.
//
// Nothing is kept but the open connection itself (its key lives in the engine, as while any connection
// is open). An idle connection is used again only while it still fits what an opening would find now:
// the database file is the one it has open (not deleted, moved or replaced) and the key file is the one
// it was opened with (same file, size and times). Otherwise it is closed and the store opened anew.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace velmora {

struct SharedConnection;

namespace kept_connections {

// How long an idle connection stays open, and how many idle ones a database file, and the process,
// keep at most (the oldest goes first).
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::size_t kIdlePerStore = 4;
inline constexpr std::size_t kIdleTotal = 8;

// The key file as the file system describes it; `present` false when it could not be read.
struct KeyFileStamp {
  bool present = false;
  std::uint64_t dev = 0, ino = 0, size = 0, mode = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const KeyFileStamp&) const = default;
};
KeyFileStamp stamp_key_file(const std::filesystem::path& key_path);

// An idle connection to `db_path` that still fits (see above), checked out; null when there is none.
// Idle connections that no longer fit are closed.
std::shared_ptr<SharedConnection> take(const std::filesystem::path& db_path, const KeyFileStamp& key_now);

// Hands a connection whose opening finished (with the key file as `key_then` says) to a manager; when
// its last holder drops it, it is kept idle only as an opening leaves a connection: no transaction and
// no statement left open, nothing attached, and every setting of connection_settings.h as the opening
// made it; else it is closed. The store's maintenance thread closes those idle past kIdleLimit.
std::shared_ptr<SharedConnection> keep(std::unique_ptr<SharedConnection> conn, std::filesystem::path db_path,
                                       KeyFileStamp key_then);

// Closes the idle connections of `db_path` (before its files are deleted, or when its user stops being
// the current one). Connections in use are not touched.
void close_idle(const std::filesystem::path& db_path);

// Idle connections of `db_path`, for tests; one being closed for its time counts until it is closed.
std::size_t idle_count(const std::filesystem::path& db_path);

// Replaces kIdleLimit, for tests that watch idle connections close.
void set_idle_limit(std::chrono::milliseconds limit);

}  // namespace kept_connections
}  // namespace velmora
