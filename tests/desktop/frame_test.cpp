#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/frame.h"
#include "desktop/jpeg.h"
#include "support/jpeg_decode.h"

namespace orvalis {
namespace {

std::vector<std::uint8_t> solid(std::int64_t w, std::int64_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < buffer.size(); i += 4) {
    buffer[i] = b, buffer[i + 1] = g, buffer[i + 2] = r, buffer[i + 3] = 0x5A;
  }
  return buffer;
}

TEST(FrameSize, FitsWithin1600By1080) {
  struct Case {
    std::int64_t w, h, outW, outH;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720},   {1366, 768, 1366, 768},   {1600, 1080, 1600, 1080}, {1920, 1080, 1600, 900},
      {1920, 1200, 1600, 1000}, {2560, 1440, 1600, 900},  {3840, 2160, 1600, 900},  {3440, 1440, 1600, 669},
      {1080, 1920, 607, 1080},  {8192, 8192, 1080, 1080}, {1601, 1080, 1599, 1079}, {1600, 1081, 1598, 1080},
      {1, 1, 1, 1},             {1, 8192, 0, 1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameSize(c.w, c.h), (FrameSize{c.outW, c.outH})) << c.w << "x" << c.h;
  }
}

// Every source pixel carries its own coordinates: blue and the low 5 bits of
// green hold x, the rest of green and red hold y. The fourth byte is noise.
std::vector<std::uint8_t> coordinates(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> buffer(w * h * 4);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      auto* p = &buffer[(y * w + x) * 4];
      p[0] = x & 0xFF, p[1] = ((x >> 8) & 0x1F) | ((y & 7) << 5), p[2] = (y >> 3) & 0xFF, p[3] = (x * 31 + y) & 0xFF;
    }
  return buffer;
}

struct Sampled {
  std::int64_t sx, sy, alpha;
};

Sampled sampledAt(const Image& image, std::int64_t x, std::int64_t y) {
  const auto* px = &image.pixels[(y * image.width + x) * 4];
  // Output is red, green, blue: red came from byte 2, blue from byte 0.
  return {px[2] | (px[1] & 0x1F) << 8, px[0] << 3 | px[1] >> 5, px[3]};
}

TEST(FrameScale, SamplesNearestSourcePixelAndReordersBytes) {
  FrameEncoder encoder;
  ASSERT_TRUE(encoder.scale(coordinates(1920, 1080), 1920, 1080));
  const Image& image = encoder.image();
  ASSERT_EQ(image.width, 1600);
  ASSERT_EQ(image.height, 900);
  struct Case {
    std::int64_t x, y, sx, sy;
  };
  for (const auto& c : {Case{0, 0, 0, 0}, Case{1599, 899, 1918, 1078}, Case{1, 1, 1, 1}, Case{5, 5, 6, 6},
                        Case{800, 450, 960, 540}}) {
    const auto got = sampledAt(image, c.x, c.y);
    EXPECT_EQ(got.sx, c.sx) << c.x << "," << c.y;
    EXPECT_EQ(got.sy, c.sy) << c.x << "," << c.y;
  }
}

TEST(FrameScale, EveryPixelComesFromItsNearestNeighbour) {
  // Sizes that shrink, keep the width, and leave a few columns past a multiple of 8.
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{2560, 1440}, {1601, 1080}, {1366, 768}, {1080, 1920},
                      {13, 3}}) {
    FrameEncoder encoder;
    ASSERT_TRUE(encoder.scale(coordinates(w, h), w, h));
    const Image& image = encoder.image();
    ASSERT_EQ((FrameSize{image.width, image.height}), frameSize(w, h));
    for (std::int64_t y = 0; y < image.height; ++y)
      for (std::int64_t x = 0; x < image.width; ++x) {
        const auto got = sampledAt(image, x, y);
        ASSERT_EQ(got.sx, x * w / image.width) << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(got.sy, y * h / image.height) << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(got.alpha, 0xFF);
      }
  }
}

TEST(FrameScale, ConvertsBlueGreenRedToOpaqueRgbAtEveryScale) {
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{16, 8}, {3200, 2160}}) {
    std::vector<std::uint8_t> buffer(w * h * 4);
    for (std::size_t i = 0; i < buffer.size(); i += 4) {
      buffer[i] = 0x10, buffer[i + 1] = 0x20, buffer[i + 2] = 0x30, buffer[i + 3] = 0x00;
    }
    FrameEncoder encoder;
    ASSERT_TRUE(encoder.scale(buffer, w, h));
    const auto& pixels = encoder.image().pixels;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      ASSERT_EQ(pixels[i], 0x30);
      ASSERT_EQ(pixels[i + 1], 0x20);
      ASSERT_EQ(pixels[i + 2], 0x10);
      ASSERT_EQ(pixels[i + 3], 0xFF);
    }
  }
}

TEST(FrameBgra, RefusesBadSizesAndShortBuffers) {
  struct Case {
    std::int64_t w, h;
    std::size_t bytes;
  };
  const Case cases[] = {
      {16, 8, 16 * 8 * 4 - 1}, {0, 8, 64}, {16, 0, 64}, {8193, 1, 8193 * 4}, {1, 8193, 8193 * 4}, {-1, 8, 64},
  };
  FrameEncoder encoder;
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> buffer(c.bytes);
    EXPECT_EQ(encoder.bgra(buffer, c.w, c.h), fail("unsupported screen size")) << c.w << "x" << c.h;
  }
  // A longer buffer is fine: only the first 4·w·h bytes are read.
  EXPECT_TRUE(encoder.bgra(std::vector<std::uint8_t>(16 * 8 * 4 + 7), 16, 8));
}

