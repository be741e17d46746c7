#pragma once
// Attachments of a raw MIME message: which parts count, what they are called, and the safe file names
// their files get.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"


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

// An attachment before its bytes are read.
struct AttachmentInfo {
  std::string filename;       // as MimeAttachment has it
  std::string content_type;
  std::string disposition;
  std::uint64_t encoded_size = 0;  // its bytes as the message holds them; the decoded ones are never more
};
// Hands the attachment's transfer-decoded bytes to `piece` in order, a few kilobytes at a time (`piece`
// returns false to stop); their number, or the decoder's failure. It may be called more than once.
using DecodedBytes = std::function<bool(std::span<const std::uint8_t>)>;
using ReadAttachment = std::function<Result<std::uint64_t>(const DecodedBytes& piece)>;
// Keeps one attachment, reading its bytes: how many there were (0: an empty attachment, which counts as
// none), or why they could not be kept.
using KeepAttachment = std::function<Result<std::uint64_t>(const AttachmentInfo&, const ReadAttachment&)>;

// The attachments parse_attachments_from_mime finds, in the same order, each handed to `keep` with a
// reader of its bytes instead of the bytes, so that a large one goes where it is kept (its file) without
// being held in memory. The number kept.
std::size_t for_each_attachment(std::string_view raw, const KeepAttachment& keep);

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
