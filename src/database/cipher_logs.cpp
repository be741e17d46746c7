// Encrypted engine: the WAL and the rollback journal. Their headers stay plain; the page images in them
// are encrypted as database pages are, and their checksums are over the bytes on disk, as SQLCipher has
// them, so that either can recover what the other left behind.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "database/cipher_file.h"

namespace velmora::cipher::detail {

namespace {
// ---------------------------------------------------------------------------------------------------------
// WAL

void wal_checksum(bool big_endian, const unsigned char* data, int len, std::uint32_t& s1, std::uint32_t& s2) {
  for (int i = 0; i + 8 <= len; i += 8) {
    std::uint32_t a, b;
    if (big_endian) {
      a = get_be32(data + i);
      b = get_be32(data + i + 4);
    } else {
      std::memcpy(&a, data + i, 4);
      std::memcpy(&b, data + i + 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
      }
    }
    s1 += a + s2;
    s2 += b + s1;
  }
}

int wal_order(CipherFile* f, bool* big_endian) {
  if (f->wal_big_endian < 0) {
    unsigned char magic[4];
    int rc = raw_read(f->real, magic, 4, 0);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    f->wal_big_endian = get_be32(magic) & 1;
  }
  *big_endian = f->wal_big_endian == 1;
  return SQLITE_OK;
}

// Checksum of a frame (header, page as on disk), continuing the chain from the previous frame or the WAL
// header as they are on disk.
int wal_frame_checksum(CipherFile* f, const unsigned char* hdr, const unsigned char* data, sqlite3_int64 hdr_off,
                       std::uint32_t* s1, std::uint32_t* s2) {
  const CodecParams& p = f->st->params;
  bool big_endian = false;
  int rc = wal_order(f, &big_endian);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 prev = hdr_off == kWalHeaderSize ? 24 : hdr_off - (kWalFrameHeaderSize + p.page_size) + 16;
  if (f->st->wal_seed_off == prev) {
    *s1 = f->st->wal_seed[0];
    *s2 = f->st->wal_seed[1];
  } else {
    unsigned char seed[8];
    rc = raw_read(f->real, seed, 8, prev);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    *s1 = get_be32(seed);
    *s2 = get_be32(seed + 4);
  }
  wal_checksum(big_endian, hdr, 8, *s1, *s2);
  wal_checksum(big_endian, data, p.page_size, *s1, *s2);
  return SQLITE_OK;
}

// Whether a frame header carries the checksum of the page on disk at its place, which the whole-frame
// read just before gave (nothing else touched the file in between).
int wal_header_fits_disk(CipherFile* f, const unsigned char* hdr, sqlite3_int64 hdr_off, bool* fits) {
  const auto page = static_cast<std::size_t>(f->st->params.page_size);
  if (f->last_frame_page.size() != page) {
    *fits = false;
    return SQLITE_OK;
  }
  std::uint32_t s1 = 0, s2 = 0;
  int rc = wal_frame_checksum(f, hdr, f->last_frame_page.data(), hdr_off, &s1, &s2);
  if (rc != SQLITE_OK) return rc;
  *fits = s1 == get_be32(hdr + 16) && s2 == get_be32(hdr + 20);
  return SQLITE_OK;
}

bool wal_is_data(const CodecParams& p, sqlite3_int64 off, int amt) {
  const sqlite3_int64 frame = kWalFrameHeaderSize + p.page_size;
  return amt == p.page_size && off >= kWalHeaderSize + kWalFrameHeaderSize &&
         (off - kWalHeaderSize - kWalFrameHeaderSize) % frame == 0;
}
bool wal_is_header(const CodecParams& p, sqlite3_int64 off) {
  const sqlite3_int64 frame = kWalFrameHeaderSize + p.page_size;
  return off >= kWalHeaderSize && (off - kWalHeaderSize) % frame == 0;
}

// After a write of the log: the checksum it left at `seed_off` (a header's last 8 bytes), or, when it
// failed, nothing known any more.
void note_wal_seed(CipherFile* f, int rc, sqlite3_int64 seed_off, const unsigned char* seed) {
  KeyState& st = *f->st;
  if (rc != SQLITE_OK) {
    st.wal_seed_off = -1;
    return;
  }
  st.wal_seed_off = seed_off;
  st.wal_seed[0] = get_be32(seed);
  st.wal_seed[1] = get_be32(seed + 4);
}

// SQLite's journal checksum samples one byte every 200 from the page end; only the sampled sum changes
// with encryption, so a checksum is carried between plaintext and ciphertext by that difference.
std::uint32_t journal_sample(const unsigned char* page, int size) {
  std::uint32_t sum = 0;
  for (int i = size - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// Frames a batch holds at most (about half a megabyte of pages), and the fewest a thread is given.
constexpr int kBatchFrames = 128;
constexpr int kFramesPerPart = 16;
constexpr std::size_t kMaxWrite = 0x1ffff;

// Threads that encrypt a batch's pages beside the writer, started at first use and kept for the life of
// the process. One batch at a time has them; another writer meanwhile encrypts its own alone.
class Helpers {
 public:
  explicit Helpers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  int count() const { return static_cast<int>(threads_.size()); }

  // Runs job(0) here and job(1) ... job(parts - 1) on the helpers, and returns when all have run; false
  // (nothing run) when another batch has them.
  bool run(int parts, const std::function<void(int)>& job) {
    std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
    if (!turn.owns_lock()) return false;
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      next_ = 1;
      parts_ = parts;
      left_ = parts - 1;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return left_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return job_ != nullptr && next_ < parts_; });
      const int part = next_++;
      const std::function<void(int)>* job = job_;
      lock.unlock();
      (*job)(part);
      lock.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }

  std::mutex turn_;  // held by the batch that has the helpers
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, parts_ = 0, left_ = 0;
  std::vector<std::thread> threads_;
};

// Never destroyed: its threads wait for work until the process ends. A forked child has none of the
// parent's threads, so it starts helpers of its own.
std::atomic<Helpers*> g_helpers{nullptr};
std::once_flag g_fork_watch;

Helpers* helpers() {
  std::call_once(g_fork_watch, [] { pthread_atfork(nullptr, nullptr, [] { g_helpers.store(nullptr); }); });
  Helpers* h = g_helpers.load();
  if (h != nullptr) return h;
  static std::mutex making;
  std::lock_guard lock(making);
  h = g_helpers.load();
  if (h == nullptr) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    h = new Helpers(std::min(cores - 1, 3));
    g_helpers.store(h);
  }
  return h;
}

// Encrypts the batch's pages into `batch_out` (on the helpers when the batch is large enough), each
// part with a codec of its own. False when a page does not encrypt.
bool encrypt_batch(CipherFile* f, int n) {
  KeyState& st = *f->st;
  if (!st.codec) return false;
  const std::size_t frame = kWalFrameHeaderSize + static_cast<std::size_t>(st.params.page_size);
  std::atomic<bool> ok{true};
  auto encrypt = [&](PageCodec& codec, int from, int to) {
    for (int i = from; i < to && ok.load(std::memory_order_relaxed); ++i) {
      const unsigned char* in = f->batch.data() + i * frame;
      unsigned char* out = f->batch_out.data() + i * frame;
      std::memcpy(out, in, kWalFrameHeaderSize);
      if (!codec.encrypt(get_be32(in), in + kWalFrameHeaderSize, out + kWalFrameHeaderSize)) ok = false;
    }
  };
  Helpers* h = n >= 2 * kFramesPerPart ? helpers() : nullptr;
  const int parts = h == nullptr ? 1 : std::min(1 + h->count(), n / kFramesPerPart);
  if (parts > 1) {
    if (f->helper_generation != st.codec_generation) {
      f->helper_codecs.clear();
      f->helper_generation = st.codec_generation;
    }
    while (static_cast<int>(f->helper_codecs.size()) < parts - 1) {
      auto copy = st.codec->clone();
      if (!copy) break;
      f->helper_codecs.push_back(std::move(copy));
    }
  }
  const int used = std::min(parts, 1 + static_cast<int>(f->helper_codecs.size()));
  const std::function<void(int)> part = [&](int k) {
    PageCodec& codec = k == 0 ? *st.codec : *f->helper_codecs[static_cast<std::size_t>(k - 1)];
    encrypt(codec, n * k / used, n * (k + 1) / used);
  };
  if (used <= 1 || !h->run(used, part)) encrypt(*st.codec, 0, n);
  return ok.load();
}

// Encrypts and writes the batch, the frames' checksums chained over the ciphertext as they lie on disk.
int wal_flush_batch(CipherFile* f) {
  const int n = f->batch_frames;
  if (n == 0) return SQLITE_OK;
  const sqlite3_int64 off = f->batch_off;
  f->batch_frames = 0;
  f->batch_off = -1;
  KeyState& st = *f->st;
  const int page = st.params.page_size;
  const std::size_t frame = kWalFrameHeaderSize + static_cast<std::size_t>(page);
  const bool encrypted = encrypt_batch(f, n);
  explicit_bzero(f->batch.data(), n * frame);  // the plain pages are not kept
  if (!encrypted) {
    st.wal_seed_off = -1;
    return SQLITE_IOERR_WRITE;
  }
  bool big_endian = false;
  int rc = wal_order(f, &big_endian);
  std::uint32_t s1 = 0, s2 = 0;
  for (int i = 0; i < n && rc == SQLITE_OK; ++i) {
    unsigned char* out = f->batch_out.data() + i * frame;
    if (i == 0) {
      rc = wal_frame_checksum(f, out, out + kWalFrameHeaderSize, off, &s1, &s2);
    } else {
      wal_checksum(big_endian, out, 8, s1, s2);
      wal_checksum(big_endian, out + kWalFrameHeaderSize, page, s1, s2);
    }
    put_be32(out + 16, s1);
    put_be32(out + 20, s2);
  }
  if (rc != SQLITE_OK) {
    st.wal_seed_off = -1;
    return rc;
  }
  // The default VFS writes less than 128 KiB a call (it masks larger sizes), so whole frames go out in
  // pieces below that.
  const int per_write = std::max(1, static_cast<int>(kMaxWrite / frame));
  for (int i = 0; i < n && rc == SQLITE_OK; i += per_write) {
    const int count = std::min(per_write, n - i);
    rc = raw_write(f->real, f->batch_out.data() + i * frame, static_cast<int>(count * frame),
                   off + static_cast<sqlite3_int64>(i * frame));
  }
  note_wal_seed(f, rc, off + static_cast<sqlite3_int64>((n - 1) * frame) + 16,
                f->batch_out.data() + (n - 1) * frame + 16);
  return rc;
}

// Takes a frame into the batch, its header the one kept back for it; writes the batch when the frame ends
// a transaction (SQLite makes the frames visible to readers right after) or fills it.
int wal_queue_frame(CipherFile* f, const unsigned char* page_data, sqlite3_int64 hdr_off) {
  const std::size_t frame = kWalFrameHeaderSize + static_cast<std::size_t>(f->st->params.page_size);
  if (f->batch_frames > 0 && f->batch_off + static_cast<sqlite3_int64>(f->batch_frames * frame) != hdr_off) {
    int rc = wal_flush_batch(f);
    if (rc != SQLITE_OK) return rc;
  }
  if (f->batch.size() < kBatchFrames * frame) {
    f->batch.resize(kBatchFrames * frame);
    f->batch_out.resize(kBatchFrames * frame);
  }
  if (f->batch_frames == 0) f->batch_off = hdr_off;
  unsigned char* slot = f->batch.data() + f->batch_frames * frame;
  std::memcpy(slot, f->pending_hdr, kWalFrameHeaderSize);
  std::memcpy(slot + kWalFrameHeaderSize, page_data, frame - kWalFrameHeaderSize);
  ++f->batch_frames;
  const bool ends_transaction = get_be32(slot + 4) != 0;  // the database size after a commit
  if (ends_transaction || f->batch_frames == kBatchFrames) return wal_flush_batch(f);
  return SQLITE_OK;
}

}  // namespace

