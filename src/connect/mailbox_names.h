#pragma once
// The mailbox type of a folder the server listed, recognised by the usual English words in its name.
#include <string>
#include <string_view>

namespace velmora {

// "inbox", "sent", "drafts", "trash", "archive" or "spam"; names it cannot place are "inbox". Logs one line.
std::string map_imap_name_to_type(std::string_view imap_name);

}  // namespace velmora
