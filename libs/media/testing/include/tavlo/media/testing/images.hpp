/*
 * Builds a flat RGBA picture and turns pictures into the bytes of an image file held in a string,
 * the form that decode and resize_to accept, so no files on disk are needed. The PNG and WebP
 * writers call their libraries directly and keep alpha, while the JPEG one runs through
 * flatten_on_white and encode_jpeg and so drops it. In the other direction, markers walks the
 * segments of a JPEG up to its scan data and never decodes a pixel. The functions share no state,
 * and the PNG and JPEG writers throw on failure.
 */
#pragma once

// Image files made in memory for the photo tests: PNG (libpng), WebP
// (libwebp, lossless) and JPEG (our own encoder), plus a reader of a
// JPEG's markers to check what the encoder wrote.

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <webp/encode.h>

#include "tavlo/media/image.hpp"

namespace tavlo::media::testing::images {

// A picture of one colour.
inline Rgba solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  std::uint8_t a = 255) {
    Rgba out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = r;
        out.pixels[i + 1] = g;
        out.pixels[i + 2] = b;
        out.pixels[i + 3] = a;
    }
    return out;
}

namespace detail {
// libpng calls this repeatedly with pieces of the file; the string given to png_set_write_fn
// collects them in order.
inline void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), n);
}
// Has to exist although it does nothing: given a null flush function, libpng falls back to one
// that treats the io pointer as a FILE.
inline void png_no_flush(png_structp) {}
}  // namespace detail

// An 8-bit RGBA PNG of the picture.
inline std::string png(const Rgba& in) {
    std::string out;
    std::vector<png_bytep> rows(in.height);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With null handlers libpng prints its message and jumps here, where the failure becomes an
    // exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write failed");
    }
    png_set_write_fn(png, &out, detail::png_append, detail::png_no_flush);
    png_set_IHDR(png, info, in.width, in.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < in.height; ++y)
        rows[y] = const_cast<png_bytep>(in.pixels.data() + static_cast<std::size_t>(y) * in.width * 4);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A lossless WebP of the picture.
inline std::string webp(const Rgba& in) {
    std::uint8_t* data = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(in.pixels.data(), static_cast<int>(in.width),
                                                 static_cast<int>(in.height), static_cast<int>(in.width * 4), &data);
    std::string out(reinterpret_cast<const char*>(data), n);
    // libwebp allocated the buffer, so its own function releases it once the string holds a copy.
    WebPFree(data);
    return out;
}

// A JPEG of the picture (flattened), at quality 90.
inline std::string jpeg(const Rgba& in, std::uint8_t quality = 90) {
    auto bytes = encode_jpeg(flatten_on_white(in), in.width, in.height, quality);
    if (!bytes) throw std::runtime_error("jpeg encode failed");
    return std::string(bytes->begin(), bytes->end());
}

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a JPEG's markers say: the quantisation tables (zig-zag order, by
// table id), the frame type and each component's sampling byte.
struct JpegMarkers {
    // Four empty tables, for the ids 0 to 3 that a JPEG can use; one that the file does not define
    // stays empty.
    std::vector<std::vector<int>> tables{4};
    int frame = 0;  // 0xC0 baseline, 0xC2 progressive, ...
    std::uint32_t width = 0, height = 0;
    std::vector<int> sampling;
    std::vector<int> table_of_component;
};

// Expects a complete JPEG. Reads go through at(), so a file that is cut short inside a segment
// throws instead of reading past the end.
inline JpegMarkers markers(const std::string& j) {
    JpegMarkers m;
    // Skips the two-byte start marker, which has no length field.
    std::size_t at = 2;
    auto u8 = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(j.at(i))); };
    while (at + 4 <= j.size()) {
        if (u8(at) != 0xFF) throw std::runtime_error("bad marker");
        const int marker = u8(at + 1);
        // The length counts its own two bytes but not the marker, which is why the next segment
        // begins at at + 2 + len.
        const std::size_t len = static_cast<std::size_t>(u8(at + 2) << 8 | u8(at + 3));
        const std::size_t body = at + 4;
        if (marker == 0xDB) {
            std::size_t p = body;
            // One segment may hold several tables. An 8-bit table takes 1 + 64 bytes, so len is 67
            // for one and 132 for two.
            while (p < at + 2 + len) {
                // The high four bits give the precision, 0 for one byte per entry and otherwise
                // two; the low four bits give the table id.
                const int pq = u8(p) >> 4, tq = u8(p) & 15;
                ++p;
                std::vector<int> t;
                for (int i = 0; i < 64; ++i) {
                    t.push_back(pq ? (u8(p) << 8 | u8(p + 1)) : u8(p));
                    p += pq ? 2 : 1;
                }
                m.tables.at(static_cast<std::size_t>(tq)) = t;
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // The three codes left out above lie in the same range but are not frame headers. The
            // body starts with a precision byte, so the height begins at offset 1, before the
            // width.
            m.frame = marker;
            m.height = static_cast<std::uint32_t>(u8(body + 1) << 8 | u8(body + 2));
            m.width = static_cast<std::uint32_t>(u8(body + 3) << 8 | u8(body + 4));
            const int n = u8(body + 5);
            for (int c = 0; c < n; ++c) {
                // Each component takes three bytes: its id, the sampling factors and the table id.
                m.sampling.push_back(u8(body + 6 + static_cast<std::size_t>(c) * 3 + 1));
                m.table_of_component.push_back(u8(body + 6 + static_cast<std::size_t>(c) * 3 + 2));
            }
        } else if (marker == 0xDA) {
            // Compressed data follows the scan header and is not split into segments with lengths,
            // so the walk has to end here.
            break;
        }
        at += 2 + len;
    }
    return m;
}

}  // namespace tavlo::media::testing::images
