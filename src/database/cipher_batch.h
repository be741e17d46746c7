#pragma once
// Internal to the encrypted engine: the frames a write transaction has given the log and that have not
// gone to disk yet, with the threads and codec copies that encrypt them.
//
// A transaction's frames are kept back so that their pages are encrypted on several threads and written
// in one go. What is kept belongs to the transaction that holds the log's write lock, and to nothing
// else: it is begun when the lock is taken; it goes to disk at the transaction's commit frame (or when
// the batch is full: frames of the live transaction, past the log's last commit, as the engine itself
// writes a spilled page); and whatever it holds when the lock is left (a rollback: a commit always ends
// with its commit frame), when the transaction writes the log again from an earlier place (it went back
// to a savepoint, or started the log anew) or when the file closes is dropped, never written: another
// connection may have committed at those places of the log since.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "database/cipher_codec.h"

namespace velmora::cipher::detail {

inline constexpr int kWalHeaderSize = 32;
inline constexpr int kWalFrameHeaderSize = 24;

// Threads that decrypt pages read ahead (cipher_readahead.h), apart from the writers': how many there
// are, and job(0) here with job(1) ... job(parts - 1) on them and here (parts may be more than the
// threads: each takes the next part left), returning when all have run; false (nothing run) when
// another reader has them, or parts < 2.
int read_helper_count();
bool run_read_parts(int parts, const std::function<void(int)>& job);

class FrameBatch {
 public:
  // Frames held at most (about half a megabyte of pages).
  static constexpr int kMaxFrames = 128;

  explicit FrameBatch(int page_size);
  ~FrameBatch();
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  // The log's write lock was taken, or left: nothing held belongs to a live transaction.
  void begin() { abort(); }
  void abort() { rewind(start_); }
  // The transaction writes the log again from `off`: the frames held at or past it are dropped.
  void rewind(sqlite3_int64 off);

  bool empty() const { return count_ == 0; }
  // Where the held frames begin and end in the log (both -1 when none are held).
  sqlite3_int64 start() const { return start_; }
  sqlite3_int64 end() const;
  bool overlaps(sqlite3_int64 off, sqlite3_int64 amt) const;

  // Takes the frame (its header, its plain page) at `hdr_off`, which continues the held frames. True when
  // they must go to disk now: the frame ends a transaction, or the batch is full.
  bool add(sqlite3_int64 hdr_off, const unsigned char* hdr, const unsigned char* page);

  // The plain page of the held frame whose page lies at `page_off`; null when no held frame's does.
  unsigned char* page_at(sqlite3_int64 page_off);

  // Encrypts the held frames' pages with `codec` (and copies of it on other threads when there are many;
  // `generation` tells when the copies are stale) and hands the frames, as they go to disk, to `write`
  // (their bytes, how many, the offset of the first). Nothing is held afterwards, whatever the outcome,
  // and the plain pages are wiped.
  using Writer = std::function<int(unsigned char* frames, int count, sqlite3_int64 off)>;
  int write_out(PageCodec& codec, std::uint64_t generation, const Writer& write);

 private:
  bool encrypt(PageCodec& codec, std::uint64_t generation, int n);

  const std::size_t frame_;
  std::vector<unsigned char> plain_;  // the held frames, header and plain page each
  std::vector<unsigned char> out_;    // the same frames as they go to disk
  sqlite3_int64 start_ = -1;
  int count_ = 0;
  std::vector<std::unique_ptr<PageCodec>> copies_;  // codecs for the other threads ...
  std::uint64_t copies_generation_ = 0;              // ... made from this generation's
};

}  // namespace velmora::cipher::detail
