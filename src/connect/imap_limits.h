#pragma once
// Bounds on what a server may send us. A response that breaks one is a protocol error, never a crash or an
// allocation of the server's choosing.
#include <cstddef>

namespace velmora::imap {

// One line of response text between literals. A UID SEARCH over a large folder comes as one line, so this
// leaves room for a few million UIDs.
inline constexpr std::size_t kMaxLineLength = 16u * 1024 * 1024;
// One literal (a whole message in a FETCH, a folder name in a LIST).
inline constexpr std::size_t kMaxLiteralSize = 256u * 1024 * 1024;
// Literals in one response.
inline constexpr std::size_t kMaxLiteralsPerResponse = 1024;
// One response, text and literals together.
inline constexpr std::size_t kMaxResponseSize = 320u * 1024 * 1024;
// Parenthesised lists inside lists.
inline constexpr std::size_t kMaxNestingDepth = 32;
// Everything collected while one command runs (its untagged responses), so that an endless stream of small
// responses cannot grow memory without end.
inline constexpr std::size_t kMaxCommandResponseBytes = 512u * 1024 * 1024;

}  // namespace velmora::imap
