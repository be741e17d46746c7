#pragma once
// DatabaseManager: the handle on one user's open, encrypted database. Opened for one operation (or a
// short series), then dropped. Every operation holds the connection's mutex for its whole duration.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/result.h"
#include "database/checkpoints.h"
#include "database/open_registry.h"
#include "platform/app_handle.h"
#include "records/records.h"

namespace velmora {

// One SQLite connection behind a mutex, shared by a DatabaseManager and its AgentsDb.
namespace sql {
class StatementCache;
}

struct SharedConnection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  // The statements of the fetched mails' batch writes, prepared once for the connection: preparing them
  // for every batch took 8% of writing a batch of 200 rows, more of a smaller one. Used under `mutex` only.
  std::unique_ptr<sql::StatementCache> batch_statements;
  // Marks the file as open in this process while the connection lives (set by DatabaseManager::open).
  std::unique_ptr<OpenFileRegistration> registration;
  // Whose store it is, for the log's background checkpoint (set by DatabaseManager::open).
  std::unique_ptr<checkpoints::Origin> checkpoint_origin;
  explicit SharedConnection(sqlite3* handle);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;
};

// Holds the connection's lock while the caller uses the connection directly.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<SharedConnection> conn)
      : conn_(std::move(conn)), lock_(conn_->mutex) {}
  sqlite3* get() const { return conn_->db; }
  sqlite3* operator->() const { return conn_->db; }

 private:
  std::shared_ptr<SharedConnection> conn_;
  std::unique_lock<std::mutex> lock_;
};

// Agents and their prompts, on the same connection and lock as the manager's own operations.
class AgentsDb {
 public:
  explicit AgentsDb(std::shared_ptr<SharedConnection> conn) : conn_(std::move(conn)) {}
  Result<void> save_agent(const AgentRecord& agent);
  Result<std::vector<AgentRecord>> get_agents();
  Result<void> delete_agent(const std::string& agent_id);
  Result<void> save_agent_prompt(const AgentPromptRecord& prompt);
  Result<std::vector<AgentPromptRecord>> get_agent_prompts(const std::string& agent_id);
  Result<void> delete_agent_prompt(const std::string& prompt_id);
  Result<void> delete_agent_prompts(const std::string& agent_id);

 private:
  std::shared_ptr<SharedConnection> conn_;
};

// The stored file and its bytes.
struct EncryptedFileContent {
  EncryptedFileRecord record;
  std::vector<std::uint8_t> content;
};

// A connection handle closed when it goes out of scope.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// A plain connection to the existing store `db_path` whose key is in `key_path`, for the store's own
// upkeep (the log's checkpoint): the key, the busy time-out and extended result codes, nothing else. It
// makes no file and no key, runs no schema pass, is never kept for reuse and reports no commit.
Result<SqliteHandle> open_plain_connection(const std::filesystem::path& db_path, const std::filesystem::path& key_path);

// Every character that is neither a letter or digit of any script, nor '_' nor '-', becomes one '_'.
std::string sanitize_user_id(std::string_view user_id);

struct MailReadState {
  std::string id;
  bool unread = true;
};

// Where a stored mail is listed, with its read state.
struct MailPlace {
  std::string id;
  bool unread = true;
  std::string mailbox_type;
  std::string account_email;
  bool operator==(const MailPlace&) const = default;
};

// One row of a mailbox's list: the mail without its content, and its place in the list's order as a
// text that compares as the order sorts (the row whose key is greater comes first). Every list a page
// puts together, from parts or at once, orders by it.
struct ListedMail {
  MailRecord mail;
  std::string sort_key;
};
// The mail's JSON form with `sort_key` after its fields.
void write_json(std::string& out, const ListedMail& m);

// Which rows of a mailbox's list one read takes, and where it starts; as made, the list from its top.
struct MailListRead {
  // Where the read starts, one of three: right after the row of `after_key` (the rows below it), right
  // before the row of `before_key` (the `limit` rows just above it, given in the list's order), or past
  // the list's first `offset` rows. A row whose key is given may be gone: its place stays. With
  // `from_end` the offset counts from the list's end: the `limit` rows that end `offset` rows before it
  // (fewer at the list's top), given in the list's order.
  std::optional<std::string> after_key;
  std::optional<std::string> before_key;
  std::uint64_t offset = 0;
  bool from_end = false;
  // The rows of one folder of the type and address (a fetched mail's id names its folder): with
  // `folder_prefix`, only the mails whose id is that "{address}-{scope}-" and a UID; else, with
  // `other_prefixes`, every mail but those of these scopes (the type's main folder). Neither: every mail.
  std::optional<std::string> folder_prefix;
  std::vector<std::string> other_prefixes;
  // The search box's text: only the mails whose subject, sender or preview as the list shows them
  // (trimmed, "Brak" for none, the preview made from the subject), lower-cased, hold it lower-cased.
  std::string filter;
  // Only the mails of this sender type.
  std::optional<std::string> sender_type;
};

