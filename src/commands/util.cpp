// Small commands that run at once on the window's thread.
#include <fmt/core.h>

#include "commands/table.h"
#include "common/log.h"
#include "core/local_files.h"
#include "parsermime/extract_image_from_mime.h"
#include "parsermime/readable_content.h"

namespace velmora::commands {

// Every entry is Runs::kMain, so the window's thread is busy until the handler returns. Work that
// can take long belongs in a Runs::kTask entry, as in the sync commands.
std::vector<Command> util_commands() {
  return {
      {"greet", Runs::kMain,
       [](App&, const Args& a) -> Result<std::string> {
         VELMORA_ARG(name, a.text("name"));
         return json_string(fmt::format("Hello, {}! You've been greeted from Velmora!", name));
       }},
      {"test_read", Runs::kMain, [](App&, const Args&) -> Result<std::string> { return json_string(test_read()); }},
      {"extract_readable_content_from_mime", Runs::kMain,
       [](App&, const Args& a) -> Result<std::string> {
         // Taken as a view, since a mail's source can be large; it must not be kept beyond this
         // call.
         VELMORA_ARG(mime, a.text_view("mimeContent"));
         auto text = extract_readable_content_from_mime(mime);
         // An extraction error is passed on as the command's own failure, so the caller never
         // receives it as readable text.
         if (!text) return fail(text.error());
         return json_string(*text);
       }},
      {"read_image_as_base64", Runs::kMain,
       [](App&, const Args& a) -> Result<std::string> {
         VELMORA_ARG(file_path, a.text("filePath"));
         auto uri = read_image_as_base64(file_path);
         if (!uri) return fail(uri.error());
         return json_string(*uri);
       }},
      {"extract_images_from_mime_command", Runs::kMain,
       [](App&, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mime, a.text_view("mimeContent"));
         // Only the length is logged, which keeps the mail's content out of the log.
         log::info("[DEBUG] extract_images_from_mime_command() - wywołano z długością: {}", mime.size());
         return to_json_text(extract_images_from_mime(mime));
       }},
  };
}

}  // namespace velmora::commands
