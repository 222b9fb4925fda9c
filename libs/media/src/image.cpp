// The picture pipeline: decoders with limits checked from the headers before
// any pixel buffer is allocated, our own Catmull-Rom resampler, the white
// background and a baseline JPEG encoder.
//
// libjpeg and libpng report errors by longjmp. The functions that call them
// create every C++ object before setjmp and none after it, so a jump never
// skips a destructor.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>

#include "tavlo/media/image.hpp"

namespace tavlo::media {

namespace {

// The decoded size in bytes when it stays within the limits.
bool within_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    // The sides are checked before the product, so the multiplication below works on bounded
    // values and in 64 bits. A zero side counts as outside the limits, so a caller that goes on
    // has at least one pixel.
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return false;
    return width * height * bytes_per_pixel <= kMaxDecodedBytes;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
    // Must stay the first member: libjpeg hands back only cinfo->err, which points here, and
    // jpeg_fail casts that pointer to the enclosing JpegError to reach jump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Takes the place of libjpeg's error_exit, which by default ends the process. It must not return,
// so it jumps to the setjmp in decode_jpeg or encode, which then releases the codec state and
// returns false.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// Warnings are silent, except that truncated data is an error.
void jpeg_message(j_common_ptr cinfo, int level) {
    // Warnings come with level -1, trace messages with 0 and up. At the end of its data the memory
    // source only warns and feeds in a made-up end marker, so without this jump a cut-off file
    // would decode with its missing part filled in.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

// Produces 8-bit RGBA whatever colour space the file uses. On false, out may already hold a size
// and some of the pixels, so the caller must drop it, as decode does.
bool decode_jpeg(std::string_view bytes, Rgba& out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    // Returns 0 on the first pass and non-zero when jpeg_fail jumps back. It stands before
    // jpeg_create_decompress because that call can already report an error.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // Limits libjpeg's own working storage, which is separate from out.pixels; a progressive file
    // needs coefficient arrays for the whole picture. cinfo.mem exists only once
    // jpeg_create_decompress has run.
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // libjpeg converts YCCK to CMYK but neither of them to RGB, so both are read as CMYK and
    // converted by hand after the last row.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    if (!within_limits(cinfo.image_width, cinfo.image_height, static_cast<std::uint64_t>(cinfo.num_components))) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // JCS_EXT_RGBA is a libjpeg-turbo extension that also fills in the opaque alpha byte. Either
    // choice gives four bytes per pixel, which the buffer size and row offsets below rely on. It
    // has to follow jpeg_read_header, which sets a default output space, and precede
    // jpeg_start_decompress.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // libjpeg advances output_scanline as rows are delivered, so it is both the row index and the
    // loop's end condition.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW dest = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 4;
        jpeg_read_scanlines(&cinfo, &dest, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (cmyk) {
        // Stored inverted, as the common writers do: each channel times K.
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
            // K is in the fourth byte and is read before that byte becomes the opaque alpha.
            // Inverted means that 255 is no ink: C stored as 200 with K 128 gives 200 * 128 / 255
            // = 100 for red.
            const unsigned k = out.pixels[i + 3];
            for (int c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<std::uint8_t>(out.pixels[i + c] * k / 255);
            out.pixels[i + 3] = 255;
        }
    }
    return true;
}

// Receives the output of jpeg_mem_dest. The null start makes libjpeg allocate the buffer with
// malloc, and the caller of encode owns it afterwards.
struct JpegSink {
    unsigned char* data = nullptr;
    unsigned long size = 0;
};

// Does the libjpeg part of encode_jpeg. It takes each row straight from rgb without a check, so
// rgb must hold width * height * 3 bytes.
bool encode(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height, int quality,
            JpegSink& sink) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = [](j_common_ptr, int) {};
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &sink.data, &sink.size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Derives the settings from in_color_space, so that has to be set first. It also resets
    // quality, sampling and coding options, so the changes below must come after it.
    jpeg_set_defaults(&cinfo);
    // The standard tables with the IJG scaling, clamped to baseline values.
    jpeg_set_quality(&cinfo, quality, TRUE);
    // For RGB input the defaults store chroma at half resolution in both directions. Factors of 1
    // for each component keep it at full resolution.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;  // the standard Huffman tables
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const although the compressor only reads the row, hence the
        // cast.
        auto* row = const_cast<JSAMPROW>(rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// ---------------------------------------------------------------- PNG

struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    // Stays at or below size, because png_read_memory checks the length before moving it; size -
    // at therefore cannot wrap around.
    std::size_t at = 0;
};

void png_read_memory(png_structp png, png_bytep dest, png_size_t length) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs only when enough bytes are left.
    if (length > src->size - src->at) png_error(png, "truncated");
    std::memcpy(dest, src->data + src->at, length);
    src->at += length;
}

void png_quiet(png_structp, png_const_charp) {}
// libpng requires an error handler that does not return. This one goes to the setjmp in decode_png
// without the message that the default handler prints to stderr.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool decode_png(std::string_view bytes, Rgba& out) {
    PngSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    std::vector<png_bytep> rows;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, png_read_memory);
    // Both limits must be in place before png_read_info: libpng checks the sides while it reads
    // IHDR, and the next line caps the memory for a single chunk at 8 MiB.
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png, 8u << 20);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // With a tRNS chunk, png_set_expand adds an alpha channel, so the count below is one higher
    // for grey, palette and RGB.
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Bytes per pixel of the picture as decoded in its own colour type.
    std::uint64_t channels = 3;
    switch (color) {
        case PNG_COLOR_TYPE_GRAY: channels = trns ? 2 : 1; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_PALETTE: channels = trns ? 4 : 3; break;
        case PNG_COLOR_TYPE_RGB: channels = trns ? 4 : 3; break;
        default: channels = 4; break;
    }
    // Sixteen-bit samples count double: RGB without tRNS at 16 bits takes 3 * 2 = 6 bytes per
    // pixel.
    if (!within_limits(width, height, channels * (depth == 16 ? 2 : 1))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // These calls bring the different PNG forms to 8-bit RGBA. Expanding turns palette entries
    // into RGB, small grey depths into 8 bits and tRNS into alpha; 16-bit samples are scaled down,
    // and the 0xff filler goes only to pictures that still lack alpha.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are width * 4 bytes apart, so a longer row would be written over the
    // next one. This confirms that the conversions gave the expected layout.
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    rows.resize(height);
    // png_read_image wants a pointer for each row, since an interlaced file visits the rows in
    // several passes.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    png_read_image(png, rows.data());
    // Reads on to the IEND chunk, so a file cut off after its pixel data is refused as well.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ---------------------------------------------------------------- WebP

bool decode_webp(std::string_view bytes, Rgba& out) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
    // The simple decoding call below handles still pictures only.
    if (features.has_animation) return false;
    if (features.width <= 0 || features.height <= 0) return false;
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    if (!within_limits(width, height, features.has_alpha ? 4 : 3)) return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    // The result is the given buffer, or null when the data is broken or cut off.
    return WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(),
                              static_cast<int>(width * 4)) != nullptr;
}

