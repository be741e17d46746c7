// Attachments of stored mails, stored files, and local files the page writes or shows.
#include "commands/table.h"
#include "core/local_files.h"
#include "core/store_frame.h"
#include "mail/save_mail.h"

namespace velmora::commands {

// Serves attachments, files kept in the user's store and plain files on disk. Stored files are
// addressed by the id the page sends as fileId, and their content arrives as base64 text, which is
// passed on undecoded. Handlers either wrap a function's result as JSON here or return text that
// the function has already prepared.
std::vector<Command> file_commands() {
  return {
      {"get_attachments_for_mail_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         return reply_json(get_attachments_for_mail_from_db(app, mail_id));
       }},
      {"open_attachment", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(file_path, a.text("filePath"));
         return reply_json(open_attachment(app, file_path));
       }},
      {"write_text_file_to_path", Runs::kTask,
       [](App&, const Args& a) -> Result<std::string> {
         VELMORA_ARG(path, a.text("path"));
         VELMORA_ARG(content, a.text("content"));
         // Needs no app: the path and the content come from the page, and no user store is
         // involved.
         return reply_json(write_text_file_to_path(path, content));
       }},
      {"save_encrypted_file_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(file_name, a.text("fileName"));
         VELMORA_ARG(mime_type, a.text("mimeType"));
         VELMORA_ARG(content_base64, a.text("contentBase64"));
         return reply_json(save_encrypted_file(app, file_name, mime_type, content_base64));
       }},
      {"get_encrypted_files_from_db", Runs::kTask,
       [](App& app, const Args&) {
         // With no return type written, the handler returns whatever with_user_db does, so that
         // type must fit the table's handler type.
         return with_user_db(app, [](DatabaseManager& db) { return db.get_encrypted_files(); });
       }},
      {"get_encrypted_file_content_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("fileId"));
         // Returned without wrapping; another json_string here would turn the reply into one
         // quoted string.
         return get_encrypted_file_content_json(app, id);
       }},
      {"download_encrypted_file_to_disk", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("fileId"));
         // The page sends just an id, so the path in the reply is how it learns where the file was
         // written.
         auto path = download_encrypted_file_to_disk(app, id);
         if (!path) return fail(path.error());
         return json_string(*path);
       }},
      {"delete_encrypted_file_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("fileId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_encrypted_file(id); });
       }},
  };
}

}  // namespace velmora::commands
