#include "common/big_buffers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::big_buffers {
namespace {

// Opening one large mail has at most three such buffers in use at once (the answer, the stored content
// read for its attachments, a copy sent back by the page).
constexpr std::size_t kKept = 3;
// Nor are buffers past these sizes: the memory held stays that of one large mail.
constexpr std::size_t kMaxBytes = std::size_t{96} << 20;
constexpr std::size_t kMaxTotal = std::size_t{160} << 20;

struct Kept {
  std::mutex mutex;
  std::vector<std::string> buffers;
  std::size_t total = 0;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: buffers may come back while the process ends
  return *k;
}

}  // namespace

std::string take(std::size_t bytes) {
  if (bytes >= kMinBytes) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // The smallest kept buffer that has the room.
    auto best = k.buffers.end();
    for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it)
      if (it->capacity() >= bytes && (best == k.buffers.end() || it->capacity() < best->capacity())) best = it;
    if (best != k.buffers.end()) {
      std::string out = std::move(*best);
      k.buffers.erase(best);
      k.total -= out.capacity();
      return out;
    }
  }
  std::string out;
  out.reserve(bytes);
  return out;
}

void give_back(std::string&& buffer) {
  if (buffer.capacity() < kMinBytes || buffer.capacity() > kMaxBytes) return;
  buffer.clear();
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  // Room is made by letting smaller kept buffers go; a buffer smaller than all of them is let go itself.
  auto smallest = [&] {
    return std::min_element(k.buffers.begin(), k.buffers.end(),
                            [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  };
  while (!k.buffers.empty() && (k.buffers.size() >= kKept || k.total + buffer.capacity() > kMaxTotal)) {
    auto it = smallest();
    if (it->capacity() >= buffer.capacity()) return;
    k.total -= it->capacity();
    k.buffers.erase(it);
  }
  k.total += buffer.capacity();
  k.buffers.push_back(std::move(buffer));
}

}  // namespace velmora::big_buffers