// ---------------------------------------------------------------- resampling

double catmull_rom(double x) {
    // The kernel is symmetric. It is 1 at 0, and 0 at 1 and 2 where the pieces meet; at 0.5 it
    // gives 0.5625 and at 1.5 it gives -0.0625. The negative part keeps edges sharp, but lets
    // weighted sums leave the range of a byte.
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

// The weights of one output position: the first input index and one weight
// per input from there, summing to 1.
struct Taps {
    std::size_t first = 0;
    std::vector<float> weights;
};

// Both sizes must be at least 1. For shrinking, the kernel is stretched by the ratio; for
// enlarging, it keeps its own width. From 4000 to 800 the ratio is 5 and the support 10, so
// position 0 has its centre at 2.5 and, after clamping, uses inputs 0 to 12.
std::vector<Taps> taps(std::uint32_t in, std::uint32_t out) {
    const double ratio = static_cast<double>(in) / out;
    const double scale = std::max(ratio, 1.0);
    const double support = 2.0 * scale;
    std::vector<Taps> all(out);
    for (std::uint32_t x = 0; x < out; ++x) {
        // Pixel centres lie at half coordinates. Mapping centres instead of left edges keeps the
        // picture from shifting.
        const double center = (x + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in) - 1);
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        // right is exclusive, and at least left + 1 so that there is always a weight.
        right = std::clamp<std::int64_t>(right, left + 1, in);
        Taps& t = all[x];
        t.first = static_cast<std::size_t>(left);
        double sum = 0;
        std::vector<double> w;
        w.reserve(static_cast<std::size_t>(right - left));
        for (std::int64_t i = left; i < right; ++i) {
            const double k = catmull_rom((static_cast<double>(i) + 0.5 - center) / scale);
            w.push_back(k);
            sum += k;
        }
        if (sum == 0) sum = 1;
        t.weights.reserve(w.size());
        // At the borders part of the kernel is cut off. Dividing by the sum makes up for it, so
        // edges don't darken and a flat colour stays flat.
        for (double k : w) t.weights.push_back(static_cast<float>(k / sum));
    }
    return all;
}

