#pragma once
// For the tests of kept lists: while it lives, every word's list is kept from its first row, and idle
// connections close after a millisecond, so that the next connection takes the lists the one before
// left.
#include <chrono>

#include "database/kept_connections.h"
#include "database/search/fts_postings.h"

namespace velmora::testing {

class KeepEveryList {
 public:
  KeepEveryList() {
    fts_postings::set_kept_from_rows(1);
    kept_connections::set_idle_limit(std::chrono::milliseconds(1));
  }
  ~KeepEveryList() {
    fts_postings::set_kept_from_rows(20000);
    kept_connections::set_idle_limit(kept_connections::kIdleLimit);
  }
  KeepEveryList(const KeepEveryList&) = delete;
  KeepEveryList& operator=(const KeepEveryList&) = delete;
};

}  // namespace velmora::testing