// What waits goes out before anything else reads or changes the log: the batch, then a frame header
// written alone (either followed by its page, kept back for the checksum, or the checksum rewrite of a
// frame already on disk; a lone one left over goes out as it is).
int wal_flush_pending(CipherFile* f) {
  if (int rc = wal_flush_batch(f); rc != SQLITE_OK) {
    f->pending = false;
    return rc;
  }
  if (!f->pending) return SQLITE_OK;
  f->pending = false;
  int rc = raw_write(f->real, f->pending_hdr, kWalFrameHeaderSize, f->pending_off);
  note_wal_seed(f, rc, f->pending_off + 16, f->pending_hdr + 16);
  return rc;
}

int wal_flush_of(KeyState& st) { return st.wal != nullptr ? wal_flush_pending(st.wal) : SQLITE_OK; }

int wal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  const CodecParams& p = st.params;
  if (!st.keyed()) {
    int rc = wal_flush_pending(f);
    return rc != SQLITE_OK ? rc : raw_write(f->real, buf, amt, off);
  }
  const auto* src = static_cast<const unsigned char*>(buf);
  const bool after_frame_read = off == f->last_frame_read;
  f->last_frame_read = -1;
  if (amt == kWalFrameHeaderSize && wal_is_header(p, off)) {
    // A header that had no page goes first; the batch before it may go on growing.
    int rc = f->pending ? wal_flush_pending(f) : SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    if (after_frame_read) {
      // SQLite rewrites the checksums of frames already on disk after reading them whole.
      bool on_disk = false;
      rc = wal_header_fits_disk(f, src, off, &on_disk);
      if (rc != SQLITE_OK) return rc;
      if (on_disk) {
        rc = raw_write(f->real, src, amt, off);
        note_wal_seed(f, rc, off + 16, src + 16);
        return rc;
      }
    }
    f->pending = true;
    f->pending_off = off;
    std::memcpy(f->pending_hdr, src, kWalFrameHeaderSize);
    return SQLITE_OK;
  }
  if (wal_is_data(p, off, amt)) {
    int rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    const sqlite3_int64 hdr_off = off - kWalFrameHeaderSize;
    if (f->pending && f->pending_off == hdr_off) {
      // A new frame, its header kept back for it.
      f->pending = false;
      if (get_be32(f->pending_hdr) == 0) return SQLITE_IOERR_WRITE;
      return wal_queue_frame(f, src, hdr_off);
    }
    // A page written again in place (its header on disk; SQLite rewrites the checksums afterwards).
    unsigned char* frame = f->buf.data();
    rc = wal_flush_pending(f);
    if (rc == SQLITE_OK) rc = raw_read(f->real, frame, kWalFrameHeaderSize, hdr_off);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    const std::uint32_t pgno = get_be32(frame);
    if (pgno == 0 || !st.codec->encrypt(pgno, src, frame + kWalFrameHeaderSize)) return SQLITE_IOERR_WRITE;
    return raw_write(f->real, frame + kWalFrameHeaderSize, amt, off);
  }
  int rc = wal_flush_pending(f);
  if (rc != SQLITE_OK) return rc;
  if (off == 0 && amt >= 4) f->wal_big_endian = static_cast<int>(get_be32(src) & 1);
  rc = raw_write(f->real, src, amt, off);
  if (off == 0 && amt >= kWalHeaderSize) {
    note_wal_seed(f, rc, 24, src + 24);  // a new log header
  } else if (st.wal_seed_off >= 0 && off < st.wal_seed_off + 8 && st.wal_seed_off < off + amt) {
    st.wal_seed_off = -1;
  }
  return rc;
}

