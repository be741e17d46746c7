#pragma once
// A recipient's reading of a message, by another mail reader than ours (Python's email package, run by
// tests/peers/mail_reader.py): its decoded subject, To and Cc addresses, its parts (type, transfer
// encoding, file name, text), and every fault that reader finds with it (defects, bare CR or LF, lines
// longer than 998 octets, 8-bit headers, 8-bit text labelled 7bit, no MIME-Version).
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::peers {

Result<nlohmann::json> read_as_recipient(std::string_view message);

}  // namespace velmora::peers
