#pragma once
// Attachments of a raw MIME message: which parts count, what they are called, and the safe file names
// their files get.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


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

// Building blocks of the file name.
// First 8 lower-case hex digits (no leading zeros) of SipHash-1-3 (keys 0) over the name and a 0xFF byte.
std::string attachment_name_hash(std::string_view filename);
// SipHash-1-3 with the given keys.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// A single safe path component: letters and digits of any script, '.', '-' and '_' kept, everything else
// '_'; at most `max_bytes` bytes (cut on a character boundary, keeping a short extension); never empty,
// "." or "..".
std::string safe_file_component(std::string_view name, std::size_t max_bytes = 200);
// A trailing short extension (".pdf", at most 16 bytes, not the whole name) split off a name.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);
// `stem` cut on a character boundary so that it and `ext` fit `max_bytes` (`ext` dropped if it cannot).
std::string fit_component(std::string_view stem, std::string_view ext, std::size_t max_bytes);

}  // namespace velmora
