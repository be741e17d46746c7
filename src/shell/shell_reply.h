#pragma once
// The bridge's answer to one invocation, as the one value the page's Promise receives:
// {ok: true, json: "<the result's JSON text>"} or {ok: false, error: "<text>"}. The result's JSON text
// crosses as one string, never encoded inside another JSON text, and the page parses it once.
// (A value parsed here instead would cross as a structure that loses the order of object keys, and
// several times slower.)
#include <jsc/jsc.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace velmora::shell {

struct JsValueUnref {
  void operator()(JSCValue* v) const { g_object_unref(v); }
};
using JsValue = std::unique_ptr<JSCValue, JsValueUnref>;

// `result` is the JSON text of a command's result, or its error text. Ill-formed UTF-8 in either is
// replaced by U+FFFD; every other byte, a NUL included, reaches the page as it is. The text is taken
// over, not copied (a mail's JSON can be tens of megabytes).
JsValue reply_value(JSCContext* context, Result<std::string> result);

}  // namespace velmora::shell
