#pragma once
// Large text buffers kept for reuse. Filling fresh memory is the dearest part of handling a mail of
// tens of megabytes on a virtual machine (a page fault per 4 KB page, and the host's work behind each
// one): reading a 40 MB mail into a buffer an earlier one used takes a third of the time. A few buffers
// of the sizes large mails need are kept; smaller ones come and go with the allocator.
#include <cstddef>
#include <string>

namespace velmora::big_buffers {

// Buffers below this size are not kept.
inline constexpr std::size_t kMinBytes = std::size_t{8} << 20;

// An empty string with room for at least `bytes`: a kept buffer that has the room, else a new one.
std::string take(std::size_t bytes);

// Keeps `buffer` (emptied) for a later take when it is large and there is room among the kept ones;
// else it is freed as usual.
void give_back(std::string&& buffer);

}  // namespace velmora::big_buffers
