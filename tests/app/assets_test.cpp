/*
 * Checks the two assets the program carries. The logo must be a 128 by 128, 32-bit BMP with a
 * version 4 header and red, green, blue and alpha bit masks. It must also match byte for byte what
 * the logo generator writes now, and load in SDL with a transparent corner and an opaque pixel at
 * (20, 64). The font must have the expected size, a TrueType signature and the DejaVu Sans name.
 */
#include "assets.h"
#include "child_spawn.h"
#include "temp_home.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tn {
namespace {

uint32_t le32(std::span<const unsigned char> data, size_t at)
{
    // Little-endian read; only the top byte is cast, because the lower bytes promote to int and
    // cannot overflow when shifted by 16 or less.
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

TEST(Assets, TheLogoIsTheGeneratorsOwnAndLoadsWithItsAlpha)
{
    const std::span<const unsigned char> logo = logoData();
    ASSERT_EQ(logo.size(), 65658u);
    EXPECT_EQ(le32(logo, 14), 108u) << "version 4 information header";
    EXPECT_EQ(le32(logo, 18), 128u);
    EXPECT_EQ(le32(logo, 22), 128u) << "positive height: rows bottom-up";
    EXPECT_EQ(logo[28], 32);
    EXPECT_EQ(le32(logo, 30), 3u) << "bit-field masks";
    EXPECT_EQ(le32(logo, 54), 0x00FF0000u);
    EXPECT_EQ(le32(logo, 58), 0x0000FF00u);
    EXPECT_EQ(le32(logo, 62), 0x000000FFu);
    EXPECT_EQ(le32(logo, 66), 0xFF000000u);

    // The committed picture is what the generator makes today.
    const test::TempHome home;
    const std::string made = (home.root / "logo.bmp").string();
    ASSERT_EQ(test::runProgram({LOGO_GEN_PATH, made}).status, 0);
    const std::string generated = test::readFile(made);
    // Compared as one bool, so a mismatch does not print two large byte strings.
    EXPECT_TRUE(generated == std::string(logo.begin(), logo.end())) << "rerun logo-gen into assets/logo.bmp";

    SDL_Surface* surface = SDL_LoadBMP_IO(SDL_IOFromConstMem(logo.data(), logo.size()), true);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    EXPECT_EQ(surface->w, 128);
    EXPECT_EQ(surface->h, 128);
    ASSERT_TRUE(SDL_ISPIXELFORMAT_ALPHA(surface->format));
    Uint8 r, g, b, cornerAlpha = 255, centreAlpha = 0;
    SDL_ReadSurfacePixel(surface, 0, 0, &r, &g, &b, &cornerAlpha);
    SDL_ReadSurfacePixel(surface, 20, 64, &r, &g, &b, &centreAlpha);
    EXPECT_EQ(cornerAlpha, 0) << "transparent around the disc";
    EXPECT_EQ(centreAlpha, 255);
    SDL_DestroySurface(surface);
}

TEST(Assets, TheFontIsDejaVuSansBook)
{
    const std::span<const unsigned char> font = fontData();
    ASSERT_EQ(font.size(), 759720u);
    EXPECT_EQ(le32(font, 0), 0x00000100u) << "a TrueType file";
    const std::string text(font.begin(), font.end());
    EXPECT_NE(text.find("DejaVu Sans"), std::string::npos);
}

} // namespace
} // namespace tn
