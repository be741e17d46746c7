#include "mail/mail_body.h"

#include "common/ascii.h"
#include "common/big_buffers.h"
#include "common/log.h"
#include "connect/connect_texts.h"
#include "connect/imap_connect.h"
#include "core/current_user.h"
#include "core/mail_config.h"
#include "core/mail_fields.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/mail_sync.h"
#include "mail/mail_texts.h"
#include "mail/role_folders.h"
#include "mail/save_mail.h"
#include "parsermime/mime_header.h"

namespace velmora {

namespace {

// The folder a stored mail came from: the configured folder of its account and type whose mails it belongs
// to (two folders of one type keep apart by their ids), else the first folder of the type, else the mail's
// own record of it.
Result<std::string> folder_of(const Config& config, const Account& account, const MailRecord& mail) {
  if (const Mailbox* owner = folder_owning_mail(config.mailboxes, account, mail)) return owner->name;
  for (const Mailbox& m : config.mailboxes)
    if (m.account_id == account.id && m.mailbox_type == mail.mailbox_type) return m.name;
  if (mail.original_mailbox && !only_ascii_white_space(*mail.original_mailbox)) return *mail.original_mailbox;
  return fail(fmt::format(mail_texts::kNoMailboxForType.pl, mail.mailbox_type));
}

}  // namespace

std::string mail_answer(const MailRecord& mail, std::optional<std::string_view> content) {
  const std::string_view text = content ? *content : std::string_view(mail.content);
  // Room for the content's escapes (a line end every 78 bytes of base64) and the other fields; a large
  // answer goes into a kept buffer, which the shell gives back once the page has its string.
  std::string out = big_buffers::take(text.size() + text.size() / 8 + 4096);
  write_json(out, mail, text);
  return out;
}

namespace {

enum class Part { kWhole, kHeader };

Result<std::string> fetch_from_imap(App& app, const MailRecord& mail, Part part, std::uint32_t attempts,
                                    const imap::ConnectOptions& options) {
  auto config = load_config_from_db(app);
  if (!config) return fail(config.error());
  const Account* account = find_account(*config, mail.account_email);
  if (!account) return fail(fmt::format(mail_texts::kAccountNotFound.pl, mail.account_email));
  auto folder = folder_of(*config, *account, mail);
  if (!folder) return fail(folder.error());
  // The body shown must be this mail's: not another message that took its UID after the folder changed.
  FolderRecord expected;
  if (const Mailbox* owner = folder_owning_mail(config->mailboxes, *account, mail)) {
    auto record = folder_record(app, config->mailboxes, *owner, account->email);
    if (!record) return fail(record.error());
    expected = *record;
  }

  auto target = imap_account_of(*account);
  if (!target) return fail(target.error());
  auto session = imap::connect_to_imap_with_retry(*target, attempts, options);
  if (!session) return fail(session.error());
  auto selected = session->select(*folder);
  if (!selected) return fail(fmt::format(connect_texts::kSelectMailbox.pl, *folder, selected.error()));
  if (auto same = check_folder_unchanged(expected, *selected); !same) return fail(same.error());

  // The UID is a number or nothing is sent: the id is stored text.
  auto uid = imap::parse_uid(extract_uid_from_mail_id(mail.id));
  if (!uid) return fail(fmt::format(mail_texts::kFetchBody.pl, uid.error()));
  auto set = imap::UidSet::of(std::span<const std::uint32_t>(&*uid, 1));
  if (!set) return fail(fmt::format(mail_texts::kFetchBody.pl, set.error()));
  // RFC822 marks the message read on the server, as opening an unread mail should; BODY.PEEK[] and the
  // header's peek leave it.
  const auto what = part == Part::kHeader ? imap::kFetchHeaderPeek
                    : mail.unread            ? imap::kFetchRfc822
                                             : imap::kFetchBodyPeek;
  auto items = session->uid_fetch(*set, what);
  if (!items) return fail(fmt::format(mail_texts::kFetchBody.pl, items.error()));
  std::optional<std::string> text;
  if (!items->empty() && items->front()) {
    auto& item = *items->front();
    if (part == Part::kHeader && item.header) text = std::move(*item.header);
    if (part == Part::kWhole && item.body) text = take_message_text(std::move(*item.body));
  }
  if (auto out = session->logout(); !out) return fail(fmt::format(connect_texts::kLogout.pl, out.error()));
  if (!text) return fail(std::string(mail_texts::kNoBody.pl));
  return std::move(*text);
}

}  // namespace

Result<std::string> fetch_full_mail_content_from_imap(App& app, const MailRecord& mail) {
  return fetch_from_imap(app, mail, Part::kWhole, imap::kConnectAttempts, {});
}

Result<std::string> fetch_mail_header_from_imap(App& app, const MailRecord& mail, const imap::ConnectOptions& options) {
  return fetch_from_imap(app, mail, Part::kHeader, 1, options);
}

Result<std::string> get_mail_by_id_from_db(App& app, const std::string& mail_id) {
  std::optional<MailRecord> found;
  {
    auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
    if (!db) return fail(db.error());
    std::optional<std::string> answer;
    auto read = db->read_mail_by_id(mail_id, [&](MailRecord&& mail, std::string_view content) {
      if (!mail.unread && !only_ascii_white_space(content)) {
        // Nothing to fetch: the answer is written from the stored content as the engine read it, so
        // that a mail of tens of megabytes is copied once, into the answer.
        normalize_decoded_mail_fields(mail);
        answer = mail_answer(mail, content);
        return;
      }
      mail.content.assign(content);
      found = std::move(mail);
    });
    if (!read) return fail(read.error());
    if (answer) return std::move(*answer);
  }
  if (!found) return commands::json_null();
  MailRecord mail = std::move(*found);

  // Why the answer carries no text, when it carries none: the page says so rather than show an empty mail.
  std::optional<std::string> content_error;
  if (mail.unread || only_ascii_white_space(mail.content)) {
    auto text = fetch_full_mail_content_from_imap(app, mail);
    if (!text) {
      log::err("[get_mail_by_id_from_db] Nie udało się pobrać pełnej treści maila: {}", text.error());
      if (only_ascii_white_space(mail.content)) content_error = text.error();
    } else {
      mail.content = std::move(*text);
      // Only the content is written: the fetch took seconds, and the mail's flags or verdict may have
      // changed meanwhile; a mail deleted meanwhile is not brought back.
      auto db = DatabaseManager::open(app.paths, get_user_id_from_state(app));
      Result<bool> stored = db ? db->update_mail_content(mail.id, mail.content) : Result<bool>(fail(db.error()));
      if (!stored) {
        log::err("[get_mail_by_id_from_db] Nie udało się zapisać pełnej treści maila: {}", stored.error());
      } else if (!*stored) {
        log::err("[get_mail_by_id_from_db] Nie udało się zapisać pełnej treści maila: mail {} został usunięty",
                 mail.id);
      } else {
        replace_mail_attachments(app, *db, mail.id, mail.content, AttachmentLog::kSave);
      }
    }
  }
  normalize_decoded_mail_fields(mail);
  if (content_error) {
    std::string out;
    write_json_with_member(out, mail, kContentErrorKey, *content_error);
    return out;
  }
  return mail_answer(mail);
}

}  // namespace velmora
