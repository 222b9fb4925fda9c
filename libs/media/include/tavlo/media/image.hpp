#pragma once

// Pictures for product photos: decoders with their limits, our own
// resampler, the white background and a baseline JPEG encoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::media {

// Limits on what a decoder may be given.
inline constexpr std::uint32_t kMaxDimension = 12'000;
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

// A picture of 8-bit RGBA pixels, row by row.
struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct Resized {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class ImageError {
    not_an_image,   // no decoder took it (unknown, corrupt, truncated or over the limits)
    encode_failed,  // the JPEG encoder gave up
};

// Decodes a JPEG, PNG or WebP (recognised by its signature) into RGBA,
// refusing before decoding anything wider or taller than kMaxDimension or
// whose decoded form would take more than kMaxDecodedBytes. None for
// anything else, empty, corrupt or truncated data.
std::optional<Rgba> decode(std::string_view bytes);

// The size that fits into max_w x 2*max_w keeping the aspect ratio; a
// picture that fits already keeps its size (never enlarged).
std::pair<std::uint32_t, std::uint32_t> fit_box(std::uint32_t width, std::uint32_t height, std::uint32_t max_w);

// Catmull-Rom resampling to the given size (each at least 1).
Rgba resample(const Rgba& in, std::uint32_t width, std::uint32_t height);

// Every pixel composed over white: (C*A + 255*(255-A)) / 255, as RGB.
std::vector<std::uint8_t> flatten_on_white(const Rgba& in);

// Baseline JPEG of RGB pixels: the standard tables scaled for `quality`,
// no chroma subsampling. None when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t quality);

// The whole pipeline: decode, fit into the box of max_w, flatten, encode.
// Pure; takes hundreds of megabytes for a large picture.
std::expected<Resized, ImageError> resize_to(std::string_view bytes, std::uint32_t max_w, std::uint8_t quality);

}  // namespace tavlo::media