int wal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = wal_flush_pending(f);
  if (rc != SQLITE_OK) return rc;
  KeyState& st = *f->st;
  const CodecParams& p = st.params;
  f->last_frame_read = -1;
  if (!st.keyed() || !wal_is_data(p, off, amt)) {
    // Whole frames are read for their checksums only, which are over the bytes on disk.
    rc = raw_read(f->real, buf, amt, off);
    if (rc == SQLITE_OK && st.keyed() && amt == kWalFrameHeaderSize + p.page_size && wal_is_header(p, off)) {
      f->last_frame_read = off;
      const auto* page = static_cast<const unsigned char*>(buf) + kWalFrameHeaderSize;
      f->last_frame_page.assign(page, page + p.page_size);
    }
    if (off == 0 && amt >= 4 && rc == SQLITE_OK) f->wal_big_endian = static_cast<int>(get_be32(static_cast<unsigned char*>(buf)) & 1);
    return rc;
  }
  rc = ensure_codec(st);
  if (rc != SQLITE_OK) return rc;
  unsigned char* frame = f->buf.data();
  rc = raw_read(f->real, frame, kWalFrameHeaderSize + amt, off - kWalFrameHeaderSize);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // Under SQLite's locks no reader reaches past the log's end: a frame cut short means the log was
    // cut or replaced under the connection, not a damaged page. Failed as SQLite fails it (an I/O
    // error, the rest of the buffer zeroed as a short read leaves it), not as "malformed".
    std::memset(buf, 0, static_cast<std::size_t>(amt));
    return SQLITE_IOERR_SHORT_READ;
  }
  if (rc != SQLITE_OK) return rc;
  const std::uint32_t pgno = get_be32(frame);
  if (pgno == 0) return SQLITE_CORRUPT;
  auto* out = static_cast<unsigned char*>(buf);
  if (st.in_checkpoint && st.verified) {
    std::memcpy(out, frame + kWalFrameHeaderSize, static_cast<std::size_t>(amt));
    st.ckpt_pgno = pgno;
    st.ckpt_raw.assign(out, out + amt);
    return SQLITE_OK;
  }
  return decrypt_page(st, pgno, frame + kWalFrameHeaderSize, out);
}