std::uint8_t to_byte(float v) {
    // Clamping comes first because overshoot near sharp edges can't be stored in a byte: -3.2
    // becomes 0, and 127.5 rounds to 128.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace

std::optional<Rgba> decode(std::string_view bytes) {
    // The length test must come first, since substr throws when at lies beyond the end.
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
    };
    Rgba out;
    bool ok = false;
    if (starts("\xFF\xD8\xFF")) {
        ok = decode_jpeg(bytes, out);
    } else if (starts("\x89PNG\r\n\x1A\n")) {
        ok = decode_png(bytes, out);
    } else if (starts("RIFF") && starts("WEBP", 8)) {
        ok = decode_webp(bytes, out);
    }
    // ok also stays false for an unknown signature. A half-filled out is dropped here.
    if (!ok) return std::nullopt;
    return out;
}

std::pair<std::uint32_t, std::uint32_t> fit_box(std::uint32_t width, std::uint32_t height, std::uint32_t max_w) {
    const std::uint64_t max_h = 2ull * max_w;
    if (width <= max_w && height <= max_h) return {width, height};
    // The tighter side decides: 900 x 5000 with max_w 800 has ratios 0.889 and 0.32, so the result
    // is 288 x 1600.
    const double ratio = std::min(static_cast<double>(max_w) / width, static_cast<double>(max_h) / height);
    auto side = [&](std::uint32_t v) {
        // Keeps a thin side from vanishing: 3000 x 1 with max_w 800 scales by 0.267, and the side
        // of 1 would round to 0.
        return static_cast<std::uint32_t>(std::max<double>(1.0, std::round(v * ratio)));
    };
    return {side(width), side(height)};
}

