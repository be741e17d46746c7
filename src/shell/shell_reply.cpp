#include "shell/shell_reply.h"

#include <string_view>

#include "common/big_buffers.h"
#include "common/utf8.h"

namespace velmora::shell {
namespace {

JsValue string_value(JSCContext* context, std::string text) {
  if (!is_valid_utf8(text)) text = to_valid_utf8(text);
  // From bytes with their length, so a NUL inside the text is kept; the bytes are the string's own.
  auto* owned = new std::string(std::move(text));
  // Once the page's string is made, a large buffer is kept for the next large answer.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) {
                                               auto* text = static_cast<std::string*>(p);
                                               big_buffers::give_back(std::move(*text));
                                               delete text;
                                             },
                                             owned);
  JsValue v(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  return v;
}

}  // namespace

JsValue reply_value(JSCContext* context, Result<std::string> result) {
  JsValue object(jsc_value_new_object(context, nullptr, nullptr));
  JsValue ok(jsc_value_new_boolean(context, result.has_value()));
  const bool good = result.has_value();
  JsValue text = string_value(context, good ? std::move(*result) : std::move(result.error()));
  jsc_value_object_set_property(object.get(), "ok", ok.get());
  jsc_value_object_set_property(object.get(), good ? "json" : "error", text.get());
  return object;
}

}  // namespace velmora::shell