class DatabaseManager {
 public:
  // Opens (creating when new) the database of `user_id` in the application's configuration directory.
  static Result<DatabaseManager> open(const AppHandle& app, const std::optional<std::string>& user_id);

  // Reads the key file "encryption_{id}.key" (or "encryption.key") in `dir`, creating the key only when
  // the file is absent and the database holds nothing yet. A key file that cannot be read, or holds
  // nothing but white space, is a key-read error: a store is never opened or created without a key.
  static Result<std::string> get_or_create_encryption_key(const std::filesystem::path& dir,
                                                          const std::optional<std::string>& user_id);

  // Tolerant boolean read of column `index` of the statement's current row.
  static bool parse_unread_from_row(sqlite3_stmt* row, unsigned index);

  // Direct use of the connection; do not call other operations of this manager while holding it.
  ConnectionGuard get_connection() const { return ConnectionGuard(conn_); }
  const std::string& user_id() const { return user_id_; }

  // Schema and migrations; run by open().
  Result<void> init_tables();

  // Mails and the full-text index.
  Result<void> save_mail(const MailRecord& mail);
  // Mails fetched from a server, in one transaction, each as save_mail would store it except that a stored
  // sender type survives a record without one; one outcome per mail, in order. A mail that fails leaves
  // nothing of itself and does not stop the others. Fails whole (nothing stored) when the transaction
  // cannot be begun or committed.
  Result<std::vector<Result<void>>> save_fetched_mails(std::span<const MailRecord> mails);
  // Replaces one mail's content (and its index row) and nothing else; false when no mail has the id.
  Result<bool> update_mail_content(const std::string& mail_id, const std::string& content);
  // Deletes the mails with these ids and their index rows in one transaction; gives how many rows went.
  Result<std::uint64_t> delete_mails(std::span<const std::string> mail_ids);
  // The first `limit` mails of a mailbox's list, newest first, without content: by the sortable time (a
  // row stored without one by the time it was first stored), then by the order of storing, latest
  // first. With `after_key`, the next `limit` after that key: a long list read in parts, whose
  // parts meet without gap or overlap also when the row of the key was deleted meanwhile. A key that is
  // not of this list's form fails the read.
  Result<std::vector<ListedMail>> get_mail_list(const std::string& mailbox_type, const std::string& account_email,
                                                std::uint32_t limit,
                                                const std::optional<std::string>& after_key = std::nullopt);
  // The same list narrowed and placed as `read` says, at most `limit` rows of it. Each read costs the rows
  // it gives; a read past an offset also walks the rows it passes (from the end they are counted from),
  // in a narrow index unless the text or sender filter must look at them.
  Result<std::vector<ListedMail>> get_mail_list(const std::string& mailbox_type, const std::string& account_email,
                                                std::uint32_t limit, const MailListRead& read);
  // How many rows the list narrowed as `read` says holds (its place is not looked at): without the text
  // or sender filter from the counts the store keeps per folder scope (a few rows), else by walking the
  // list.
  Result<std::uint64_t> count_mail_list(const std::string& mailbox_type, const std::string& account_email,
                                        const MailListRead& read);
  // The same list's first `limit` mails.
  Result<std::vector<MailRecord>> get_mails(const std::string& mailbox_type, const std::string& account_email,
                                            std::uint32_t limit);
  // The mailbox's mails, newest first, reduced to id and read state (a sync compares only those).
  Result<std::vector<MailReadState>> get_mail_read_states(const std::string& mailbox_type,
                                                          const std::string& account_email, std::uint32_t limit);
  Result<std::uint32_t> get_mail_count_for_mailbox(const std::string& mailbox_type,
                                                   const std::string& account_email);
  // The stored mails whose id starts with `id_prefix`, but for those in `known` (mails the caller read
  // already, with that prefix or not), with where each is listed. Only the id index is read while every
  // mail of the prefix is known.
  Result<std::vector<MailPlace>> get_other_mails_with_id_prefix(std::string_view id_prefix,
                                                                std::span<const MailReadState> known);
  Result<std::uint64_t> delete_mails_for_mailbox(const std::string& mailbox_type,
                                                 const std::string& account_email);
  Result<std::optional<MailRecord>> get_mail_by_id(const std::string& mail_id);
  // The same read, with the content left in place: `with` gets the mail without its content and the
  // content as the engine holds it, valid while `with` runs (tens of megabytes are not copied for it).
  // `with` runs under the connection's lock and must not use this store. False when no mail has the id.
  using MailInPlace = std::function<void(MailRecord&& mail, std::string_view content)>;
  Result<bool> read_mail_by_id(const std::string& mail_id, const MailInPlace& with);
  // Only the stored content of the mail, in place as above; the columns after it in the row (which lie
  // behind the content's pages) are not read. False when no mail has the id.
  Result<bool> read_mail_content(const std::string& mail_id, const std::function<void(std::string_view)>& with);
  Result<void> update_mailbox_type(const std::string& mail_id, const std::string& new_mailbox_type);
  // Gives the stored mail `old_id` the id `new_id` and the mailbox type, with its index row and attachment
  // rows, in one transaction (a mail moved on the server, re-keyed to its id in the target folder). A mail
  // already stored under `new_id` stays, and the old row goes. `unread`, when given, is the read state the
  // mail now has on the server, which the row under `new_id` takes. False when there was no such mail.
  Result<bool> rekey_mail(const std::string& old_id, const std::string& new_id, const std::string& mailbox_type,
                          std::optional<bool> unread = std::nullopt);
  // Without content every record carries `content` as the empty text (the page's counters and lists).
  Result<std::vector<MailRecord>> get_all_mails(bool with_content = true);
  Result<std::vector<MailRecord>> get_all_mails_for_account(const std::string& account_email);
  Result<std::vector<MailRecord>> search_mails(const std::string& query, std::uint32_t limit);
  Result<std::vector<MailRecord>> get_mails_for_email(const std::string& address, std::uint32_t limit);
  Result<void> delete_mail(const std::string& mail_id);
  Result<void> mark_mail_as_read(const std::string& mail_id);
  Result<void> mark_mail_as_unread(const std::string& mail_id);
  Result<void> set_mail_ai_sensitive(const std::string& mail_id, bool flag);

