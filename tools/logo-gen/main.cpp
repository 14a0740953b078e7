// logo-gen: writes the program's 128 x 128 logo as a 32-bit BMP with bit-field
// masks and a version 4 header (the form SDL_LoadBMP reads with its alpha).
//
//   logo-gen FILE
//
// The picture: a deep blue disc holding a white microphone, with two sound arcs.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 128;
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 108; // BITMAPV4HEADER
constexpr uint32_t kPixelBytes = kSize * kSize * 4;

struct Rgba {
    float r, g, b, a;
};

// Coverage of a shape from its signed distance (negative inside), one pixel of soft edge.
float coverage(float distance) { return std::clamp(0.5f - distance, 0.0f, 1.0f); }

float capsule(float x, float y, float ax, float ay, float bx, float by, float radius)
{
    const float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - dx * t, py - dy * t) - radius;
}

// A ring segment: the part of a ring of the given radius and width facing right or left.
float arc(float x, float y, float cx, float cy, float radius, float width, float side)
{
    const float dx = x - cx, dy = y - cy;
    const float ring = std::fabs(std::hypot(dx, dy) - radius) - width * 0.5f;
    // Keep only the part within 50 degrees of the horizontal, on the given side.
    const float angle = std::atan2(std::fabs(dy), dx * side);
    const float cut = (angle - 0.87f) * std::hypot(dx, dy);
    return std::max(ring, cut);
}

Rgba over(Rgba top, float alpha, Rgba bottom)
{
    const float a = alpha * top.a;
    const float outA = a + bottom.a * (1 - a);
    if (outA <= 0)
        return {0, 0, 0, 0};
    auto mix = [&](float t, float b) { return (t * a + b * bottom.a * (1 - a)) / outA; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), outA};
}

Rgba pixel(float x, float y)
{
    const float c = kSize / 2.0f;
    Rgba out{0, 0, 0, 0};
    // Disc, lighter towards the top.
    const float shade = 0.15f * (1.0f - y / kSize);
    out = over({0.10f + shade, 0.22f + shade, 0.42f + shade, 1}, coverage(std::hypot(x - c, y - c) - 60), out);
    const Rgba white{0.97f, 0.97f, 0.95f, 1};
    // Microphone head, its holder, stem and foot.
    out = over(white, coverage(capsule(x, y, c, 38, c, 62, 12)), out);
    const float holder = std::max(std::fabs(std::hypot(x - c, y - 62) - 19) - 2.5f, 62 - y);
    out = over(white, coverage(holder), out);
    out = over(white, coverage(capsule(x, y, c, 81, c, 92, 2.5f)), out);
    out = over(white, coverage(capsule(x, y, c - 12, 93, c + 12, 93, 2.5f)), out);
    // Sound arcs on both sides.
    for (float side : {1.0f, -1.0f})
        for (float radius : {30.0f, 40.0f})
            out = over({white.r, white.g, white.b, radius < 35 ? 0.9f : 0.6f},
                       coverage(arc(x, y, c, 52, radius, 4, side)), out);
    return out;
}

void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::vector<uint8_t> bitmap()
{
    std::vector<uint8_t> out;
    const uint32_t offset = kFileHeaderSize + kInfoHeaderSize;
    // File header.
    out.push_back('B');
    out.push_back('M');
    put32(out, offset + kPixelBytes);
    put32(out, 0);
    put32(out, offset);
    // Version 4 information header.
    put32(out, kInfoHeaderSize);
    put32(out, kSize);
    put32(out, kSize); // positive height: rows bottom-up
    put16(out, 1);
    put16(out, 32);
    put32(out, 3); // BI_BITFIELDS
    put32(out, kPixelBytes);
    put32(out, 2835); // 72 dpi
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
    put32(out, 0x73524742); // LCS_sRGB: no end points or gamma follow in use
    for (int i = 0; i < 12; ++i)
        put32(out, 0);
    // Pixels, bottom row first, each sampled at 4 x 4 points.
    auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    for (int row = kSize - 1; row >= 0; --row) {
        for (int col = 0; col < kSize; ++col) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    const Rgba p = pixel(col + (sx + 0.5f) / 4, row + (sy + 0.5f) / 4);
                    sum = {sum.r + p.r * p.a, sum.g + p.g * p.a, sum.b + p.b * p.a, sum.a + p.a};
                }
            }
            const float a = sum.a / 16;
            const float k = sum.a > 0 ? 1 / sum.a : 0; // straight, not premultiplied, colour
            put32(out,
                  static_cast<uint32_t>(byte(a)) << 24 | static_cast<uint32_t>(byte(sum.r * k)) << 16
                      | static_cast<uint32_t>(byte(sum.g * k)) << 8 | byte(sum.b * k));
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: logo-gen FILE\n");
        return 2;
    }
    const std::vector<uint8_t> data = bitmap();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(data.data(), 1, data.size(), file) != data.size() || std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
