#pragma once
// The attachments of a stored mail on disk and in the store: each one's file in the attachments folder of
// the configuration directory, and the mail's attachment rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "parsermime/attachments.h"
#include "platform/app_handle.h"
#include "records/records.h"

namespace velmora {

// Writes the attachment as a new file (0600) in "<config dir>/attachments" (0700) and describes it.
// The file name is built from the mail id and the attachment's name made safe; the record keeps both
// unchanged. Does not touch the database.
Result<AttachmentRecord> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                 const MimeAttachment& attachment);

// The same, with the bytes written to the file as `read` decodes them, never held whole.
struct SavedAttachment {
  AttachmentRecord record;
  std::uint64_t size = 0;  // the bytes written (0: an empty attachment, whose file is kept all the same)
};
Result<SavedAttachment> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                const AttachmentInfo& attachment, const ReadAttachment& read);

// The file of an earlier row of the same mail when it still holds exactly this attachment: same name, type
// and bytes, a regular file (no link followed) directly inside the attachments folder. Rows whose flag
// in `taken` is set are passed over; the one found is flagged, so two equal attachments of one mail keep
// two files. Nothing is written.
std::optional<AttachmentRecord> reuse_attachment_file(const AppHandle& app, std::string_view mail_id,
                                                      const std::vector<AttachmentRecord>& earlier,
                                                      std::vector<bool>& taken, const MimeAttachment& attachment);

// The same, the bytes compared with each earlier file as `read` decodes them; also gives their number.
struct Reused {
  std::optional<AttachmentRecord> record;
  std::uint64_t size = 0;
};
Result<Reused> reuse_attachment_file(const AppHandle& app, std::string_view mail_id,
                                     const std::vector<AttachmentRecord>& earlier, std::vector<bool>& taken,
                                     const AttachmentInfo& attachment, const ReadAttachment& read);

// The stored attachment rows of a mail, oldest first, from the database of `user_id` (the current user
// as the caller resolved it). Errors are the store's texts.
Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const AppHandle& app,
                                                               const std::optional<std::string>& user_id,
                                                               const std::string& mail_id);

}  // namespace velmora
