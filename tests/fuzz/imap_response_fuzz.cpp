// libFuzzer target: any bytes from a server, framed as a stream and parsed, end in responses or errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connect/imap_response.h"

namespace {

void inspect(const velmora::imap::Response& r) {
  using namespace velmora::imap;
  (void)status_text(r);
  (void)fetch_data(r);
  (void)list_entry(r);
  (void)search_uids(r);
  (void)capabilities(r);
  (void)code_number(r, "UIDNEXT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::imap;
  if (size == 0) return 0;
  // The first byte picks the chunk size, so that responses also arrive split at every kind of place.
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto r = parse_response(input)) inspect(*r);

  ResponseFramer framer;
  std::string buffer;
  std::size_t fed = 0;
  while (fed < input.size()) {
    std::size_t n = std::min(chunk, input.size() - fed);
    buffer.append(input.substr(fed, n));
    fed += n;
    for (;;) {
      auto len = framer.advance(buffer);
      if (!len) return 0;  // a limit broken: the connection would end here
      if (*len == 0) break;
      if (*len > buffer.size()) std::abort();
      if (auto r = parse_response(std::string_view(buffer).substr(0, *len))) inspect(*r);
      buffer.erase(0, *len);
      framer.reset();
    }
  }
  return 0;
}
