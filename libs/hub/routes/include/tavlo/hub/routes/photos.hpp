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
#include "tavlo/media/image.hpp"

namespace tavlo::hub::routes::photos {

Handler get();
Handler put();
Handler delete_();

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

// ---------------------------------------------------------------- the pictures

// The photo and its thumbnail: box widths and JPEG qualities.
inline constexpr std::uint32_t kPhotoWidth = 800;
inline constexpr std::uint8_t kPhotoQuality = 82;
inline constexpr std::uint32_t kThumbWidth = 360;
inline constexpr std::uint8_t kThumbQuality = 76;

using media::Resized;

// The picture pipeline (decode, fit into the box of max_w, flatten, encode)
// with its failures as the API answers them: 422 "not_an_image" when it
// cannot be decoded, 500 when encoding fails. Pure; runs on the blocking pool.
std::expected<Resized, ApiError> resize_to(std::string_view bytes, std::uint32_t max_w, std::uint8_t quality);

}  // namespace tavlo::hub::routes::photos
