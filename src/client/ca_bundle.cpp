/*
 * Gathers the PEM pieces included at build time into one array, with its count.
 */
#include "ca_bundle.h"

namespace tn {

const char* const caBundlePieces[] = {
#include "ca_bundle_pieces.inc"
};

const size_t caBundlePieceCount = sizeof caBundlePieces / sizeof caBundlePieces[0];

} // namespace tn
