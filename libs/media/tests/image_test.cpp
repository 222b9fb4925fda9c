// The photo pipeline on its own: box fitting, decoders and their limits,
// the white background, resampling and what the JPEG encoder writes.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tavlo/media/image.hpp"
#include "tavlo/media/testing/images.hpp"

namespace tavlo::media {
namespace {

namespace img = testing::images;

// The hub's photo and thumbnail boxes and qualities.
constexpr std::uint32_t kPhotoWidth = 800;
constexpr std::uint8_t kPhotoQuality = 82;
constexpr std::uint32_t kThumbWidth = 360;
constexpr std::uint8_t kThumbQuality = 76;

// The height limit can decide even when the width fits: 288 x 1600 in 360 has a limit of 720, so
// it scales by 0.45 to 129.6, rounded to 130, by 720. The 800 x 1600 case lies exactly on the box
// and must stay as it is.
TEST(PhotoBox, FitsIntoWidthAndTwiceTheWidthNeverEnlarging) {
    struct Case {
        std::uint32_t w, h, max_w, want_w, want_h;
    };
    for (const auto& c : std::vector<Case>{
             {4000, 3000, 800, 800, 600},
             {1000, 4000, 800, 400, 1600},
             {900, 5000, 800, 288, 1600},
             {288, 1600, 360, 130, 720},
             {640, 480, 800, 640, 480},
             {640, 480, 360, 360, 270},
             {1, 3000, 800, 1, 1600},
             {3000, 1, 800, 800, 1},
             {800, 1600, 800, 800, 1600},
         }) {
        EXPECT_EQ(fit_box(c.w, c.h, c.max_w), std::make_pair(c.want_w, c.want_h))
            << c.w << "x" << c.h << " in " << c.max_w;
    }
}

// Takes the thumbnail from the finished photo's JPEG instead of the source file, so sizes are
// rounded twice: 900 x 5000 becomes 288 x 1600 and then 130 x 720.
TEST(PhotoPipeline, ResizesEachFormatToTheBox) {
    const auto picture = img::solid(900, 5000, 30, 120, 200);
    for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
             {"png", img::png(picture)}, {"webp", img::webp(picture)}, {"jpeg", img::jpeg(picture)}}) {
        auto photo = resize_to(file, kPhotoWidth, kPhotoQuality);
        // An ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(photo) << name;
        EXPECT_EQ(photo->width, 288u) << name;
        EXPECT_EQ(photo->height, 1600u) << name;
        const auto m = img::markers(img::text(photo->jpeg));
        EXPECT_EQ(m.width, 288u);
        EXPECT_EQ(m.height, 1600u);
        auto thumb = resize_to(img::text(photo->jpeg), kThumbWidth, kThumbQuality);
        ASSERT_TRUE(thumb) << name;
        EXPECT_EQ(std::make_pair(thumb->width, thumb->height), std::make_pair(130u, 720u)) << name;
        // A single colour survives the resampling and the encoding closely.
        auto back = decode(img::text(thumb->jpeg));
        ASSERT_TRUE(back);
        // The tolerance of 3 leaves room for the loss of repeated JPEG encoding and colour
        // conversion; resampling alone keeps a flat colour exact.
        EXPECT_NEAR(back->pixels[0], 30, 3);
        EXPECT_NEAR(back->pixels[1], 120, 3);
        EXPECT_NEAR(back->pixels[2], 200, 3);
    }
    // With a width of 1 each horizontal position has a single input to draw on, so this also runs
    // the clamping in taps at its narrowest.
    auto thin = resize_to(img::png(img::solid(1, 3000, 0, 0, 0)), kPhotoWidth, kPhotoQuality);
    ASSERT_TRUE(thin);
    EXPECT_EQ(std::make_pair(thin->width, thin->height), std::make_pair(1u, 1600u));
    // Already inside the box, so it must come back at its own size, without enlarging.
    auto small = resize_to(img::jpeg(img::solid(640, 480, 9, 9, 9)), kPhotoWidth, kPhotoQuality);
    ASSERT_TRUE(small);
    EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(640u, 480u));
}

