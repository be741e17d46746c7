/*
 * Stamps outgoing GMime messages with the current time and turns them into CRLF text, leaving
 * start-up to the shared initialiser.
 */
#include "compose/gmime_support.h"

#include "parsermime/gmime_init.h"

namespace velmora::compose {

void ensure_gmime() { velmora::ensure_gmime(); }

void set_date_now(GMimeMessage* message) {
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message, now);
  g_date_time_unref(now);
}

Result<std::string> write_dos(GMimeObject* object) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  const gssize written = g_mime_object_write_to_stream(object, options, stream.get());
  // Freed before the result is checked, so the failure return does not leak the options.
  g_mime_format_options_free(options);
  if (written < 0) return fail("cannot write the message");
  // The array belongs to the stream, so its bytes are copied out before `stream` goes.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace velmora::compose
