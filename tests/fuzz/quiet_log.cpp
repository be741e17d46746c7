// The fuzzers' log: the parsers trace every part they look at, which would drown libFuzzer's own report.
#include "common/log.h"

namespace velmora::log {
void line(std::string_view) {}
void error(std::string_view) {}
}  // namespace velmora::log
