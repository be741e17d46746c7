// Encrypted engine: pages read ahead of SQLite and decrypted on several threads (see cipher_readahead.h).
#include "database/cipher_readahead.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "database/cipher_file.h"

namespace velmora::cipher::detail {

namespace {

// Pages read ahead at most at once and the fewest, and the pages a thread is given at a time. Fewer
// than kFewestAhead are never read ahead: decrypted on the reading thread they would cost it more than
// reading them one by one (each page copied once more, out of a cache line SQLite no longer has), and
// handed out they would cost more to hand out than they save.
constexpr std::size_t kMostAhead = 256;
constexpr std::size_t kFewestAhead = 64;
constexpr std::size_t kPagesPerPart = 8;
// Pages read in an order that goes on before any is read ahead: as many as half the fewest read ahead
// (a row's overflow pages, or the few leaves of a scan that other readings keep breaking, are not
// worth it; a long doclist's pages are).
constexpr std::size_t kRunBeforeAhead = kFewestAhead / 2;

// The b-tree page kinds whose cells point at child pages (SQLite's file format): interior index and
// interior table pages.
constexpr unsigned char kInteriorIndex = 0x02;
constexpr unsigned char kInteriorTable = 0x05;

std::atomic<std::size_t> g_taken{0};

}  // namespace

ReadAhead::ReadAhead(int page_size) : page_(static_cast<std::size_t>(page_size)), held_pgno_(kMostAhead, 0) {}

ReadAhead::~ReadAhead() {
  if (held_) explicit_bzero(held_.get(), kMostAhead * page_);
}

void ReadAhead::drop() {
  if (held_count_ == 0) return;
  for (std::size_t i = 0; i < kMostAhead; ++i)
    if (held_pgno_[i] != 0) {
      explicit_bzero(held_.get() + i * page_, page_);
      held_pgno_[i] = 0;
    }
  held_count_ = 0;
}

bool ReadAhead::take(std::uint32_t pgno, std::uint64_t generation, unsigned char* out) {
  if (held_count_ == 0 || pgno == 0) return false;
  if (generation != held_generation_) {
    drop();
    return false;
  }
  // Pages are mostly taken in the order they were read ahead: the slot after the last one taken first.
  std::size_t i = next_taken_ < kMostAhead && held_pgno_[next_taken_] == pgno ? next_taken_ : kMostAhead;
  for (std::size_t j = 0; i == kMostAhead && j < kMostAhead; ++j)
    if (held_pgno_[j] == pgno) i = j;
  if (i == kMostAhead) return false;
  {
    unsigned char* page = held_.get() + i * page_;
    // (Left as it is, like the copy SQLite keeps: wiped when dropped unread, or when the file closes.)
    std::memcpy(out, page, page_);
    held_pgno_[i] = 0;
    --held_count_;
    next_taken_ = i + 1;
    g_taken.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
}

std::size_t ReadAhead::pages_taken() { return g_taken.load(); }

// The children of an interior b-tree page in key order: each cell's left child, then the right-most.
// The page is only a hint of what is read next, so a page that does not parse is passed over.
void ReadAhead::note_children(std::uint32_t pgno, const unsigned char* plain) {
  if (pgno == 1 || (plain[0] != kInteriorIndex && plain[0] != kInteriorTable)) return;
  const std::size_t cells = std::size_t{plain[3]} << 8 | plain[4];
  constexpr std::size_t kHeader = 12;
  if (cells == 0 || kHeader + 2 * cells > page_) return;
  Parent& parent = parents_[next_parent_];
  next_parent_ = (next_parent_ + 1) % parents_.size();
  parent.pgno = 0;
  parent.at = kNone;
  parent.children.clear();
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t at = std::size_t{plain[kHeader + 2 * i]} << 8 | plain[kHeader + 2 * i + 1];
    if (at < kHeader || at + 4 > page_) {
      parent.children.clear();
      return;
    }
    parent.children.push_back(get_be32(plain + at));
  }
  parent.children.push_back(get_be32(plain + 8));
  parent.pgno = pgno;
}

void ReadAhead::after_read(CipherFile& f, std::uint32_t pgno, const unsigned char* plain) {
  const std::uint32_t before = last_;
  last_ = pgno;
  // The next child of the same tree page (the next leaf of a table or an index read in order), else
  // the next page of the file. A tree page's place among its children is followed from the child read
  // right after it (as a descent reads them), then child by child.
  const std::vector<std::uint32_t>* siblings = nullptr;
  std::size_t at = 0;
  for (Parent& parent : parents_) {
    if (parent.pgno == 0) continue;
    if (parent.at != kNone && parent.at + 1 < parent.children.size() && parent.children[parent.at + 1] == pgno &&
        parent.children[parent.at] == before) {
      siblings = &parent.children;
      at = ++parent.at + 1;
      break;
    }
    if (parent.pgno == before) {
      const auto it = std::find(parent.children.begin(), parent.children.end(), pgno);
      if (it != parent.children.end()) parent.at = static_cast<std::size_t>(it - parent.children.begin());
    }
  }
  note_children(pgno, plain);
  // (Page 1 opens every transaction of a rollback journal's reader: the page after it goes on nothing.)
  if (!siblings && (before <= 1 || pgno != before + 1)) {
    run_ = 0;
    return;
  }
  if (++run_ < kRunBeforeAhead) return;
  const std::uint32_t next = siblings ? (at < siblings->size() ? (*siblings)[at] : 0) : pgno + 1;
  if (next <= 1) return;
  for (std::size_t i = 0; i < kMostAhead; ++i)
    if (held_pgno_[i] == next) return;  // read ahead already
  // As many pages as the order went on for, twice over, within the bounds: a short reading pays for
  // little it never reads.
  const std::size_t count = std::clamp(2 * run_, kFewestAhead, kMostAhead);
  std::vector<std::uint32_t> pgnos;
  pgnos.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = siblings ? (at + i < siblings->size() ? (*siblings)[at + i] : 0) : pgno + 1 + static_cast<std::uint32_t>(i);
    if (p <= 1) break;
    pgnos.push_back(p);
  }
  // (The last children of a tree page: too few to be worth it.)
  if (pgnos.size() < kFewestAhead) return;
  read_ahead(f, pgnos);
}

