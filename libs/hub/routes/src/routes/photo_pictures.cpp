// The photo routes' pictures. In a unit of its own: inlined into the image
// jobs of photos.cpp, GCC 12 reports a false -Wfree-nonheap-object on the
// job's moved-from buffers.

#include "tavlo/hub/routes/photos.hpp"

namespace tavlo::hub::routes::photos {

std::expected<Resized, ApiError> resize_to(std::string_view bytes, std::uint32_t max_w, std::uint8_t quality) {
    auto made = media::resize_to(bytes, max_w, quality);
    if (made) return std::move(*made);
    switch (made.error()) {
        case media::ImageError::not_an_image:
            return std::unexpected(ApiError(Status::unprocessable_entity, "not_an_image", "Use a JPEG, PNG or WebP photo"));
        case media::ImageError::encode_failed:
            break;
    }
    return std::unexpected(ApiError::internal());
}

}  // namespace tavlo::hub::routes::photos
