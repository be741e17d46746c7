// Storage commands: agents, prompts, contacts, settings, accounts, mailboxes and stored mails.
#include <string>
#include <vector>

#include "commands/table.h"
#include "core/mail_fields.h"
#include "core/store_frame.h"
#include "core/users.h"
#include "mail/save_mail.h"
#include "mail/mail_counters.h"

namespace velmora::commands {
namespace {

// Gives the page its access to the current user's store. Simple commands hand one DatabaseManager
// call to with_user_db; mail reads open the database themselves, because they have further steps
// to take between opening it and replying. A mail list request first becomes a ListArgs, which is
// then narrowed to a folder using the open database, and the rows found are normalized before they
// are written as JSON.
MailRecord& mail_of(MailRecord& m) { return m; }
// A listed row wraps its record in a member. With this overload decoded_list can treat both row
// types alike, and the returned reference lets it change the row in place.
MailRecord& mail_of(ListedMail& m) { return m.mail; }

// The list decoding of the mail-list replies: headers decoded, preview rebuilt from the subject.
template <class Row>
Result<std::string> decoded_list(Result<std::vector<Row>> rows) {
  // A failed read goes straight back as the error; the rows may be touched only after this test.
  if (!rows) return fail(rows.error());
  // Changes the rows held by this function's own copy of the result, so the decoding reaches the
  // reply and is not written back to the store.
  for (auto& m : *rows) normalize_decoded_mail_fields(mail_of(m));
  return json_of(*rows);
}

// The optional arguments of a mailbox's list: where a read starts (`afterSortKey`, `beforeSortKey` or
// `offset`, each row carrying its own sort key; `fromEnd` counts the offset from the list's end; `placed`
// false: none is read), and what narrows it (the
// folder `mailboxId`, the search box's `filter`, the `senderType`). Without them the list from its top.
struct ListArgs {
  // Filled by list_args with all that needs no database; the folder's part is added later by in().
  MailListRead read;
  // Kept apart from the read because turning a folder id into a narrowing needs the open database,
  // which list_args does not have.
  std::optional<std::string> mailbox_id;

