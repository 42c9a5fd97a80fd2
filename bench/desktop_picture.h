#pragma once
// A synthetic desktop of any size, as blue-green-red-unused pixels: a gradient
// wallpaper, flat window areas with title bars, lines of text-like strokes, and
// a photo-like noisy region. Deterministic, so figures compare between runs.
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> desktopPicture(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  auto put = [&](int x, int y, int r, int g, int b) {
    auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g), p[2] = static_cast<std::uint8_t>(r);
    p[3] = 0;
  };
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Wallpaper: a diagonal gradient.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) put(x, y, 30 + 60 * x / w, 60 + 80 * y / h, 140 + 60 * (x + y) / (w + h));

  // Windows: white bodies with a title bar and lines of "text".
  const int windows[][4] = {{5, 5, 55, 60}, {45, 30, 95, 90}, {8, 65, 40, 95}};
  for (const auto& win : windows) {
    const int x0 = win[0] * w / 100, y0 = win[1] * h / 100, x1 = win[2] * w / 100, y1 = win[3] * h / 100;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) put(x, y, 250, 250, 248);
    const int bar = h / 40;
    for (int y = y0; y < y0 + bar; ++y)
      for (int x = x0; x < x1; ++x) put(x, y, 40, 44, 52);
    // Text: paragraphs of lines of ragged length, each glyph a cell of random
    // vertical and horizontal strokes.
    const int glyphW = 8, glyphH = 12, lineH = 19;
    for (int line = y0 + bar + 8; line + glyphH < y1 - 8; line += lineH) {
      if (next() % 6 == 0) continue;  // between paragraphs
      const int end = x0 + 10 + static_cast<int>(next() % 71 + 30) * (x1 - x0 - 20) / 100;
      int x = x0 + 10;
      while (x + glyphW < end) {
        if (next() % 7 == 0) {  // a space
          x += glyphW;
          continue;
        }
        const std::uint32_t strokes = next();
        for (int gy = 0; gy < glyphH; ++gy)
          for (int gx = 0; gx < glyphW - 2; ++gx) {
            const bool vertical = (strokes >> (gx % 6)) & 1 && gx % 3 == 0;
            const bool horizontal = (strokes >> (8 + gy % 8)) & 1 && gy % 5 == 0;
            if (vertical || horizontal) put(x + gx, line + gy, 20, 20, 24);
          }
        x += glyphW;
      }
    }
  }
  // A photo: smooth colour fields with grain.
  const int px0 = 60 * w / 100, py0 = 8 * h / 100, px1 = 92 * w / 100, py1 = 45 * h / 100;
  for (int y = py0; y < py1; ++y)
    for (int x = px0; x < px1; ++x) {
      const int grain = static_cast<int>(next() % 21) - 10;
      const int r = 120 + 80 * (x - px0) / (px1 - px0) + grain;
      const int g = 90 + 100 * (y - py0) / (py1 - py0) + grain;
      const int b = 70 + ((x * 7 + y * 3) % 60) + grain;
      put(x, y, r < 0 ? 0 : r > 255 ? 255 : r, g < 0 ? 0 : g > 255 ? 255 : g, b < 0 ? 0 : b > 255 ? 255 : b);
    }
  // A task bar.
  for (int y = h - h / 27; y < h; ++y)
    for (int x = 0; x < w; ++x) put(x, y, 32, 34, 40);
  return px;
}

}  // namespace bench