// Filters each axis on its own with weights from taps. The input needs at least one pixel and four
// bytes per pixel, while a zero target side is raised to 1. The intermediate picture stays in
// float, overshoot included, so rounding happens once, at the end.
Rgba resample(const Rgba& in, std::uint32_t width, std::uint32_t height) {
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    const auto xs = taps(in.width, width);
    const auto ys = taps(in.height, height);
    // Both passes cost the same; run first the one that leaves the smaller
    // intermediate picture.
    const bool rows_first = static_cast<std::uint64_t>(width) * in.height <= static_cast<std::uint64_t>(in.width) * height;
    // From 101 x 57 to 30 x 15, rows first would leave 30 * 57 = 1710 pixels and columns first 101
    // * 15 = 1515, so the columns go first.
    const std::uint32_t mid_w = rows_first ? width : in.width;
    const std::uint32_t mid_h = rows_first ? in.height : height;
    // Starts at zero, which the columns-first branch needs because it adds straight into it.
    std::vector<float> mid(static_cast<std::size_t>(mid_w) * mid_h * 4);
    Rgba out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    if (rows_first) {
        for (std::uint32_t y = 0; y < in.height; ++y) {
            const std::uint8_t* src = in.pixels.data() + static_cast<std::size_t>(y) * in.width * 4;
            float* dst = mid.data() + static_cast<std::size_t>(y) * mid_w * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                float acc[4] = {0, 0, 0, 0};
                const Taps& t = xs[x];
                for (std::size_t i = 0; i < t.weights.size(); ++i) {
                    const std::uint8_t* p = src + (t.first + i) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += t.weights[i] * p[c];
                }
                for (int c = 0; c < 4; ++c) dst[x * 4 + c] = acc[c];
            }
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            const Taps& t = ys[y];
            std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (std::size_t i = 0; i < t.weights.size(); ++i) {
                    const float* p = mid.data() + ((t.first + i) * mid_w + x) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += t.weights[i] * p[c];
                }
                for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(acc[c]);
            }
        }
    } else {
        for (std::uint32_t y = 0; y < height; ++y) {
            const Taps& t = ys[y];
            float* dst = mid.data() + static_cast<std::size_t>(y) * mid_w * 4;
            // Adds whole weighted input rows to the output row, which walks memory in order
            // instead of jumping down one column at a time.
            for (std::size_t i = 0; i < t.weights.size(); ++i) {
                const std::uint8_t* src = in.pixels.data() + (t.first + i) * in.width * 4;
                const float w = t.weights[i];
                for (std::size_t k = 0; k < static_cast<std::size_t>(in.width) * 4; ++k) dst[k] += w * src[k];
            }
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            const float* src = mid.data() + static_cast<std::size_t>(y) * mid_w * 4;
            std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                float acc[4] = {0, 0, 0, 0};
                const Taps& t = xs[x];
                for (std::size_t i = 0; i < t.weights.size(); ++i) {
                    const float* p = src + (t.first + i) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += t.weights[i] * p[c];
                }
                for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(acc[c]);
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> flatten_on_white(const Rgba& in) {
    const std::size_t n = static_cast<std::size_t>(in.width) * in.height;
    std::vector<std::uint8_t> rgb(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned a = in.pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = in.pixels[i * 4 + c];
            // For 200 at alpha 128 this is (25600 + 32385) / 255 = 227, rounded down. Alpha 255
            // returns the colour unchanged and alpha 0 gives 255.
            rgb[i * 3 + c] = static_cast<std::uint8_t>((v * a + 255 * (255 - a)) / 255);
        }
    }
    return rgb;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t quality) {
    if (width == 0 || height == 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    JpegSink sink;
    const bool ok = encode(rgb, width, height, quality, sink);
    std::optional<std::vector<std::uint8_t>> out;
    if (ok && sink.data) out.emplace(sink.data, sink.data + sink.size);
    // libjpeg allocated the buffer with malloc, so it is released with free, after the bytes were
    // copied into out.
    std::free(sink.data);
    return out;
}

std::expected<Resized, ImageError> resize_to(std::string_view bytes, std::uint32_t max_w, std::uint8_t quality) {
    auto picture = decode(bytes);
    // This error also covers truncated files and pictures over the limits, since decode does not
    // tell the causes apart.
    if (!picture) return std::unexpected(ImageError::not_an_image);
    const auto [w, h] = fit_box(picture->width, picture->height, max_w);
    // A picture already inside the box skips resampling, but is still flattened and encoded anew
    // at the given quality.
    if (w != picture->width || h != picture->height) picture = resample(*picture, w, h);
    auto jpeg = encode_jpeg(flatten_on_white(*picture), w, h, quality);
    if (!jpeg) return std::unexpected(ImageError::encode_failed);
    return Resized{std::move(*jpeg), w, h};
}

}  // namespace tavlo::media
