#pragma once
// Attachments of a raw MIME message: which parts count, what they are called, and their files in the
// attachments folder of the configuration directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/records.h"
#include "platform/app_handle.h"

typedef struct _GMimeObject GMimeObject;

namespace velmora {

struct MimeAttachment {
  std::string filename;             // the message's name, or "attachment.<ext>"
  std::string content_type;         // lower case, without parameters
  std::vector<std::uint8_t> data;   // transfer-decoded, never empty
  std::string disposition;          // "Inline", "Attachment", "FormData" or "Extension(\"...\")" (traces only)
};

// Every attachment of the message, in document order. Never fails: bytes that are no message give an
// empty list (and a line on standard error).
std::vector<MimeAttachment> parse_attachments_from_mime(std::string_view raw);

// The recursive step: `part` and then its subparts.
void extract_attachments_from_part(GMimeObject* part, std::vector<MimeAttachment>& out);

// "attachment." and the extension that the MIME type suggests.
std::string generated_attachment_name(std::string_view content_type);

// Writes the attachment as a new file (0600) in "<config dir>/attachments" (0700) and describes it.
// The file name is built from the mail id and the attachment's name made safe; the record keeps both
// unchanged. Does not touch the database.
Result<AttachmentRecord> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                 const MimeAttachment& attachment);

// The stored attachment rows of a mail, oldest first, from the database of `user_id` (the current user
// as the caller resolved it). Errors are the store's texts.
Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const AppHandle& app,
                                                               const std::optional<std::string>& user_id,
                                                               const std::string& mail_id);

// Building blocks of the file name, exposed for tests.
// First 8 lower-case hex digits (no leading zeros) of SipHash-1-3 (keys 0) over the name and a 0xFF byte.
std::string attachment_name_hash(std::string_view filename);
// SipHash-1-3 with the given keys.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// A single safe path component: letters and digits of any script, '.', '-' and '_' kept, everything else
// '_'; at most `max_bytes` bytes (cut on a character boundary, keeping a short extension); never empty,
// "." or "..".
std::string safe_file_component(std::string_view name, std::size_t max_bytes = 200);

}  // namespace velmora
