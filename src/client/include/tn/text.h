#pragma once

#include <cstddef>
#include <string_view>

namespace tn {

// How many bytes of `text` to keep to stay within `limit` bytes without ending
// inside a UTF-8 character: a cut that would split one moves back to its start.
// Bytes that are not UTF-8 to begin with are cut where the limit falls.
size_t utf8CutLength(std::string_view text, size_t limit);

} // namespace tn
