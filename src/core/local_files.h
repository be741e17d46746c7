#pragma once
// Stored files (in the user's database) and the local files the page writes, shows or reads: each only
// where the page may reach.
#include <string>

#include "common/result.h"
#include "core/app.h"
#include "records/records.h"

namespace velmora {

// Stores the decoded bytes under a new id with the name trimmed (empty: refused) and the type, or
// "application/octet-stream" when the type is blank.
Result<EncryptedFileRecord> save_encrypted_file(App& app, const std::string& file_name, std::string mime_type,
                                                const std::string& content_base64);

// {"record": the stored file, "content_base64": its bytes}.
Result<std::string> get_encrypted_file_content_json(App& app, const std::string& id);

// Writes the stored file into the download folder, never over an existing file; gives the path written.
Result<std::string> download_encrypted_file_to_disk(App& app, const std::string& id);

// Writes `content` to `path`, which must be a path the user chose in this run's save dialog.
Result<void> write_text_file_to_path(const std::string& path, const std::string& content);

// Shows an attachment file in the file manager; only files inside the attachments folder.
Result<void> open_attachment(App& app, const std::string& file_path);

// A local image of a known type as a data URI: only a file the user picked to open in this run or one
// beside it, a regular file reached through no symbolic link, at most 25 MiB, whose bytes are an image.
Result<std::string> read_image_as_base64(const std::string& file_path);

// Where a "mailboxes.json" could be found from the working directory (a leftover diagnostic).
std::string test_read();

}  // namespace velmora