  // Contacts, settings, accounts and mailboxes.
  Result<void> save_contact(const ContactRecord& contact);
  Result<std::vector<ContactRecord>> get_contacts();
  Result<void> delete_contact(const std::string& id);
  Result<void> save_config(const ConfigRecord& config);
  Result<std::optional<ConfigRecord>> get_config(const std::string& key);
  Result<std::vector<ConfigRecord>> get_all_configs();
  Result<void> delete_config(const std::string& key);
  Result<void> save_account(const AccountRecord& account);
  Result<std::vector<AccountRecord>> get_accounts();
  Result<void> delete_account(const std::string& id);
  Result<void> save_mailbox(const MailboxRecord& mailbox);
  Result<std::vector<MailboxRecord>> get_mailboxes();
  Result<std::vector<MailboxRecord>> get_mailboxes_for_account(const std::string& account_id);
  Result<void> delete_mailbox(const std::string& id);

  // Attachment rows and stored files.
  Result<void> save_attachment(const AttachmentRecord& attachment);
  Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const std::string& mail_id);
  Result<void> delete_attachments_for_mail(const std::string& mail_id);
  Result<void> save_encrypted_file(const std::string& id, const std::string& file_name,
                                   const std::string& mime_type, std::int64_t size,
                                   const std::vector<std::uint8_t>& content);
  Result<std::vector<EncryptedFileRecord>> get_encrypted_files();
  Result<EncryptedFileContent> get_encrypted_file_content(const std::string& file_id);
  Result<void> delete_encrypted_file(const std::string& file_id);

  // Agents and prompts, forwarded to AgentsDb.
  Result<void> save_agent(const AgentRecord& agent) { return agents_.save_agent(agent); }
  Result<std::vector<AgentRecord>> get_agents() { return agents_.get_agents(); }
  Result<void> delete_agent(const std::string& id) { return agents_.delete_agent(id); }
  Result<void> save_agent_prompt(const AgentPromptRecord& p) { return agents_.save_agent_prompt(p); }
  Result<std::vector<AgentPromptRecord>> get_agent_prompts(const std::string& agent_id) {
    return agents_.get_agent_prompts(agent_id);
  }
  Result<void> delete_agent_prompt(const std::string& id) { return agents_.delete_agent_prompt(id); }
  Result<void> delete_agent_prompts(const std::string& agent_id) { return agents_.delete_agent_prompts(agent_id); }

  // Statistics and table clearing.
  Result<nlohmann::json> get_stats();
  Result<void> clear_table(const std::string& table_name);

 private:
  DatabaseManager(std::shared_ptr<SharedConnection> conn, std::string user_id)
      : conn_(conn), agents_(conn), user_id_(std::move(user_id)) {}

  std::shared_ptr<SharedConnection> conn_;
  AgentsDb agents_;
  std::string user_id_;
};

}  // namespace velmora
