#pragma once
// A mail's sortable UTC time, derived from the `date` text it arrived with. RFC 2822 Date headers and
// RFC 3339 stamps both occur in real mail, and SQLite's own date functions read only the second.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// "YYYY-MM-DD HH:MM:SS" in UTC (the shape of SQLite's CURRENT_TIMESTAMP, so texts sort in time order),
// or nullopt when `date` is neither an RFC 2822 date (obsolete forms included) nor an RFC 3339 stamp.
std::optional<std::string> mail_time_utc(std::string_view date);

// The date a mail without a Date header is given when it is read: the time of reading, as RFC 3339
// UTC text with a numeric zero offset.
std::string receive_time_now();
// Whether `date` has that form. The same message is read again at every fetch, each time with a new
// time: the store keeps the date a mail had when it was first stored whenever it is saved again with
// such a date, so the mail keeps its place in its list.
bool is_receive_time(std::string_view date);

}  // namespace velmora