  // The folder's narrowing, which the store's own mailboxes decide.
  Result<MailListRead> in(DatabaseManager& db, const std::string& mailbox_type, const std::string& account_email) {
    // Without a folder id the read passes through unchanged. With one, the narrowing is written
    // into the member read, so a second call would start from the already narrowed value.
    if (mailbox_id)
      if (auto r = narrow_to_folder(db, *mailbox_id, mailbox_type, account_email, read); !r) return fail(r.error());
    // Hands out a copy, which the caller passes on to the list or count query.
    return read;
  }
};

// Parses and checks the arguments without touching the store, so a bad request fails before a
// database is opened. With placed false the position arguments are not even looked at: a count
// accepts them without error and ignores them.
Result<ListArgs> list_args(const Args& a, bool placed) {
  ListArgs out;
  // An alias into the result, so what is set below is already in place when out is returned.
  MailListRead& read = out.read;
  if (placed) {
    VELMORA_ARG(after, a.optional_text("afterSortKey"));
    VELMORA_ARG(before, a.optional_text("beforeSortKey"));
    read.after_key = std::move(after);
    read.before_key = std::move(before);
    // A JSON null is treated like a missing argument: the default offset stays. Any other value
    // must pass as an unsigned 32-bit number.
    if (const auto* v = a.find("offset"); v && !v->is_null()) {
      VELMORA_ARG(offset, a.u32("offset"));
      read.offset = offset;
    }
    // Same rule as for the offset: null or absent leaves the default direction.
    if (const auto* v = a.find("fromEnd"); v && !v->is_null()) {
      VELMORA_ARG(from_end, a.boolean("fromEnd"));
      read.from_end = from_end;
    }
    // Counts the ways a start was given; offset and fromEnd are one way together. A key with
    // offset 0 counts 1 and passes, a key with offset 50 counts 2 and fails, and offset 50 with
    // fromEnd counts 1 and passes. A key with fromEnd fails even at offset 0. The error names
    // offset whichever pair clashed.
    if (int(read.after_key.has_value()) + int(read.before_key.has_value()) + int(read.offset > 0 || read.from_end) > 1)
      return fail(a.invalid("offset", "afterSortKey, beforeSortKey and offset exclude each other"));
  }
  // The narrowing arguments are read for lists and counts alike, so that a count matches the list
  // it belongs to.
  VELMORA_ARG(filter, a.optional_text("filter"));
  VELMORA_ARG(sender_type, a.optional_text("senderType"));
  VELMORA_ARG(mailbox_id, a.optional_text("mailboxId"));
  // A missing filter and an empty one become the same empty text.
  read.filter = filter.value_or("");
  // No sender type is no filter, as the page's "all" is.
  if (sender_type && !sender_type->empty()) read.sender_type = std::move(sender_type);
  // Only carried along here; in() resolves it once a database is open.
  out.mailbox_id = std::move(mailbox_id);
  return out;
}

}  // namespace

// Builds the command table, grouped by what is stored. Handlers that capture by reference inside
// with_user_db rely on the callback running before that call returns, since it refers to their
// local arguments.
std::vector<Command> store_commands() {
  return {
      // Agents and prompts.
      {"get_agents_from_db", Runs::kTask,
       [](App& app, const Args&) { return with_user_db(app, [](DatabaseManager& db) { return db.get_agents(); }); }},
      {"save_agent_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(agent, a.record<AgentRecord>("agent"));
         // Saving takes a whole record parsed from one argument, not separate fields.
         return with_user_db(app, [&](DatabaseManager& db) { return db.save_agent(agent); });
       }},
      {"delete_agent_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("agentId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_agent(id); });
       }},
      {"save_agent_prompt_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(prompt, a.record<AgentPromptRecord>("prompt"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.save_agent_prompt(prompt); });
       }},
      {"get_agent_prompts_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("agentId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.get_agent_prompts(id); });
       }},
      {"delete_agent_prompt_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("promptId"));
         // Removes one prompt by its own id; the command after this one takes an agent's id and
         // removes by agent. The two names differ by one letter, so check which id is passed.
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_agent_prompt(id); });
       }},
      {"delete_agent_prompts_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("agentId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_agent_prompts(id); });
       }},
      // Contacts.
      {"save_contact_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(contact, a.record<ContactRecord>("contact"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.save_contact(contact); });
       }},
      {"get_contacts_from_db", Runs::kTask,
       [](App& app, const Args&) { return with_user_db(app, [](DatabaseManager& db) { return db.get_contacts(); }); }},
      {"delete_contact_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("contactId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_contact(id); });
       }},
      // Settings.
      {"save_config_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(config, a.record<ConfigRecord>("config"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.save_config(config); });
       }},
      {"get_config_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(key, a.text("key"));
         // Settings are addressed by key, not by an id, here and in the deletion below.
         return with_user_db(app, [&](DatabaseManager& db) { return db.get_config(key); });
       }},
      {"get_all_configs_from_db", Runs::kTask,
       [](App& app, const Args&) { return with_user_db(app, [](DatabaseManager& db) { return db.get_all_configs(); }); }},
      {"delete_config_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(key, a.text("key"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_config(key); });
       }},
      {"clear_database", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         // Takes the app, not an open database as its neighbours do, and its report text becomes
         // the reply.
         auto report = clear_database(app);
         if (!report) return fail(report.error());
         return json_string(*report);
       }},
      // Accounts and mailboxes (saving an account chooses the user: see the user commands).
      {"get_accounts_from_db", Runs::kTask,
       [](App& app, const Args&) { return with_user_db(app, [](DatabaseManager& db) { return db.get_accounts(); }); }},
      {"delete_account_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("accountId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_account(id); });
       }},
      {"save_mailbox_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mailbox, a.record<MailboxRecord>("mailbox"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.save_mailbox(mailbox); });
       }},
      {"get_mailboxes_from_db", Runs::kTask,
       [](App& app, const Args&) { return with_user_db(app, [](DatabaseManager& db) { return db.get_mailboxes(); }); }},
      {"get_mailboxes_for_account_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("accountId"));
         // Takes the account's id, whereas the mail list commands below identify an account by its
         // email address.
         return with_user_db(app, [&](DatabaseManager& db) { return db.get_mailboxes_for_account(id); });
       }},
      {"delete_mailbox_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("mailboxId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_mailbox(id); });
       }},
      // Stored mails.
      {"get_mails_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mailbox_type, a.text("mailboxType"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         VELMORA_ARG(limit, a.u32("limit"));
         // Passing true admits the start of the read; this comes before the database is opened, so
         // clashing arguments cost no store access.
         VELMORA_ARG(args, list_args(a, true));
         // The handle stays in this scope because two steps need it: the folder's narrowing and
         // then the list query itself.
         auto db = open_current_user_db(app);
         if (!db) return fail(db.error());
         // Yields the finished read; from here on use this one, as args is just its source.
         VELMORA_ARG(read, args.in(*db, mailbox_type, account_email));
         // The limit travels beside the read, since it is required while the rest is optional.
         return decoded_list(db->get_mail_list(mailbox_type, account_email, limit, read));
       }},
      {"count_mail_list_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mailbox_type, a.text("mailboxType"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         // With false the count ignores where a read would start, so it gives the size of the
         // whole narrowed list, whichever page is being shown.
         VELMORA_ARG(args, list_args(a, false));
         auto db = open_current_user_db(app);
         if (!db) return fail(db.error());
         VELMORA_ARG(read, args.in(*db, mailbox_type, account_email));
         auto counted = db->count_mail_list(mailbox_type, account_email, read);
         if (!counted) return fail(counted.error());
         // The bare digits are already a valid JSON number, so 42 mails are answered as 42 without
         // quotes.
         return std::to_string(*counted);
       }},
      {"get_all_mails_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         // The page counts and lists from records without content; the whole store would not cross the bridge.
         bool with_content = true;
         // Content is left out only on an explicit false; a missing or null flag keeps the default
         // above.
         if (const auto* v = a.find("includeContent"); v && !v->is_null()) {
           VELMORA_ARG(flag, a.boolean("includeContent"));
           with_content = flag;
         }
         auto db = open_current_user_db(app);
         if (!db) return fail(db.error());
         return decoded_list(db->get_all_mails(with_content));
       }},
      {"get_mail_counters_from_db", Runs::kTask,
       [](App& app, const Args&) {
         // The mailbox counters without any mail crossing the bridge.
         return with_user_db(app, [](DatabaseManager& db) { return count_stored_mails(db); });
       }},
      {"search_mails_in_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(query, a.text("query"));
         VELMORA_ARG(limit, a.u32("limit"));
         auto db = open_current_user_db(app);
         if (!db) return fail(db.error());
         // Found mails get the same decoding as the lists, so the page sees one form of a mail in
         // both.
         return decoded_list(db->search_mails(query, limit));
       }},
      {"get_context_mails_for_email", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(email, a.text("email"));
         VELMORA_ARG(limit, a.u32("limit"));
         auto db = open_current_user_db(app);
         if (!db) return fail(db.error());
         auto mails = db->get_mails_for_email(email, limit);
         if (!mails) return fail(mails.error());
         // Context mails have a normalization of their own, which is why this handler loops itself
         // and does not use decoded_list.
         for (auto& m : *mails) normalize_context_mail_fields(m);
         return json_of(*mails);
       }},
      {"save_mail_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail, a.record<MailRecord>("mail"));
         // Saving goes through the app-level function, unlike the plain record saves above; do not
         // replace it with a direct database call.
         return reply_json(save_mail_to_db(app, mail));
       }},
      {"mark_mail_as_read_in_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("mailId"));
         // Goes to the user's database; the command of similar name ending in _imap is a separate
         // one that calls mark_mail.
         return with_user_db(app, [&](DatabaseManager& db) { return db.mark_mail_as_read(id); });
       }},
      {"mark_mail_as_unread_in_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("mailId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.mark_mail_as_unread(id); });
       }},
      {"set_mail_ai_sensitive_in_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("mailId"));
         VELMORA_ARG(flag, a.boolean("aiSensitive"));
         // One command both sets and clears the mark, by the flag's value, where read and unread
         // have a command each.
         return with_user_db(app, [&](DatabaseManager& db) { return db.set_mail_ai_sensitive(id, flag); });
       }},
      {"delete_mail_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("mailId"));
         // Works by the mail's id on the user's database; permanent deletion and the move to trash
         // are commands of their own.
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_mail(id); });
       }},
  };
}

}  // namespace velmora::commands