// The example tables of the JPEG standard, in natural order.
constexpr std::array<int, 64> kLuma{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChroma{17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Maps a position in the file's order to an index in the tables above: position 2 gives 8, the
// first entry of the second row.
constexpr std::array<int, 64> kZigzag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The quantisation tables depend on the quality and not on the picture, so a small flat one is
// enough. For qualities from 50 up, the IJG scale is 200 - 2 * quality, which gives 36 for 82 and
// 48 for 76.
TEST(PhotoPipeline, WritesBaselineWithScaledStandardTablesAndNoSubsampling) {
    const auto file = img::png(img::solid(40, 24, 200, 10, 10));
    for (const auto& [quality, scale] : std::vector<std::pair<std::uint8_t, int>>{{82, 36}, {76, 48}}) {
        auto out = resize_to(file, kPhotoWidth, quality);
        ASSERT_TRUE(out);
        const auto m = img::markers(img::text(out->jpeg));
        EXPECT_EQ(m.frame, 0xC0) << "baseline";
        // Each byte holds the horizontal factor in its high four bits and the vertical one in its
        // low four, so 0x11 is 1 x 1, full resolution.
        EXPECT_EQ(m.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
        // Luma uses table 0 and both chroma components share table 1.
        EXPECT_EQ(m.table_of_component, (std::vector<int>{0, 1, 1}));
        for (int k = 0; k < 64; ++k) {
            const auto want = [&](const std::array<int, 64>& t) {
                // Integer arithmetic as in libjpeg, where adding 50 rounds to the nearest: luma 16
                // at scale 36 gives 626 / 100 = 6, and chroma 99 at scale 48 gives 4802 / 100 =
                // 48.
                return std::clamp((t[static_cast<std::size_t>(kZigzag[static_cast<std::size_t>(k)])] * scale + 50) / 100,
                                  1, 255);
            };
            ASSERT_EQ(m.tables[0].at(static_cast<std::size_t>(k)), want(kLuma)) << "quality " << int(quality) << " @" << k;
            ASSERT_EQ(m.tables[1].at(static_cast<std::size_t>(k)), want(kChroma)) << "quality " << int(quality) << " @" << k;
        }
    }
}

TEST(PhotoPipeline, TransparencyGoesOntoWhite) {
    // The half-transparent pixel has a channel of 0, which shows the share of white alone: 255 *
    // 127 / 255 = 127. The transparent one has colour values that must not show through.
    Rgba px{1, 3, {200, 100, 0, 128, /* transparent */ 10, 20, 30, 0, /* opaque */ 1, 2, 3, 255}};
    EXPECT_EQ(flatten_on_white(px), (std::vector<std::uint8_t>{227, 177, 127, 255, 255, 255, 1, 2, 3}));

    auto out = resize_to(img::png(img::solid(32, 32, 255, 0, 0, 0)), kPhotoWidth, kPhotoQuality);
    ASSERT_TRUE(out);
    auto back = decode(img::text(out->jpeg));
    ASSERT_TRUE(back);
    // Checks green, because red would be 255 whether or not the alpha was honoured.
    for (std::size_t i = 0; i < back->pixels.size(); i += 4) {
        ASSERT_GE(back->pixels[i + 1], 250) << "a transparent red pixel must come out white";
    }
}

TEST(PhotoPipeline, ResamplingKeepsAFlatColourExact) {
    const auto in = img::solid(101, 57, 37, 200, 90, 255);
    // The sizes take both branches of resample: 30 x 15 and 101 x 3 filter columns first, 1 x 1
    // and 7 x 57 rows first. Where a side keeps its length, the kernel falls on whole distances
    // and has weight 1 at the pixel itself and 0 elsewhere.
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{30, 15}, {1, 1}, {101, 3}, {7, 57}}) {
        const auto out = resample(in, w, h);
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w) * h * 4);
        // Exact equality holds because the weights of each position sum to 1 up to float error,
        // which the rounding in to_byte removes.
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
            ASSERT_EQ(out.pixels[i], 37);
            ASSERT_EQ(out.pixels[i + 1], 200);
            ASSERT_EQ(out.pixels[i + 2], 90);
            ASSERT_EQ(out.pixels[i + 3], 255);
        }
    }
}

// A PNG of only a header: signature and IHDR with its checksum.
std::string png_header(std::uint32_t w, std::uint32_t h, std::uint8_t color_type) {
    // Type and data are built together because the checksum covers both, but not the length field.
    std::string chunk = "IHDR";
    for (std::uint32_t v : {w, h}) {
        // PNG numbers are big-endian, so the highest byte goes first.
        for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>((v >> s) & 0xFF);
    }
    // Bit depth 8, the colour type, then zeros for compression, filter and no interlacing.
    chunk += std::string{'\x08', static_cast<char>(color_type), '\0', '\0', '\0'};
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : chunk) {
        crc ^= c;
        // One step of the bitwise CRC-32. 0 - (crc & 1) is all ones when the low bit is set and
        // zero otherwise, so the polynomial is applied only in the first case.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string out = "\x89PNG\r\n\x1A\n";
    // The data is 4 + 4 + 5 = 13 bytes, hence 0x0D. The explicit length of 4 is needed because the
    // literal begins with zero bytes, which would otherwise end the string at once.
    out += std::string("\0\0\0\x0D", 4) + chunk;
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xFF);
    return out;
}

// Foreign formats fail at the signature test in decode, while the cut-off files pass it and fail
// inside their decoder. Callers see the same error for both.
TEST(PhotoPipeline, RefusesWhatItCannotOrMustNotDecode) {
    const std::string png = img::png(img::solid(20, 20, 1, 2, 3));
    const std::string jpeg = img::jpeg(img::solid(64, 64, 1, 2, 3));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"},
        {"bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 30)},
        {"text", "hello, this is not a picture"},
        {"truncated png", png.substr(0, png.size() / 2)},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
        {"png signature only", png.substr(0, 8)},
        {"wider than the decoder allows", img::png(img::solid(13000, 100, 0, 0, 0))},
        {"taller than the decoder allows", png_header(10, 12001, 6)},
        // 12000 x 12000 RGBA is 576 MB decoded: refused from the header alone.
        {"more memory than the decoder allows", png_header(12000, 12000, 6)},
    };
    for (const auto& [name, bytes] : cases) {
        auto r = resize_to(bytes, kPhotoWidth, kPhotoQuality);
        // Must stop the test on an unexpected success, because error() may be called only when
        // there is no value.
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), ImageError::not_an_image) << name;
    }
}

}  // namespace
}  // namespace tavlo::media
