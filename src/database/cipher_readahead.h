#pragma once
// Internal to the encrypted engine: the pages of the database file read ahead of SQLite, each decrypted
// and authenticated on one of several threads before it is held.
//
// A page costs its HMAC and its decryption on the thread that asks for it, some 7 us, so a search that
// reads a common word's list (tens of megabytes) spends most of its time there. When SQLite reads pages
// in an order that goes on long enough (each the page after the one before in the file, or the next
// child of the same tree page, some tens of pages), the pages that follow are read in one go and
// decrypted on the readers' threads, and SQLite's next reads take them. (A scan whose order other
// readings keep breaking is left as it is: a few pages read ahead at a time cost it more than they save.) Only a page that authenticated is held; any other is left to the read
// that asks for it, which fails it as it always does.
//
// Held pages are the file's bytes as they were when read ahead, so they are only good while the file
// cannot change under this connection: between two lock changes. In WAL mode a reader that holds its
// read lock is never given a database page that a checkpoint may write meanwhile (those it reads from
// the log), and in rollback mode no writer gets past its shared lock. So every lock taken or left (on
// the file or in the shared memory), every write or truncation through this connection and every key
// change drops what is held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "database/cipher_codec.h"

namespace velmora::cipher::detail {

struct CipherFile;

class ReadAhead {
 public:
  explicit ReadAhead(int page_size);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Lets go of every page held (wiped): the file may change from here on.
  void drop();
  // Held page `pgno` into `out` (a whole page), let go; false when it is not held, or was decrypted
  // under another codec than the file's now (`generation`, KeyState::codec_generation).
  bool take(std::uint32_t pgno, std::uint64_t generation, unsigned char* out);
  // SQLite was just given page `pgno` (`plain`, authenticated): notes the order of the reading and,
  // when it goes on, reads the next pages of `f` ahead.
  void after_read(CipherFile& f, std::uint32_t pgno, const unsigned char* plain);

  // For tests: pages read ahead and then taken, in this process so far.
  static std::size_t pages_taken();

 private:
  void note_children(std::uint32_t pgno, const unsigned char* plain);
  void read_ahead(CipherFile& f, const std::vector<std::uint32_t>& pgnos);

  const std::size_t page_;
  std::vector<std::uint32_t> held_pgno_;  // 0: the slot is empty
  std::unique_ptr<unsigned char[]> held_;  // kMostAhead pages, made at the first reading ahead
  std::unique_ptr<unsigned char[]> raw_;
  std::vector<char> ok_;
  std::size_t held_count_ = 0;
  std::size_t next_taken_ = 0;  // the slot after the one taken last
  std::uint64_t held_generation_ = 0;
  std::uint32_t last_ = 0;  // the page read before
  std::size_t run_ = 0;     // pages read in an order that went on, up to it
  // The children of the tree pages read last, in key order.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Parent {
    std::uint32_t pgno = 0;
    std::vector<std::uint32_t> children;
    std::size_t at = kNone;  // the child read last
  };
  std::array<Parent, 4> parents_;
  std::size_t next_parent_ = 0;
  std::vector<std::unique_ptr<PageCodec>> copies_;  // for the other threads ...
  std::uint64_t copies_generation_ = 0;              // ... made from this generation's codec
};

}  // namespace velmora::cipher::detail