// ---------------------------------------------------------------------------------------------------------
// Rollback journal

int journal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  if (!st.keyed()) return raw_write(f->real, buf, amt, off);
  const int page = st.params.page_size;
  const auto* src = static_cast<const unsigned char*>(buf);
  if (amt == 4) {
    std::uint32_t v = get_be32(src);
    const bool is_cksum = off == f->wck_off;
    if (is_cksum) {
      unsigned char fixed[4];
      put_be32(fixed, v + f->wck_delta);
      f->wck_off = -1;
      f->w4_off = off;
      f->w4_is_pgno = false;
      return raw_write(f->real, fixed, 4, off);
    }
    f->w4_off = off;
    f->w4_val = v;
    f->w4_is_pgno = true;
    return raw_write(f->real, src, 4, off);
  }
  if (amt == page && f->w4_is_pgno && f->w4_off == off - 4 && f->w4_val != 0) {
    int rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    unsigned char* out = f->buf.data();
    if (!st.codec->encrypt(f->w4_val, src, out)) return SQLITE_IOERR_WRITE;
    f->wck_off = off + page;
    f->wck_delta = journal_sample(out, page) - journal_sample(src, page);
    f->w4_is_pgno = false;
    return raw_write(f->real, out, page, off);
  }
  f->w4_is_pgno = false;
  return raw_write(f->real, src, amt, off);
}

