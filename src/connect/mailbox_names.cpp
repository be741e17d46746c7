/*
 * Translates between the folders a server lists and mailbox types, by special-use flags and by
 * words in the folder name. Both flag lookups read one table, so they agree in either direction.
 * The word tests exist twice, in name_type and in map_imap_name_to_type, and must change together,
 * or folder_for_type would choose by other rules than the logged mapping.
 */
#include "connect/mailbox_names.h"

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velmora {

namespace {

struct SpecialUse {
  std::string_view flag;
  std::string_view type;
};
// The types must be spelled as name_type returns them, since folder_for_type compares both with
// the same mailbox_type.
constexpr SpecialUse kSpecialUse[] = {
    {"\\Sent", "sent"}, {"\\Drafts", "drafts"}, {"\\Trash", "trash"}, {"\\Junk", "spam"}, {"\\Archive", "archive"}};

// The word tests of map_imap_name_to_type, without its log line.
std::string name_type(std::string_view imap_name) {
  const std::string lower = unicode_lower(imap_name);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // Only the whole name counts here: "INBOX" is the inbox, but "INBOX.Sent" goes on to the word
  // tests and gives "sent".
  if (lower == "inbox") return "inbox";
  if (has("sent")) return "sent";
  if (has("draft")) return "drafts";
  if (has("trash")) return "trash";
  if (has("archive")) return "archive";
  if (has("spam") || has("junk")) return "spam";
  return "inbox";
}

}  // namespace

std::optional<std::string> special_use_type(std::span<const std::string> flags) {
  // With several known flags on a folder, the order of its flags decides, not that of the table.
  for (const std::string& f : flags)
    for (const SpecialUse& u : kSpecialUse)
      if (ascii_iequals(f, u.flag)) return std::string(u.type);
  return std::nullopt;
}

std::optional<std::string_view> special_use_flag(std::string_view mailbox_type) {
  for (const SpecialUse& u : kSpecialUse)
    if (u.type == mailbox_type) return u.flag;
  return std::nullopt;
}

std::optional<std::string> folder_for_type(std::span<const ListedFolder> folders, std::string_view mailbox_type) {
  auto selectable = [](const ListedFolder& f) {
    for (const std::string& flag : f.flags)
      if (ascii_iequals(flag, "\\Noselect") || ascii_iequals(flag, "\\NonExistent")) return false;
    return true;
  };
  // A full pass over the flags comes first, so a later folder flagged \Sent beats an earlier
  // unflagged one named "Sent".
  for (const ListedFolder& f : folders)
    if (selectable(f) && special_use_type(f.flags) == mailbox_type) return f.name;
  // Folders with a known flag are left out: one named "Trash" but flagged \Archive is not offered
  // for "trash".
  for (const ListedFolder& f : folders)
    if (selectable(f) && !special_use_type(f.flags) && name_type(f.name) == mailbox_type) return f.name;
  return std::nullopt;
}

std::string map_imap_name_to_type(std::string_view imap_name) {
  const std::string lower = unicode_lower(imap_name);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (lower == "inbox") {
    log::info("[map_imap_name_to_type] DEBUG: {} -> inbox (dokładne dopasowanie)", imap_name);
    return "inbox";
  }
  struct Rule {
    std::string_view word;
    std::string_view type;
  };
  // In this order: a name holding several of the words takes the first.
  static constexpr Rule kRules[] = {{"sent", "sent"},       {"draft", "drafts"}, {"trash", "trash"},
                                    {"archive", "archive"}, {"spam", "spam"},    {"junk", "spam"}};
  // "Spam Archive" gives "archive", because that rule is tried before "spam".
  for (const Rule& rule : kRules) {
    if (has(rule.word)) {
      log::info("[map_imap_name_to_type] DEBUG: {} -> {}", imap_name, rule.type);
      return std::string(rule.type);
    }
  }
  log::info("[map_imap_name_to_type] DEBUG: {} -> inbox (domyślne - NIE ROZPOZNANO!)", imap_name);
  return "inbox";
}

}  // namespace velmora
