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

}  // namespace velmora
