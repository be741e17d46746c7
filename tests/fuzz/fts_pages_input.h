#pragma once
// The input of the full-text index fuzzer: a word to look up and the rows of the index's own tables
// that the reader reads (its structure record and segment pages in `mails_fts_data`, the first term of
// each page in `mails_fts_idx`), in a form a mutation can take apart and put together again:
//   u8 length, the word's bytes; then records, each opening with one byte:
//   even: a row of mails_fts_data: its id (8 bytes, big-endian), u16 length (big-endian), the block;
//   odd:  a row of mails_fts_idx: segid (u16), pgno (u32), u8 length, the term.
// A record cut short ends the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fts_fuzz {

struct DataRow {
  std::int64_t id = 0;
  std::string block;
};

struct IdxRow {
  std::int64_t segid = 0;
  std::int64_t pgno = 0;
  std::string term;
};

struct Input {
  std::string token;
  std::vector<DataRow> data;
  std::vector<IdxRow> idx;
};

namespace detail {
inline std::uint64_t get_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace detail

inline Input decode(const std::uint8_t* p, std::size_t n) {
  Input in;
  if (n == 0) return in;
  std::size_t at = 1;
  const std::size_t token = p[0];
  if (at + token > n) return in;
  in.token.assign(reinterpret_cast<const char*>(p + at), token);
  at += token;
  while (at < n) {
    const std::uint8_t kind = p[at++];
    if (kind % 2 == 0) {
      if (at + 10 > n) break;
      DataRow row;
      row.id = static_cast<std::int64_t>(detail::get_be(p + at, 8));
      const std::size_t size = detail::get_be(p + at + 8, 2);
      at += 10;
      if (at + size > n) break;
      row.block.assign(reinterpret_cast<const char*>(p + at), size);
      at += size;
      in.data.push_back(std::move(row));
    } else {
      if (at + 7 > n) break;
      IdxRow row;
      row.segid = static_cast<std::int64_t>(detail::get_be(p + at, 2));
      row.pgno = static_cast<std::int64_t>(detail::get_be(p + at + 2, 4));
      const std::size_t size = p[at + 6];
      at += 7;
      if (at + size > n) break;
      row.term.assign(reinterpret_cast<const char*>(p + at), size);
      at += size;
      in.idx.push_back(std::move(row));
    }
  }
  return in;
}

// The input for `in`; false when a part is too long for its length field.
inline bool encode(const Input& in, std::string& out) {
  out.clear();
  if (in.token.size() > 0xff) return false;
  out.push_back(static_cast<char>(in.token.size()));
  out += in.token;
  for (const auto& row : in.data) {
    if (row.block.size() > 0xffff) return false;
    out.push_back(0);
    detail::put_be(out, static_cast<std::uint64_t>(row.id), 8);
    detail::put_be(out, row.block.size(), 2);
    out += row.block;
  }
  for (const auto& row : in.idx) {
    if (row.term.size() > 0xff || row.segid > 0xffff || row.pgno > 0xffffffffLL || row.segid < 0 || row.pgno < 0)
      return false;
    out.push_back(1);
    detail::put_be(out, static_cast<std::uint64_t>(row.segid), 2);
    detail::put_be(out, static_cast<std::uint64_t>(row.pgno), 4);
    out.push_back(static_cast<char>(row.term.size()));
    out += row.term;
  }
  return true;
}

}  // namespace velmora::fts_fuzz
