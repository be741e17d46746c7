// The queue between the threads of one pipeline: order, its bound, and closing it from either side.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace velmora {
namespace {

// A producer much faster than its consumer: every item arrives once, in order, and the producer is never
// more than the capacity ahead, whether the consumer takes one item at a time or all that wait.
TEST(BoundedQueue, KeepsOrderAndNeverHoldsMoreThanItsCapacity) {
  constexpr int kItems = 2000;
  constexpr std::size_t kCapacity = 3;
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "pop_all" : "pop");
    BoundedQueue<int> queue(kCapacity);
    std::atomic<int> pushed = 0;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(queue.push(i));
        ++pushed;
      }
      queue.close();
    });
    std::vector<int> got;
    bool within_bound = true;
    for (;;) {
      std::vector<int> taken;
      if (all) {
        taken = queue.pop_all();
        EXPECT_LE(taken.size(), kCapacity);
      } else if (auto one = queue.pop()) {
        taken.push_back(*one);
      }
      if (taken.empty()) break;
      got.insert(got.end(), taken.begin(), taken.end());
      // Every item pushed so far is taken or waiting in the queue.
      within_bound = within_bound && pushed.load() <= static_cast<int>(got.size() + kCapacity);
    }
    producer.join();
    EXPECT_TRUE(within_bound);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }
}

// Closing wakes a consumer waiting on an empty queue and a producer waiting on a full one; what was queued
// before is still taken, nothing after.
TEST(BoundedQueue, CloseWakesWaitersAndKeepsWhatWasQueued) {
  {
    BoundedQueue<int> empty(2);
    std::optional<int> got = 7;
    std::thread consumer([&] { got = empty.pop(); });
    empty.close();
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(empty.pop_all().empty());
  }
  BoundedQueue<int> full(2);
  ASSERT_TRUE(full.push(1));
  ASSERT_TRUE(full.push(2));
  std::atomic<int> outcome = -1;
  std::thread producer([&] { outcome = full.push(3) ? 1 : 0; });
  full.close();
  producer.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(full.push(4));
  EXPECT_EQ(full.pop(), 1);
  EXPECT_EQ(full.pop_all(), std::vector<int>{2});
  EXPECT_EQ(full.pop(), std::nullopt);
}

}  // namespace
}  // namespace velmora
