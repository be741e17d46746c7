// Encrypted engine: the log's batch of frames kept back, and the threads that encrypt its pages.
#include "database/cipher_batch.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora::cipher::detail {

namespace {

// The fewest frames a thread is given.
constexpr int kFramesPerPart = 16;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Threads that encrypt a batch's pages beside the writer (or decrypt pages read ahead), started at first
// use and kept for the life of the process. One batch at a time has them; another writer meanwhile
// encrypts its own alone. Readers' helpers wait a moment for the next job before they sleep, and so
// does the reader for them: a scan hands them a job every few hundred microseconds, and waking a
// sleeping thread costs about as much as its part of a job.
class Helpers {
 public:
  Helpers(int count, bool spin) : spin_(spin) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  int count() const { return static_cast<int>(threads_.size()); }

  // Runs job(0) here and job(1) ... job(parts - 1) on the helpers and here, each part once, and returns
  // when all have run; false (nothing run) when another batch has them.
  bool run(int parts, const std::function<void(int)>& job) {
    std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
    if (!turn.owns_lock()) return false;
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      next_ = 1;
      parts_ = parts;
      left_ = parts - 1;
      posted_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    job(0);
    // More parts than helpers: this thread takes its share of them too.
    for (;;) {
      int part = 0;
      {
        std::lock_guard lock(mu_);
        if (next_ >= parts_) break;
        part = next_++;
      }
      job(part);
      std::lock_guard lock(mu_);
      --left_;
    }
    if (spin_)
      for (const auto until = std::chrono::steady_clock::now() + kSpin;
           left_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until;)
        pause_a_moment();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return left_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(300);

  void serve() {
    unsigned seen = 0;  // the job this thread took a part of last
    std::unique_lock lock(mu_);
    for (;;) {
      if (spin_ && !(job_ != nullptr && next_ < parts_)) {
        lock.unlock();
        for (const auto until = std::chrono::steady_clock::now() + kSpin;
             posted_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until;)
          pause_a_moment();
        lock.lock();
      }
      wake_.wait(lock, [&] { return job_ != nullptr && next_ < parts_; });
      seen = posted_.load(std::memory_order_relaxed);
      const int part = next_++;
      const std::function<void(int)>* job = job_;
      lock.unlock();
      (*job)(part);
      lock.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }

  const bool spin_;
  std::mutex turn_;  // held by the batch that has the helpers
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, parts_ = 0;
  std::atomic<int> left_{0};  // changed under mu_, also read without it
  std::atomic<unsigned> posted_{0};  // jobs given so far
  std::vector<std::thread> threads_;
};

// Never destroyed: their threads wait for work until the process ends. A forked child has none of the
// parent's threads, so it starts helpers of its own. The writers' and the readers' are apart, so that
// a write's batch never waits for a read, nor a read for a write.
std::atomic<Helpers*> g_helpers{nullptr};
std::atomic<Helpers*> g_read_helpers{nullptr};
std::once_flag g_fork_watch;

Helpers* helpers_of(std::atomic<Helpers*>& slot, int most, bool spin) {
  std::call_once(g_fork_watch, [] {
    pthread_atfork(nullptr, nullptr, [] {
      g_helpers.store(nullptr);
      g_read_helpers.store(nullptr);
    });
  });
  Helpers* h = slot.load();
  if (h != nullptr) return h;
  static std::mutex making;
  std::lock_guard lock(making);
  h = slot.load();
  if (h == nullptr) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    h = new Helpers(std::max(0, std::min(cores - 1, most)), spin);
    slot.store(h);
  }
  return h;
}

Helpers* helpers() { return helpers_of(g_helpers, 3, false); }
Helpers* read_helpers() { return helpers_of(g_read_helpers, 7, true); }

}  // namespace

int read_helper_count() { return read_helpers()->count(); }

bool run_read_parts(int parts, const std::function<void(int)>& job) {
  return parts > 1 && read_helpers()->run(parts, job);
}

FrameBatch::FrameBatch(int page_size) : frame_(kWalFrameHeaderSize + static_cast<std::size_t>(page_size)) {}

FrameBatch::~FrameBatch() {
  if (!plain_.empty()) explicit_bzero(plain_.data(), plain_.size());
}

sqlite3_int64 FrameBatch::end() const {
  return count_ == 0 ? -1 : start_ + static_cast<sqlite3_int64>(count_ * frame_);
}

bool FrameBatch::overlaps(sqlite3_int64 off, sqlite3_int64 amt) const {
  return count_ > 0 && off < end() && start_ < off + amt;
}

void FrameBatch::rewind(sqlite3_int64 off) {
  if (count_ == 0) return;
  const int keep = off <= start_ ? 0 : static_cast<int>(std::min<sqlite3_int64>(count_, (off - start_) / frame_));
  explicit_bzero(plain_.data() + keep * frame_, (count_ - keep) * frame_);
  count_ = keep;
  if (count_ == 0) start_ = -1;
}

bool FrameBatch::add(sqlite3_int64 hdr_off, const unsigned char* hdr, const unsigned char* page) {
  if (plain_.empty()) {
    plain_.resize(kMaxFrames * frame_);
    out_.resize(kMaxFrames * frame_);
  }
  if (count_ == 0) start_ = hdr_off;
  unsigned char* slot = plain_.data() + count_ * frame_;
  std::memcpy(slot, hdr, kWalFrameHeaderSize);
  std::memcpy(slot + kWalFrameHeaderSize, page, frame_ - kWalFrameHeaderSize);
  ++count_;
  const bool ends_transaction = be32(hdr + 4) != 0;  // the database size after a commit
  return ends_transaction || count_ == kMaxFrames;
}

unsigned char* FrameBatch::page_at(sqlite3_int64 page_off) {
  const auto frame = static_cast<sqlite3_int64>(frame_);
  const sqlite3_int64 rel = page_off - kWalFrameHeaderSize - start_;
  if (count_ == 0 || rel < 0 || rel % frame != 0 || rel / frame >= count_) return nullptr;
  return plain_.data() + rel + kWalFrameHeaderSize;
}

// Each part of the batch with a codec of its own; on the helpers when the batch is large enough.
bool FrameBatch::encrypt(PageCodec& codec, std::uint64_t generation, int n) {
  std::atomic<bool> ok{true};
  auto encrypt = [&](PageCodec& c, int from, int to) {
    for (int i = from; i < to && ok.load(std::memory_order_relaxed); ++i) {
      const unsigned char* in = plain_.data() + i * frame_;
      unsigned char* out = out_.data() + i * frame_;
      std::memcpy(out, in, kWalFrameHeaderSize);
      if (!c.encrypt(be32(in), in + kWalFrameHeaderSize, out + kWalFrameHeaderSize)) ok = false;
    }
  };
  Helpers* h = n >= 2 * kFramesPerPart ? helpers() : nullptr;
  const int parts = h == nullptr ? 1 : std::min(1 + h->count(), n / kFramesPerPart);
  if (parts > 1) {
    if (copies_generation_ != generation) {
      copies_.clear();
      copies_generation_ = generation;
    }
    while (static_cast<int>(copies_.size()) < parts - 1) {
      auto copy = codec.clone();
      if (!copy) break;
      copies_.push_back(std::move(copy));
    }
  }
  const int used = std::min(parts, 1 + static_cast<int>(copies_.size()));
  const std::function<void(int)> part = [&](int k) {
    PageCodec& c = k == 0 ? codec : *copies_[static_cast<std::size_t>(k - 1)];
    encrypt(c, n * k / used, n * (k + 1) / used);
  };
  if (used <= 1 || !h->run(used, part)) encrypt(codec, 0, n);
  return ok.load();
}

int FrameBatch::write_out(PageCodec& codec, std::uint64_t generation, const Writer& write) {
  const int n = count_;
  if (n == 0) return SQLITE_OK;
  const sqlite3_int64 off = start_;
  count_ = 0;
  start_ = -1;
  const bool encrypted = encrypt(codec, generation, n);
  explicit_bzero(plain_.data(), n * frame_);  // the plain pages are not kept
  if (!encrypted) return SQLITE_IOERR_WRITE;
  return write(out_.data(), n, off);
}

}  // namespace velmora::cipher::detail