void ReadAhead::read_ahead(CipherFile& f, const std::vector<std::uint32_t>& pgnos) {
  drop();
  KeyState& st = *f.st;
  if (!st.codec || pgnos.empty()) return;
  const std::size_t n = std::min(pgnos.size(), kMostAhead);
  if (!held_) {
    // Not zeroed: only the slots read into are ever read.
    held_ = std::make_unique_for_overwrite<unsigned char[]>(kMostAhead * page_);
    raw_ = std::make_unique_for_overwrite<unsigned char[]>(kMostAhead * page_);
    ok_.resize(kMostAhead);
  }
  // The raw pages, those next to each other in the file in one read each.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && pgnos[j] == pgnos[j - 1] + 1) ++j;
    const int rc = raw_read(f.real, raw_.get() + i * page_, static_cast<int>((j - i) * page_),
                            sqlite3_int64{pgnos[i] - 1} * static_cast<sqlite3_int64>(page_));
    // A read past the end gives zeros, which are never held.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return;
    i = j;
  }
  // Parts of a few pages each, more than the threads, so that a thread held up elsewhere holds up
  // little; each part has a codec of its own.
  const int parts = read_helper_count() == 0 ? 1 : static_cast<int>(std::max<std::size_t>(1, n / kPagesPerPart));
  if (parts > 1) {
    if (copies_generation_ != st.codec_generation) {
      copies_.clear();
      copies_generation_ = st.codec_generation;
    }
    while (static_cast<int>(copies_.size()) < parts - 1) {
      auto copy = st.codec->clone();
      if (!copy) break;
      copies_.push_back(std::move(copy));
    }
  }
  const int used = std::min(parts, 1 + static_cast<int>(copies_.size()));
  auto decrypt = [&](PageCodec& codec, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const unsigned char* raw = raw_.get() + i * page_;
      ok_[i] = !all_zero(raw, page_) && codec.decrypt(pgnos[i], raw, held_.get() + i * page_);
    }
  };
  const std::function<void(int)> part = [&](int k) {
    PageCodec& codec = k == 0 ? *st.codec : *copies_[static_cast<std::size_t>(k - 1)];
    decrypt(codec, n * static_cast<std::size_t>(k) / static_cast<std::size_t>(used),
            n * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(used));
  };
  if (used <= 1 || !run_read_parts(used, part)) decrypt(*st.codec, 0, n);
  held_count_ = 0;
  next_taken_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ok_[i]) {
      held_pgno_[i] = pgnos[i];
      ++held_count_;
    } else {
      explicit_bzero(held_.get() + i * page_, page_);  // a page that did not authenticate is never kept
    }
  }
  held_generation_ = st.codec_generation;
}

}  // namespace velmora::cipher::detail
