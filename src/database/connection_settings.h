#pragma once
// The settings every store connection gets from its opening, in the order the opening makes them, each
// with how it reads back. One table serves both: DatabaseManager::open applies them, and a kept
// connection is handed to the next manager only while each still reads as its opening left it
// (kept_connections.h); one that a manager changed is closed instead.
#include <string_view>

#include "database/database_texts.h"

namespace velmora::connection_settings {

struct Setting {
  const char* apply;       // the statement the opening runs
  const char* read;        // the statement that reads it back: its first row's first column ...
  const char* value;       // ... reads as this text after `apply`
  std::string_view error;  // the opening's phrase when `apply` fails, before ": " and the engine's text
  bool before_key;         // made before the key is set (it does not read the file)
};

inline constexpr Setting kSettings[] = {
    // A statement that finds the file locked by another connection waits this long (ms) before it fails
    // with the engine's busy error.
    {"PRAGMA busy_timeout = 5000", "PRAGMA busy_timeout", "5000", database_texts::kOpenDatabase.phrase(), true},
    // The first statement that reads the file: a wrong key fails here.
    {"PRAGMA journal_mode = WAL", "PRAGMA journal_mode", "wal", database_texts::kSetWalMode.phrase(), false},
    // The page cache, 16 MiB. A search for a common word at 100,000 mails touches a few MB of pages
    // (postings, lengths, the unread index, the rows it returns); with the engine's 2 MB they are read
    // and decrypted again on every search of a kept connection. The assistant's statistics and the
    // thread view's window walk one narrow index whole (8-10 MB at 100,000 mails), which must fit too.
    // The cache fills only as far as pages are read.
    {"PRAGMA cache_size = -16384", "PRAGMA cache_size", "-16384", database_texts::kOpenDatabase.phrase(), false},
    // The cascades rely on it and this engine's default leaves it off.
    {"PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", "1", database_texts::kEnableForeignKeys.phrase(), false},
    // Temporary tables, sorts and the copy a VACUUM makes stay in memory, never in a file in the clear
    // (the engine's page codec sets it on each of its connections as well).
    {"PRAGMA temp_store = MEMORY", "PRAGMA temp_store", "2", database_texts::kOpenDatabase.phrase(), false},
};

}  // namespace velmora::connection_settings
