/*
 * Turns the bytes of a fetched message into an ImapMail and then into a stored record, and builds
 * and takes apart the mail ids that tie a record to its server folder. A fetch asks mail_id_scope
 * for the folder's scope and parsing puts it into the id. Later, folder_mail_uid, FolderMembership
 * and folder_owning_mail read the folder or UID back out of that id. Both directions pick the main
 * folder through main_folder, so a changed mailbox list can change which folder an already stored
 * id belongs to. Nothing here keeps state between calls.
 */
#include "mail/imap_mail.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/clock_text.h"
#include "database/mail_time.h"
#include "parsermime/header_fields.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_text.h"

namespace velmora {

void write_json(std::string& out, const ImapMail& m) {
  JsonObject(out)
      .text("id", m.id)
      .text("subject", m.subject)
      .text("from", m.from)
      .text("to", m.to)
      .text("date", m.date)
      .boolean("unread", m.unread)
      .text("preview", m.preview)
      .text("content", m.content)
      .text("original_mailbox", m.original_mailbox);
}

void write_json(std::string& out, const ImapMailbox& m) {
  JsonObject(out).text("id", m.id).text("name", m.name).number("unread_count", m.unread_count);
}

std::string map_mailbox_type_to_imap(std::string_view mailbox_type) {
  if (mailbox_type == "sent") return "INBOX.Sent";
  if (mailbox_type == "spam") return "Spam";
  if (mailbox_type == "trash") return "Trash";
  if (mailbox_type == "drafts") return "INBOX.Drafts";
  if (mailbox_type == "archive") return "INBOX.Archive";
  return "INBOX";
}

namespace {

// The folder names the type maps to; INBOX is case-insensitive on every server.
bool is_mapped_folder(const Mailbox& m) {
  const std::string mapped = map_mailbox_type_to_imap(m.mailbox_type);
  // "Inbox" counts as the mapped folder of type "inbox", while type "spam" needs exactly "Spam".
  return mapped == "INBOX" ? ascii_iequals(m.name, mapped) : m.name == mapped;
}

// The result points into `mailboxes`, and at `mailbox` itself when the list lacks it, so both must
// outlive it.
std::vector<const Mailbox*> same_type(std::span<const Mailbox> mailboxes, const Mailbox& mailbox) {
  std::vector<const Mailbox*> out;
  bool listed = false;
  for (const Mailbox& m : mailboxes) {
    if (m.account_id != mailbox.account_id || m.mailbox_type != mailbox.mailbox_type) continue;
    listed = listed || m.id == mailbox.id;
    out.push_back(&m);
  }
  // A folder not in the list still counts. Beside one listed folder of its type it makes two, so
  // the "only folder" rule of main_folder does not apply to either.
  if (!listed) out.push_back(&mailbox);
  return out;
}

// The main folder among folders of one account and type, if any.
const Mailbox* main_folder(const std::vector<const Mailbox*>& folders) {
  // A full pass per rule, not one loop with both tests: the mapped name wins even when the folder
  // with the default id stands earlier in the list.
  for (const Mailbox* m : folders)
    if (is_mapped_folder(*m)) return m;
  for (const Mailbox* m : folders)
    if (m->id == m->account_id + "-" + m->mailbox_type) return m;
  // With two or more folders and no match there is no main one, and each gets a scope with its
  // name in it.
  return folders.size() == 1 ? folders.front() : nullptr;
}

std::string scope_of(const Mailbox& m, bool is_main) {
  // For type "inbox" and folder "Work": "inbox" if it is the main folder, "inbox-Work" otherwise.
  return is_main ? m.mailbox_type : m.mailbox_type + "-" + m.name;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_scope(std::string_view mail_id, std::string_view prefix) {
  // The rest must be digits alone, because one scope can begin another: "{address}-inbox-Work-2-7"
  // starts with the prefix of folder "Work", but its rest "2-7" fails, so it stays with folder
  // "Work-2".
  return mail_id.size() > prefix.size() && mail_id.substr(0, prefix.size()) == prefix &&
         all_digits(mail_id.substr(prefix.size()));
}

}  // namespace

std::string mail_id_scope(std::span<const Mailbox> mailboxes, const Mailbox& mailbox) {
  const Mailbox* main = main_folder(same_type(mailboxes, mailbox));
  // Compared by id, not by pointer: the caller's mailbox may be a copy of the listed one.
  return scope_of(mailbox, main && main->id == mailbox.id);
}

std::string mail_id(std::string_view account_email, std::string_view scope, std::uint32_t uid) {
  return fmt::format("{}-{}-{}", account_email, scope, uid);
}

std::string mail_id_prefix(std::string_view account_email, std::string_view scope) {
  return fmt::format("{}-{}-", account_email, scope);
}

std::optional<std::uint32_t> folder_mail_uid(std::string_view id_prefix, std::string_view mail_id) {
  if (mail_id.size() <= id_prefix.size() || mail_id.substr(0, id_prefix.size()) != id_prefix) return std::nullopt;
  const std::string_view rest = mail_id.substr(id_prefix.size());
  auto uid = read_uid_text(rest);
  // read_uid_text also takes "+7" and "007". Writing the number back and comparing lets only "7"
  // through, the form mail_id produces.
  if (!uid || rest != std::to_string(*uid)) return std::nullopt;
  return uid;
}

FolderMembership::FolderMembership(std::span<const Mailbox> mailboxes, const Mailbox& mailbox,
                                   std::string account_email)
    : account_email_(std::move(account_email)) {
  const auto folders = same_type(mailboxes, mailbox);
  const Mailbox* main = main_folder(folders);
  is_main_ = main && main->id == mailbox.id;
  own_prefix_ = account_email_ + "-" + scope_of(mailbox, is_main_) + "-";
  // The main folder's prefix is left out, as is this folder's own. Comparing pointers works for
  // `main` because it came from this same vector.
  for (const Mailbox* m : folders)
    if (m != main && m->id != mailbox.id) other_prefixes_.push_back(account_email_ + "-" + scope_of(*m, false) + "-");
}

bool FolderMembership::owns(std::string_view id) const {
  if (!is_main_) return has_scope(id, own_prefix_);
  // The main folder claims by elimination, so an id with a scope unknown to this type is claimed
  // too. Code that needs the UID must still match the whole prefix, as folder_mail_uid does.
  return std::none_of(other_prefixes_.begin(), other_prefixes_.end(),
                      [&](const std::string& p) { return has_scope(id, p); });
}

const Mailbox* folder_owning_mail(std::span<const Mailbox> mailboxes, const Account& account, const MailRecord& mail) {
  for (const Mailbox& m : mailboxes) {
    if (m.account_id != account.id || m.mailbox_type != mail.mailbox_type) continue;
    // Account and type are checked above because owns() looks at the id alone.
    if (FolderMembership(mailboxes, m, account.email).owns(mail.id)) return &m;
  }
  return nullptr;
}

ImapMail parse_imap_message(std::string_view message, std::uint32_t uid, std::string_view account_email,
                            std::string_view /*mailbox_id*/, std::string_view id_scope,
                            const std::optional<std::string>& original_mailbox_default, bool unread,
                            bool keep_content) {
  // These defaults stand for headers the message lacks; both ways of reading below overwrite just
  // what they find.
  ImapMail mail;
  mail.subject = "Brak tematu";
  mail.from = "Nieznany nadawca";
  mail.to = std::string(account_email);
  mail.date = receive_time_now();
  mail.original_mailbox = original_mailbox_default;

  auto set_subject = [&](std::string_view v) {
    std::string d = decode_mime_header(v);
    // A subject that is present but decodes to nothing gets the placeholder as well; the sender is
    // treated likewise.
    mail.subject = d.empty() ? "Brak tematu" : std::move(d);
  };
  auto set_from = [&](std::string_view v) {
    std::string d = decode_mime_header(v);
    mail.from = d.empty() ? "Nieznany nadawca" : std::move(d);
  };

  static constexpr std::array<std::string_view, 5> kNames = {"Subject", "From", "To", "Date", "X-Original-Mailbox"};
  if (auto values = first_header_values(message, kNames)) {
    const auto& v = *values;
    if (v[0]) set_subject(*v[0]);
    if (v[1]) set_from(*v[1]);
    if (v[2]) mail.to = decode_mime_header(*v[2]);
    if (v[3]) mail.date = *v[3];
    if (v[4]) mail.original_mailbox = *v[4];
  } else {
    std::size_t pos = 0;
    // With `<=` a message ending in a newline gives one last empty line, where find returns npos
    // and the loop ends.
    while (pos <= message.size()) {
      std::size_t end = message.find('\n', pos);
      std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
        if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
        return with_visible_controls(std::string(trim_ascii(line.substr(prefix.size()))));
      };
      if (auto r = rest("Subject:")) set_subject(*r);
      else if (auto r = rest("From:")) set_from(*r);
      else if (auto r = rest("To:")) mail.to = decode_mime_header(*r);
      else if (auto r = rest("Date:")) mail.date = *r;
      else if (auto r = rest("X-Original-Mailbox:")) mail.original_mailbox = *r;
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  // Built from the subject, so it must follow both branches, and it is the same whether or not the
  // content is kept.
  mail.preview = build_preview_from_subject(mail.subject);
  if (keep_content) mail.content = std::string(message);
  mail.id = mail_id(account_email, id_scope, uid);
  mail.unread = unread;
  return mail;
}

ImapMail convert_fetched_message(std::string_view raw, std::uint32_t uid, std::string_view account_email,
                                 std::string_view mailbox_id, std::string_view id_scope,
                                 const std::optional<std::string>& original_mailbox_default, bool unread,
                                 bool keep_content) {
  // The converted text is a temporary that lives until the call returns; the mail holds its own
  // copies.
  return parse_imap_message(message_text(raw), uid, account_email, mailbox_id, id_scope, original_mailbox_default,
                            unread, keep_content);
}

MailRecord convert_imap_mail_to_record(const ImapMail& mail, const Account& account, const Mailbox& mailbox) {
  MailRecord r;
  r.id = mail.id;
  // Decoded already, when the message was read.
  r.subject = mail.subject;
  r.from_email = mail.from;
  r.to_email = mail.to;
  r.date = mail.date;
  r.content = mail.content;
  r.preview = build_preview_from_subject(r.subject);
  r.unread = mail.unread;
  r.mailbox_type = mailbox.mailbox_type;
  r.account_email = account.email;
  // The folder the mail was fetched from, not the header value held in mail.original_mailbox.
  r.original_mailbox = mailbox.name;
  r.sender_type = std::nullopt;
  r.ai_sensitive = false;
  r.created_at = rfc3339_utc_now();
  r.updated_at = rfc3339_utc_now();
  return r;
}

std::string extract_uid_from_mail_id(std::string_view mail_id) {
  // The last hyphen, since addresses and folder names may hold hyphens too:
  // "{address}-inbox-Work-2-15" gives "15". The result is not checked to be a number.
  const auto dash = mail_id.rfind('-');
  if (dash == std::string_view::npos) return std::string(mail_id);
  return std::string(mail_id.substr(dash + 1));
}

std::string build_uid_set(std::span<const std::uint32_t> uids) {
  std::string out;
  // No UIDs give an empty string, which is not a valid IMAP set, so callers need at least one.
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(uids[i]);
  }
  return out;
}

std::optional<std::uint32_t> read_uid_text(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped here; a second one fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 4294967295 is the largest UID that fits; 4294967296 comes back as out of range and gives
  // nothing.
  if (ec != std::errc() || p != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::string message_text(std::string_view bytes) { return stored_message_text(bytes); }

std::string take_message_text(std::string&& bytes) { return take_stored_message_text(std::move(bytes)); }

}  // namespace velmora