int journal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  int rc = raw_read(f->real, buf, amt, off);
  if (!st.keyed() || rc != SQLITE_OK) return rc;
  const int page = st.params.page_size;
  auto* b = static_cast<unsigned char*>(buf);
  if (amt == 4) {
    if (off == f->rck_off) {
      put_be32(b, get_be32(b) - f->rck_delta);
      f->rck_off = -1;
    }
    f->r4_off = off;
    f->r4_val = get_be32(b);
    return SQLITE_OK;
  }
  if (amt == page && f->r4_off == off - 4 && f->r4_val != 0) {
    const std::uint32_t pgno = f->r4_val;
    f->r4_off = -1;
    rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    unsigned char* plain = f->buf.data();
    bool ok = !all_zero(b, static_cast<std::size_t>(page));
    if (ok && pgno == 1) ok = follow_salt(st, b) == SQLITE_OK;
    if (ok) ok = st.codec->decrypt(pgno, b, plain);
    f->rck_off = off + page;
    if (!ok) {
      st.journal_raw[pgno].assign(b, b + page);
      f->rck_delta = 0;
      return SQLITE_OK;
    }
    f->rck_delta = journal_sample(b, page) - journal_sample(plain, page);
    std::memcpy(b, plain, static_cast<std::size_t>(page));
  }
  return SQLITE_OK;
}

}  // namespace velmora::cipher::detail