TEST(FrameBgra, EncodesBaselineJpegOfTheFrameSizeAndColours) {
  const std::int64_t w = 1920, h = 1080;
  auto buffer = solid(w, h, 0x20, 0x40, 0xC0);
  // The right half blue.
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = w / 2; x < w; ++x) {
      auto* p = &buffer[(y * w + x) * 4];
      p[0] = 0xE0, p[1] = 0x30, p[2] = 0x10;
    }
  const auto frame = bgra(buffer, w, h);
  ASSERT_TRUE(frame) << frame.error().text;
  const auto decoded = test::decodeJpeg(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1600);
  EXPECT_EQ(decoded->height, 900);
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 8) return false;
    return true;
  };
  EXPECT_TRUE(near(decoded->at(100, 100), {0xC0, 0x40, 0x20}));
  EXPECT_TRUE(near(decoded->at(1500, 800), {0x10, 0x30, 0xE0}));
}

// Random bytes in every channel, the unused one included.
std::vector<std::uint8_t> noisePicture(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w * h * 4));
  std::uint32_t seed = static_cast<std::uint32_t>(w * 7919 + h);
  for (auto& byte : buffer) byte = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return buffer;
}

// The frame is the JPEG of the picture scale() shows, converted to
// red-green-blue, byte for byte: for sizes that keep every pixel, shrink by a
// repeating pattern (1920, 2560 and 3840 wide), by an irregular one, or shrink
// the height alone; one encoder goes through all of them, as when a screen
// changes size.
TEST(FrameBgra, IsExactlyTheScaledImageCompressed) {
  const std::pair<std::int64_t, std::int64_t> sizes[] = {
      {1920, 1080}, {2560, 1440}, {3840, 2160}, {1600, 900}, {1366, 768}, {1601, 1080},
      {1080, 1920}, {3440, 1440}, {40, 17},     {13, 3},     {1, 1},      {1920, 1080},
  };
  FrameEncoder encoder;
  for (const auto& picture : {&coordinates, &noisePicture}) {
    for (auto [w, h] : sizes) {
      const auto buffer = (*picture)(w, h);
      const auto frame = encoder.bgra(buffer, w, h);
      ASSERT_TRUE(frame) << frame.error().text;
      FrameEncoder reference;
      ASSERT_TRUE(reference.scale(buffer, w, h));
      EXPECT_TRUE(frame == compress(reference.image())) << w << "x" << h;
    }
  }
}

TEST(Jpeg, UsesQuality76AnnexKTablesAnd420) {
  // The example tables of Annex K, natural order.
  const int luma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  int chroma[64];
  for (int i = 0; i < 64; ++i) chroma[i] = 99;
  const int chromaTop[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) chroma[r * 8 + c] = chromaTop[r][c];
  auto scaled = [](int entry) { return std::clamp((entry * 48 + 50) / 100, 1, 255); };

  Image image{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 0x80)};
  const auto frame = compress(image);
  ASSERT_TRUE(frame);
  const auto decoded = test::decodeJpeg(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->progressive);
  EXPECT_FALSE(decoded->arithmetic);
  EXPECT_EQ(decoded->colorSpace, JCS_YCbCr);
  EXPECT_EQ(decoded->hSampling, (std::array<int, 3>{2, 1, 1}));
  EXPECT_EQ(decoded->vSampling, (std::array<int, 3>{2, 1, 1}));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(decoded->lumaQuant[i], scaled(luma[i])) << i;
    EXPECT_EQ(decoded->chromaQuant[i], scaled(chroma[i])) << i;
  }
  // Baseline: the start-of-frame marker is SOF0.
  bool sof0 = false;
  for (std::size_t i = 0; i + 1 < frame->size(); ++i) sof0 = sof0 || ((*frame)[i] == 0xFF && (*frame)[i + 1] == 0xC0);
  EXPECT_TRUE(sof0);
}

TEST(Jpeg, EncoderFailureIsAnErrorAndTheEncoderStaysUsable) {
  JpegEncoder encoder;
  const Image empty{0, 1080, {}};
  const auto refused = encoder.compress(empty);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());

  // A degenerate screen reaches the encoder as an empty image.
  EXPECT_FALSE(bgra(std::vector<std::uint8_t>(8192 * 4), 1, 8192));

  // Each frame is a complete JPEG of its own size, whatever came before.
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{300, 200}, {17, 9}, {1600, 1080}}) {
    Image image{w, h, std::vector<std::uint8_t>(w * h * 4, 0xFF)};
    const auto frame = encoder.compress(image);
    ASSERT_TRUE(frame) << frame.error().text;
    const auto decoded = test::decodeJpeg(*frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
  }
}

TEST(Jpeg, LargeOutputComesOutWhole) {
  // Noise compresses badly: the output outgrows the encoder's first buffer.
  Image image{1600, 1080, std::vector<std::uint8_t>(1600 * 1080 * 4)};
  std::uint32_t seed = 1;
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  JpegEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    const auto frame = encoder.compress(image);
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->size(), 1024u * 1024u);
    const auto decoded = test::decodeJpeg(*frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1600);
    EXPECT_EQ(decoded->height, 1080);
    EXPECT_EQ(frame->at(frame->size() - 2), 0xFF);  // ends with the end-of-image marker
    EXPECT_EQ(frame->back(), 0xD9);
  }
}

}  // namespace
}  // namespace orvalis
