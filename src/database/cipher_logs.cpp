// Encrypted engine: the WAL and the rollback journal. Their headers stay plain; the page images in them
// are encrypted as database pages are, and their checksums are over the bytes on disk, as SQLCipher has
// them, so that either can recover what the other left behind.
//
// A transaction's new frames are kept back in the log's batch (cipher_batch.h) until its commit frame;
// every entry point below says what it does with them.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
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
  LogState& log = *f->log;
  if (log.big_endian < 0) {
    unsigned char magic[4];
    int rc = raw_read(f->real, magic, 4, 0);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    log.big_endian = get_be32(magic) & 1;
  }
  *big_endian = log.big_endian == 1;
  return SQLITE_OK;
}

std::size_t frame_size(const CodecParams& p) { return kWalFrameHeaderSize + static_cast<std::size_t>(p.page_size); }

// Checksum of a frame (header, page as on disk), continuing the chain from the previous frame or the WAL
// header as they are on disk.
int wal_frame_checksum(CipherFile* f, const unsigned char* hdr, const unsigned char* data, sqlite3_int64 hdr_off,
                       std::uint32_t* s1, std::uint32_t* s2) {
  const CodecParams& p = f->st->params;
  LogState& log = *f->log;
  bool big_endian = false;
  int rc = wal_order(f, &big_endian);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 prev =
      hdr_off == kWalHeaderSize ? 24 : hdr_off - static_cast<sqlite3_int64>(frame_size(p)) + 16;
  if (log.seed_off == prev) {
    *s1 = log.seed[0];
    *s2 = log.seed[1];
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
  if (f->log->last_frame_page.size() != page) {
    *fits = false;
    return SQLITE_OK;
  }
  std::uint32_t s1 = 0, s2 = 0;
  int rc = wal_frame_checksum(f, hdr, f->log->last_frame_page.data(), hdr_off, &s1, &s2);
  if (rc != SQLITE_OK) return rc;
  *fits = s1 == get_be32(hdr + 16) && s2 == get_be32(hdr + 20);
  return SQLITE_OK;
}

bool wal_is_data(const CodecParams& p, sqlite3_int64 off, int amt) {
  const auto frame = static_cast<sqlite3_int64>(frame_size(p));
  return amt == p.page_size && off >= kWalHeaderSize + kWalFrameHeaderSize &&
         (off - kWalHeaderSize - kWalFrameHeaderSize) % frame == 0;
}
bool wal_is_header(const CodecParams& p, sqlite3_int64 off) {
  const auto frame = static_cast<sqlite3_int64>(frame_size(p));
  return off >= kWalHeaderSize && (off - kWalHeaderSize) % frame == 0;
}

// After a write of the log: the checksum it left at `seed_off` (a header's last 8 bytes), or, when it
// failed, nothing known any more.
void note_wal_seed(LogState& log, int rc, sqlite3_int64 seed_off, const unsigned char* seed) {
  if (rc != SQLITE_OK) {
    log.seed_off = -1;
    return;
  }
  log.seed_off = seed_off;
  log.seed[0] = get_be32(seed);
  log.seed[1] = get_be32(seed + 4);
}

// A frame header that waited for its page and gets none (a checksum rewrite that did not match the page
// on disk) goes out as it is, before anything else touches the log.
int write_lone_header(CipherFile* f) {
  LogState& log = *f->log;
  if (!log.header_waits) return SQLITE_OK;
  log.header_waits = false;
  int rc = raw_write(f->real, log.header, kWalFrameHeaderSize, log.header_off);
  note_wal_seed(log, rc, log.header_off + 16, log.header + 16);
  return rc;
}

// The default VFS writes less than 128 KiB a call (it masks larger sizes), so whole frames go out in
// pieces below that.
constexpr std::size_t kMaxWrite = 0x1ffff;

// Writes the batch's frames, their checksums chained over the ciphertext as it lies on disk.
int write_batch(CipherFile* f) {
  LogState& log = *f->log;
  if (log.batch.empty()) return SQLITE_OK;
  KeyState& st = *f->st;
  if (!st.codec) {  // frames are only taken once there is a codec
    log.batch.abort();
    return SQLITE_IOERR_WRITE;
  }
  const int page = st.params.page_size;
  const std::size_t frame = frame_size(st.params);
  int rc = log.batch.write_out(*st.codec, st.codec_generation, [&](unsigned char* frames, int n, sqlite3_int64 off) {
    bool big_endian = false;
    int rc = wal_order(f, &big_endian);
    std::uint32_t s1 = 0, s2 = 0;
    for (int i = 0; i < n && rc == SQLITE_OK; ++i) {
      unsigned char* out = frames + i * frame;
      if (i == 0) {
        rc = wal_frame_checksum(f, out, out + kWalFrameHeaderSize, off, &s1, &s2);
      } else {
        wal_checksum(big_endian, out, 8, s1, s2);
        wal_checksum(big_endian, out + kWalFrameHeaderSize, page, s1, s2);
      }
      put_be32(out + 16, s1);
      put_be32(out + 20, s2);
    }
    if (rc != SQLITE_OK) return rc;
    const int per_write = std::max(1, static_cast<int>(kMaxWrite / frame));
    for (int i = 0; i < n && rc == SQLITE_OK; i += per_write) {
      const int count = std::min(per_write, n - i);
      rc = raw_write(f->real, frames + i * frame, static_cast<int>(count * frame),
                     off + static_cast<sqlite3_int64>(i * frame));
    }
    note_wal_seed(log, rc, off + static_cast<sqlite3_int64>((n - 1) * frame) + 16, frames + (n - 1) * frame + 16);
    return rc;
  });
  if (rc != SQLITE_OK) log.seed_off = -1;
  return rc;
}

// A new frame: its header, kept back for it, and its page join the batch, which goes out at the frame
// that ends the transaction (SQLite makes the frames visible to readers right after) or when full.
int take_frame(CipherFile* f, const unsigned char* page, sqlite3_int64 hdr_off) {
  LogState& log = *f->log;
  if (!log.batch.empty() && log.batch.end() != hdr_off) {
    // Frames before it that were not followed by it (never so from SQLite): they go first, in order.
    if (int rc = write_batch(f); rc != SQLITE_OK) return rc;
  }
  return log.batch.add(hdr_off, log.header, page) ? write_batch(f) : SQLITE_OK;
}

// A page written again in place, its header already given (SQLite rewrites the checksums from there on
// at the commit): in the held frame, or encrypted into the frame on disk.
int rewrite_page(CipherFile* f, const unsigned char* src, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  if (unsigned char* held = f->log->batch.page_at(off)) {
    std::memcpy(held, src, static_cast<std::size_t>(amt));
    return SQLITE_OK;
  }
  unsigned char* frame = f->buf.data();
  const sqlite3_int64 hdr_off = off - kWalFrameHeaderSize;
  int rc = raw_read(f->real, frame, kWalFrameHeaderSize, hdr_off);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  const std::uint32_t pgno = get_be32(frame);
  if (pgno == 0 || !st.codec->encrypt(pgno, src, frame + kWalFrameHeaderSize)) return SQLITE_IOERR_WRITE;
  return raw_write(f->real, frame + kWalFrameHeaderSize, amt, off);
}

// Where the frame holding byte `off` of the log begins (the first frame's place for the log header).
sqlite3_int64 frame_start(const CodecParams& p, sqlite3_int64 off) {
  const auto frame = static_cast<sqlite3_int64>(frame_size(p));
  return off < kWalHeaderSize ? kWalHeaderSize : kWalHeaderSize + (off - kWalHeaderSize) / frame * frame;
}

// SQLite's journal checksum samples one byte every 200 from the page end; only the sampled sum changes
// with encryption, so a checksum is carried between plaintext and ciphertext by that difference.
std::uint32_t journal_sample(const unsigned char* page, int size) {
  std::uint32_t sum = 0;
  for (int i = size - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

}  // namespace

int wal_write(CipherFile* f, const void* buf, int amt, sqlite3_int64 off) {
  KeyState& st = *f->st;
  LogState& log = *f->log;
  const CodecParams& p = st.params;
  const auto* src = static_cast<const unsigned char*>(buf);
  const bool after_frame_read = off == log.last_frame_read;
  log.last_frame_read = -1;
  if (st.keyed() && amt == kWalFrameHeaderSize && wal_is_header(p, off)) {
    if (int rc = write_lone_header(f); rc != SQLITE_OK) return rc;
    if (after_frame_read) {
      // SQLite rewrites the checksums of frames already on disk after reading them whole.
      bool on_disk = false;
      int rc = wal_header_fits_disk(f, src, off, &on_disk);
      if (rc != SQLITE_OK) return rc;
      if (on_disk) {
        rc = raw_write(f->real, src, amt, off);
        note_wal_seed(log, rc, off + 16, src + 16);
        return rc;
      }
    }
    // A new frame's header. Frames held at or past it were given up: the transaction went back to a
    // savepoint (or began again) and writes the log from here.
    log.batch.rewind(off);
    log.header_waits = true;
    log.header_off = off;
    std::memcpy(log.header, src, kWalFrameHeaderSize);
    return SQLITE_OK;
  }
  if (st.keyed() && wal_is_data(p, off, amt)) {
    int rc = ensure_codec(st);
    if (rc != SQLITE_OK) return rc;
    if (log.header_waits && log.header_off == off - kWalFrameHeaderSize) {
      log.header_waits = false;
      if (get_be32(log.header) == 0) return SQLITE_IOERR_WRITE;
      return take_frame(f, src, off - kWalFrameHeaderSize);
    }
    rc = write_lone_header(f);
    return rc != SQLITE_OK ? rc : rewrite_page(f, src, amt, off);
  }
  int rc = write_lone_header(f);
  if (rc != SQLITE_OK) return rc;
  // A new log header starts the log anew; any other write takes the place of the frames it lands on.
  if (off == 0) {
    log.batch.abort();
  } else if (log.batch.overlaps(off, amt)) {
    log.batch.rewind(frame_start(p, off));
  }
  if (off == 0 && amt >= 4) log.big_endian = static_cast<int>(get_be32(src) & 1);
  rc = raw_write(f->real, src, amt, off);
  if (off == 0 && amt >= kWalHeaderSize) {
    note_wal_seed(log, rc, 24, src + 24);  // a new log header
  } else if (log.seed_off >= 0 && off < log.seed_off + 8 && log.seed_off < off + amt) {
    log.seed_off = -1;
  }
  return rc;
}

int wal_read(CipherFile* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = write_lone_header(f);
  if (rc != SQLITE_OK) return rc;
  KeyState& st = *f->st;
  LogState& log = *f->log;
  const CodecParams& p = st.params;
  log.last_frame_read = -1;
  const bool page = st.keyed() && wal_is_data(p, off, amt);
  if (page && !st.in_checkpoint) {
    // A page of the transaction's own, held back: as it was given.
    if (const unsigned char* held = log.batch.page_at(off)) {
      std::memcpy(buf, held, static_cast<std::size_t>(amt));
      return SQLITE_OK;
    }
  }
  // Held frames are read otherwise only for their checksums, which are over the bytes on disk: they go
  // out first.
  if (log.batch.overlaps(off, amt) && (rc = write_batch(f)) != SQLITE_OK) return rc;
  if (!page) {
    // Whole frames are read for their checksums only, which are over the bytes on disk.
    rc = raw_read(f->real, buf, amt, off);
    if (rc == SQLITE_OK && st.keyed() && amt == kWalFrameHeaderSize + p.page_size && wal_is_header(p, off)) {
      log.last_frame_read = off;
      const auto* frame_page = static_cast<const unsigned char*>(buf) + kWalFrameHeaderSize;
      log.last_frame_page.assign(frame_page, frame_page + p.page_size);
    }
    if (off == 0 && amt >= 4 && rc == SQLITE_OK)
      log.big_endian = static_cast<int>(get_be32(static_cast<unsigned char*>(buf)) & 1);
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

// Frames held past the new end belong to no transaction any more.
int wal_truncate(CipherFile* f, sqlite3_int64 size) {
  int rc = write_lone_header(f);
  f->log->batch.rewind(size);
  f->log->seed_off = -1;
  return rc;
}

// A sync covers whatever the transaction gave the log (SQLite syncs after the commit frame, which
// wrote the batch already).
int wal_sync(CipherFile* f) {
  int rc = write_lone_header(f);
  return rc != SQLITE_OK ? rc : write_batch(f);
}

// The log as SQLite wrote it: the frames held back count.
int wal_file_size(CipherFile* f, sqlite3_int64* size) {
  int rc = write_lone_header(f);
  if (rc == SQLITE_OK) rc = f->real->pMethods->xFileSize(f->real, size);
  if (rc == SQLITE_OK) *size = std::max(*size, f->log->batch.end());
  return rc;
}

// A connection closes its log after its last transaction ended: nothing held is of one.
int wal_close(CipherFile* f) {
  int rc = write_lone_header(f);
  f->log->batch.abort();
  return rc;
}

int wal_write_lock(KeyState& st, bool taken) {
  if (st.wal == nullptr) return SQLITE_OK;
  LogState& log = *st.wal->log;
  int rc = SQLITE_OK;
  if (taken) {
    log.batch.begin();
  } else {
    rc = write_lone_header(st.wal);
    log.batch.abort();
  }
  // Another connection may write the log while this one does not hold the lock.
  log.seed_off = -1;
  return rc;
}

int wal_before_codec_change(KeyState& st) {
  if (st.wal == nullptr) return SQLITE_OK;
  int rc = write_lone_header(st.wal);
  return rc != SQLITE_OK ? rc : write_batch(st.wal);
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
