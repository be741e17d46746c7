#pragma once
// The key by which the thread view groups mails: a mail's subject without its reply and forward
// prefixes. The store keeps it beside each mail (`mails.thread_key`, indexed), so that a thread is found
// by looking its key up instead of reading every subject.
#include <string>
#include <string_view>

namespace velmora {

// The subject as a thread key: trimmed, lower-cased, leading "re:", "fw:", "fwd:" and "odp:" removed
// in any number, runs of white space collapsed to one blank.
std::string thread_key_of(std::string_view subject);

}  // namespace velmora
