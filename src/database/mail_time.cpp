/*
 * Turns the date text of a mail into one fixed-width UTC text, or nothing when it cannot be read.
 * The strict RFC 3339 reader is tried first and the looser RFC 2822 reader after it. Both walk the
 * text with a Cursor, fill a Civil with local clock fields and an offset, and hand it to
 * to_utc_text, which checks the calendar ranges, shifts the time to UTC and formats it. A separate
 * shape test recognises the stamps given to mails when they are read.
 */
#include "database/mail_time.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/ascii.h"
#include "common/clock_text.h"

namespace velmora {
namespace {

// The zero defaults matter: a date without seconds or zone leaves them as they are, which means
// second 0 and UTC. The offset is range-checked by the parsers, since valid() does not look at it.
struct Civil {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_minutes = 0;  // local time minus UTC
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs m in 1..12, because m - 1 indexes the table.
int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day is the last day of its year: January 2024
  // belongs to 2023 here.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero: y = -1
  // gives -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. For 2024-03-01, era is 5, yoe 24 and doe 24 * 365
  // + 6 = 8766, so the result is 730485 + 8766 - 719468 = 19783.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: 19783 gives era 5, doe 8766, yoe 24 and doy 0, which is
// 2024-03-01 again.
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; without that, the last days of a year could be
  // counted into the next one.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool valid(const Civil& c) {
  // The month is tested before days_in_month uses it as an index. Second 60 is let through for
  // to_utc_text to fold.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) &&
         c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 && c.second <= 60;
}

std::optional<std::string> to_utc_text(Civil c) {
  if (!valid(c)) return std::nullopt;
  // A leap second sorts with the second before it.
  if (c.second == 60) c.second = 59;
  const std::int64_t t = days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 +
                         c.second - static_cast<std::int64_t>(c.offset_minutes) * 60;
  std::int64_t days = t / 86400, secs = t % 86400;
  // Division truncates towards zero, so times before 1970 need this step: t = -1 becomes day -1
  // and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) { secs += 86400; --days; }
  std::int64_t y;
  int m, d;
  civil_from_days(days, y, m, d);
  // The offset can carry a valid date out of the four-digit years, as 9999-12-31 23:30 at -01:00
  // does, and a wider or signed year would break the text order.
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf);
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The '\0' given at the end matches no character the parsers ask for, so eat() needs no bounds
  // check of its own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Reads 1..max_len digits (at least min_len).
  bool number(int min_len, int max_len, std::int64_t& out, int* len = nullptr) {
    std::size_t start = i_;
    out = 0;
    while (!done() && is_digit(s_[i_]) && static_cast<int>(i_ - start) < max_len) out = out * 10 + (s_[i_++] - '0');
    const int n = static_cast<int>(i_ - start);
    if (len) *len = n;
    // With too few digits the cursor goes back to where it was, though `out` has already been
    // overwritten.
    if (n < min_len) { i_ = start; return false; }
    // A longer run of digits fails instead of being split: "20245" read with max_len 4 is no year.
    return !(!done() && is_digit(s_[i_]));  // more digits than allowed
  }
  bool number(int min_len, int max_len, int& out, int* len = nullptr) {
    std::int64_t v;
    if (!number(min_len, max_len, v, len)) return false;
    out = static_cast<int>(v);
    return true;
  }
  std::string_view word() {
    std::size_t start = i_;
    while (!done() && is_alpha(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Folding white space and (nested) comments.
  void skip_cfws() {
    for (;;) {
      while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (peek() != '(') return;
      int depth = 0;
      while (!done()) {
        char c = s_[i_++];
        // An escaped character is passed over, so "\)" does not close the comment.
        if (c == '\\' && !done()) { ++i_; continue; }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) break;
      }
      // A comment left open has used up the rest of the text, so a date already complete before it
      // is still accepted.
      if (depth != 0) return;
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Gives 1 to 12, or 0 for no month. Only the three-letter and full names count, so "Sept" gives 0.
int month_of(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kShort{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 12> kLong{"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};
  for (std::size_t i = 0; i < 12; ++i)
    if (ascii_iequals(w, kShort[i]) || ascii_iequals(w, kLong[i])) return static_cast<int>(i) + 1;
  return 0;
}

bool is_weekday(std::string_view w) {
  static constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 7> kLong{"monday", "tuesday", "wednesday", "thursday",
                                                         "friday", "saturday", "sunday"};
  for (std::size_t i = 0; i < 7; ++i)
    if (ascii_iequals(w, kDays[i]) || ascii_iequals(w, kLong[i])) return true;
  return false;
}

// Offset in minutes of an obsolete zone name; nullopt when the word is not one.
std::optional<int> named_zone(std::string_view w) {
  struct Zone { std::string_view name; int hours; };
  static constexpr std::array<Zone, 11> kZones{{{"ut", 0}, {"utc", 0}, {"gmt", 0}, {"est", -5}, {"edt", -4},
                                                {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                                {"pst", -8}, {"pdt", -7}}};
  for (const auto& z : kZones)
    if (ascii_iequals(w, z.name)) return z.hours * 60;
  // Military single letters carry no reliable meaning and are read as UTC.
  if (w.size() == 1 && ascii_lower(w[0]) != 'j') return 0;
  return std::nullopt;
}

// [day-of-week ","] day month year hour ":" minute [":" second] [zone]
std::optional<std::string> parse_rfc2822(std::string_view text) {
  Cursor c(text);
  Civil v;
  c.skip_cfws();
  if (is_alpha(c.peek())) {
    // The weekday must be a known name, but it is not compared with the date.
    if (!is_weekday(c.word())) return std::nullopt;
    c.skip_cfws();
    c.eat(',');
    c.skip_cfws();
  }
  if (!c.number(1, 2, v.day)) return std::nullopt;
  c.skip_cfws();
  c.eat('-');  // "1-Jan-2024" occurs in old mail
  v.month = month_of(c.word());
  if (!v.month) return std::nullopt;
  c.skip_cfws();
  c.eat('-');
  int year_len = 0;
  if (!c.number(2, 4, v.year, &year_len)) return std::nullopt;
  // The number of digits decides, not the value: "49" is 2049, "50" is 1950, "124" is 2024, and
  // "0049" stays year 49.
  if (year_len == 2) v.year += v.year < 50 ? 2000 : 1900;
  else if (year_len == 3) v.year += 1900;
  c.skip_cfws();
  if (!c.number(1, 2, v.hour)) return std::nullopt;
  c.skip_cfws();
  if (!c.eat(':')) return std::nullopt;
  c.skip_cfws();
  if (!c.number(1, 2, v.minute)) return std::nullopt;
  c.skip_cfws();
  if (c.eat(':')) {
    c.skip_cfws();
    if (!c.number(1, 2, v.second)) return std::nullopt;
  }
  c.skip_cfws();
  if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    c.eat(c.peek());
    int hhmm = 0, len = 0;
    if (!c.number(4, 4, hhmm, &len)) return std::nullopt;
    if (hhmm / 100 > 23 || hhmm % 100 > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-0530" gives -(5 * 60 + 30) = -330.
    v.offset_minutes = sign * (hhmm / 100 * 60 + hhmm % 100);
  } else if (is_alpha(c.peek())) {
    auto z = named_zone(c.word());
    // An unknown zone word rejects the date, while a missing zone leaves the offset at 0.
    if (!z) return std::nullopt;
    v.offset_minutes = *z;
  }
  c.skip_cfws();
  if (!c.done()) return std::nullopt;
  return to_utc_text(v);
}

// full-date ("T" / " ") hh:mm:ss [.frac] [Z / +hh:mm / -hh:mm]
std::optional<std::string> parse_rfc3339(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  Cursor c(text);
  Civil v;
  // The exact digit counts make a date such as "1 Jan 2024" fail here, which leaves it to the
  // other reader.
  if (!c.number(4, 4, v.year) || !c.eat('-') || !c.number(2, 2, v.month) || !c.eat('-') ||
      !c.number(2, 2, v.day))
    return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  if (!c.number(2, 2, v.hour) || !c.eat(':') || !c.number(2, 2, v.minute) || !c.eat(':') ||
      !c.number(2, 2, v.second))
    return std::nullopt;
  if (c.eat('.')) {
    std::int64_t frac;
    // The fraction is checked and dropped, not rounded. Up to 18 digits fit the 64-bit value.
    if (!c.number(1, 18, frac)) return std::nullopt;
  }
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    c.eat(c.peek());
    int hh, mm;
    if (!c.number(2, 2, hh)) return std::nullopt;
    c.eat(':');
    if (!c.number(2, 2, mm) || hh > 23 || mm > 59) return std::nullopt;
    v.offset_minutes = sign * (hh * 60 + mm);
  }
  // A stamp without an offset (SQLite's own form) is UTC.
  if (!c.done()) return std::nullopt;
  return to_utc_text(v);
}

}  // namespace

std::optional<std::string> mail_time_utc(std::string_view date) {
  // The order cannot change a result: four leading digits are too many for an RFC 2822 day, so no
  // text satisfies both readers.
  if (auto t = parse_rfc3339(date)) return t;
  return parse_rfc2822(date);
}

// The text must keep the shape is_receive_time tests for, or the store would not recognise the
// dates given here.
std::string receive_time_now() { return rfc3339_utc_now(); }

// rfc3339_utc's form: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits or none, "+00:00".
bool is_receive_time(std::string_view date) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  constexpr std::string_view kOffset = "+00:00";
  // This length check also keeps the subtraction for the fraction below from wrapping around.
  if (date.size() < kShape.size() + kOffset.size() || !date.ends_with(kOffset)) return false;
  // A 'd' stands for any digit and other characters for themselves. Ranges are not checked, so
  // month 99 passes.
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !is_digit(date[i]) : date[i] != kShape[i]) return false;
  const std::string_view fraction = date.substr(kShape.size(), date.size() - kShape.size() - kOffset.size());
  if (fraction.empty()) return true;
  // The sizes include the dot: ".123" has 4 characters.
  if (fraction.front() != '.' || (fraction.size() != 4 && fraction.size() != 7 && fraction.size() != 10)) return false;
  for (char c : fraction.substr(1))
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace velmora
