// Concurrent first uses of the detector share one build of its patterns. Its own program, so that
// nothing has built them before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "classify/classifier.h"

namespace velmora {
namespace {

TEST(DetectorFirstUse, ConcurrentFirstUsesSeeOneBuild) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const PatternList*> seen(kThreads);
  std::vector<int> verdicts(kThreads);
  std::vector<std::thread> threads;
  MailRecord mail;
  mail.subject = "Twój kod jednorazowy: 482913";
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      verdicts[i] = is_ai_sensitive_mail(mail);
      seen[i] = &SENSITIVE_STRONG_PATTERNS();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(verdicts[i]);
  }
  EXPECT_EQ(SENSITIVE_STRONG_PATTERNS().size(), 5u);
}

}  // namespace
}  // namespace velmora
