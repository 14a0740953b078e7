#pragma once

#include <cstddef>

namespace tn {

// The Mozilla root list in PEM form; written out, each piece is followed by one line feed.
extern const char* const caBundlePieces[];
extern const size_t caBundlePieceCount;

} // namespace tn
