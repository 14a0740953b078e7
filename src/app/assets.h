#pragma once

#include <cstddef>
#include <span>

extern "C" {
extern const unsigned char tnFontData[];
extern const unsigned char tnFontDataEnd[];
extern const unsigned char tnLogoData[];
extern const unsigned char tnLogoDataEnd[];
}

namespace tn {

// DejaVu Sans Book 2.37, the TrueType file as it stands.
inline std::span<const unsigned char> fontData() { return {tnFontData, tnFontDataEnd}; }
// The logo: a 128 x 128 BMP, 32 bits with alpha.
inline std::span<const unsigned char> logoData() { return {tnLogoData, tnLogoDataEnd}; }

} // namespace tn
