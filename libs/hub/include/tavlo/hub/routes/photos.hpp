#pragma once

// Product photos: upload (decoded, fitted into a box, flattened onto white
// and stored as JPEG with a thumbnail), serving with entity tags and cache
// lifetimes, and removal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavlo/hub/error.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::photos {

Task<Response> get(Request& rq);
Task<Response> put(Request& rq);
Task<Response> delete_(Request& rq);

void add_routes(RouteTable& table);

// The query of GET /products/{id}/photo; other keys are ignored.
struct PhotoQuery {
    std::optional<std::int64_t> v;
    std::optional<std::string> size;  // "thumb" selects the thumbnail

    static PhotoQuery read(QueryReader& q);
};

// Whether an If-None-Match value names `etag` (strong comparison: "*" and
// weak tags never match; a value with bytes other than visible ASCII and
// tabs counts as absent).
bool none_match(std::string_view if_none_match, std::string_view etag);

// ---------------------------------------------------------------- the image pipeline

// Limits on what a decoder may be given.
inline constexpr std::uint32_t kMaxDimension = 12'000;
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

// The photo and its thumbnail: box widths and JPEG qualities.
inline constexpr std::uint32_t kPhotoWidth = 800;
inline constexpr std::uint8_t kPhotoQuality = 82;
inline constexpr std::uint32_t kThumbWidth = 360;
inline constexpr std::uint8_t kThumbQuality = 76;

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
// 422 "not_an_image" when it cannot be decoded, 500 when encoding fails.
// Pure; runs on the blocking pool.
std::expected<Resized, ApiError> resize_to(std::string_view bytes, std::uint32_t max_w, std::uint8_t quality);

}  // namespace tavlo::hub::routes::photos
