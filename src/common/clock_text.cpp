/*
 * Formats nanosecond UTC times as RFC 3339 text, parses such text back and makes random ids. The
 * parser takes more than the formatter writes: other offsets, a blank or lower-case separator, any
 * number of fraction digits. The functions keep no state between calls.
 */
#include "common/clock_text.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace velmora {

std::string rfc3339_utc(NanoTime t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so a time before 1970 still gets a non-negative time of
  // day: -1 ns is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (ns != 0) {
    // The coarsest unit that loses nothing is used: 1500000 ns is not a whole number of
    // milliseconds but is 1500 microseconds, so it becomes ".001500".
    if (ns % 1000000 == 0) out += fmt::format(".{:03d}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06d}", ns / 1000);
    else out += fmt::format(".{:09d}", ns);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// `out` is set only on success; a sign or a blank fails like any other non-digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<NanoTime> parse_rfc3339_time(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The shortest accepted form has 20 characters and ends in "Z"; testing the size before the
  // separators keeps their fixed indexes in range.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 passes, as for a leap second, and rolls into the next minute when the parts are
  // summed below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped, not rounded. Shorter fractions are scaled up below:
      // ".5" gives 5, then 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  NanoTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac};
  // The text holds local time, so the offset is taken away: 12:00+05:30 is 06:30 UTC.
  return t - minutes{offset_min};
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace velmora
