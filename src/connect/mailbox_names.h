#pragma once
// The mailbox type of a folder the server listed, recognised by the usual English words in its name.
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

namespace velmora {

// "inbox", "sent", "drafts", "trash", "archive" or "spam"; names it cannot place are "inbox". Logs one line.
std::string map_imap_name_to_type(std::string_view imap_name);

// The mailbox type a folder's special-use flags (RFC 6154: \Sent, \Drafts, \Trash, \Junk, \Archive) give,
// if any; the flags decide before the name does.
std::optional<std::string> special_use_type(std::span<const std::string> flags);

// The special-use flag that marks the folder of a mailbox type ("\Trash" for "trash"); none for "inbox".
std::optional<std::string_view> special_use_flag(std::string_view mailbox_type);

// Of a folder listing (name and flags of each folder), the one that serves the mailbox type: the first
// flagged for it, else the first whose name says so; nothing when none does. Folders that cannot be
// selected (\Noselect, \NonExistent) are passed over.
struct ListedFolder {
  std::string name;
  std::vector<std::string> flags;
};
std::optional<std::string> folder_for_type(std::span<const ListedFolder> folders, std::string_view mailbox_type);

}  // namespace velmora
