#include "shell/shell_reply.h"

#include <string_view>

#include "common/utf8.h"

namespace velmora::shell {
namespace {

JsValue string_value(JSCContext* context, std::string_view text) {
  // From bytes with their length, so a NUL inside the text is kept.
  std::string valid = is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
  GBytes* bytes = g_bytes_new(valid.data(), valid.size());
  JsValue v(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  return v;
}

}  // namespace

JsValue reply_value(JSCContext* context, const Result<std::string>& result) {
  JsValue object(jsc_value_new_object(context, nullptr, nullptr));
  JsValue ok(jsc_value_new_boolean(context, result.has_value()));
  JsValue text = string_value(context, result ? *result : result.error());
  jsc_value_object_set_property(object.get(), "ok", ok.get());
  jsc_value_object_set_property(object.get(), result ? "json" : "error", text.get());
  return object;
}

}  // namespace velmora::shell
