#pragma once
// The search box of a mailbox's list: which rows it lets through. A row shows its subject and sender as
// stored, trimmed ("Brak" for none), and a preview made from that subject (its first 47 characters and
// "..." past 50); the box lets a row through when one of the three, lower-cased, holds the box's text,
// lower-cased. The store applies it while it walks the list, so that the page need not hold the list.
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace velmora::list_filter {

// The box's text as the rows are compared with it (lower-cased with the full Unicode mapping).
std::string needle_of(std::string_view text);

// Whether the row of that stored subject and sender holds `needle` (as needle_of gives it). An empty
// needle lets every row through.
bool matches(std::string_view subject, std::string_view from_email, std::string_view needle);

// Registers `velmora_list_match(subject, from_email, needle)` (1 or 0) on the connection.
bool register_function(sqlite3* db);

}  // namespace velmora::list_filter
