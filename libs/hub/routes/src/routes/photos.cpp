/*
 * Stores, serves and removes product photos. An upload is decoded and shrunk to a photo and a
 * thumbnail before its write begins, so the transaction handles only finished JPEGs. Reading
 * answers with the stored bytes, or first makes and keeps the thumbnail of a photo that has none.
 * Uploads and late thumbnails share one gate that limits how many images are decoded at once. The
 * photo's version ties the parts together, as it forms the entity tag, decides how long an answer
 * may be cached and says which photo a thumbnail belongs to.
 */
#include "tavlo/hub/routes/photos.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "staff_operation.hpp"
#include "adapter.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/menu.hpp"

namespace tavlo::hub::routes::photos {

namespace {

namespace menu = store::menu;

ApiError no_photo() { return ApiError::not_found("This product has no photo"); }

// Image jobs (uploads and thumbnails made on request) may each need
// hundreds of megabytes while they decode: at most two run at once, the
// others wait here without holding a thread.
class ImageGate {
public:
    static constexpr int kSlots = 2;

    // Stands for one taken slot and gives it back when destroyed, so a thrown image error frees
    // the slot as well. The gate must outlive its permits.
    class Permit {
    public:
        explicit Permit(ImageGate* gate) : gate_(gate) {}
        // The source is left with a null gate, so that of the two objects only the new one
        // releases the slot.
        Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (gate_) gate_->release();
        }

    private:
        ImageGate* gate_;
    };

    // Takes a slot at once if one is free, otherwise suspends until a leaving job hands its slot
    // over. Either way the slot is already counted in `busy_` when the permit is made.
    Task<Permit> acquire() {
        {
            std::lock_guard lock(mutex_);
            if (busy_ < kSlots) {
                ++busy_;
                co_return Permit(this);
            }
        }
        // A waiter is woken from whichever thread releases a slot, so its own executor is
        // remembered and the rest of the coroutine is posted there.
        auto self = co_await asio::this_coro::executor;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                // Keeps the executor counted as busy while the waiter sits in the queue, when
                // nothing else may be pending on it.
                auto work = asio::make_work_guard(self);
                // std::function needs a target that can be copied, while the completion handler
                // may only be movable, so it is held through a shared pointer.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                std::unique_lock lock(mutex_);
                // The lock was dropped after the first look, so the count is checked again under
                // the same lock that guards the queue. Without this a slot freed in between would
                // leave the waiter queued with nobody to wake it.
                if (busy_ < kSlots) {
                    // A slot came free meanwhile.
                    ++busy_;
                    lock.unlock();
                    asio::post(work.get_executor(), std::move(*shared));
                    return;
                }
                waiting_.push_back([work = std::move(work), shared]() mutable {
                    asio::post(work.get_executor(), std::move(*shared));
                });
            },
            asio::use_awaitable);
        co_return Permit(this);
    }

    // The same for work already on a pool thread (an upload with the
    // chain's reads): the thread waits for its slot.
    Permit hold() {
        std::unique_lock lock(mutex_);
        if (busy_ < kSlots) {
            ++busy_;
            return Permit(this);
        }
        bool given = false;
        std::condition_variable ready;
        // The callback refers to locals of this call, which stay valid because the call can't
        // return before `given` is set. Notifying under the lock matters too: the waiter can't
        // wake and destroy `ready` until the callback has let go of the mutex.
        waiting_.push_back([&] {
            std::lock_guard l(mutex_);
            given = true;
            ready.notify_one();
        });
        // The wait releases the mutex, which the callback needs, and the condition guards against
        // waking without a slot.
        ready.wait(lock, [&] { return given; });
        return Permit(this);
    }

private:
    // Either lowers the count or passes the slot on, never both. With two jobs running and one
    // waiting, the first to finish leaves `busy_` at 2 and wakes the waiter; the next one finds
    // the queue empty and brings it to 1.
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --busy_;
                return;
            }
            // The slot passes straight to the next waiter.
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Called with the mutex free, as the callback queued by hold() locks it again and would
        // otherwise block on itself.
        next();
    }

    std::mutex mutex_;
    // Slots in use, including one just handed to a waiter that has not resumed yet. The queue
    // holds entries only while this equals kSlots, so a newcomer can't overtake those waiting.
    int busy_ = 0;
    std::deque<std::function<void()>> waiting_;
};

// One gate for the whole process, so that uploads and late thumbnails count against the same two
// slots.
ImageGate& image_gate() {
    static ImageGate gate;
    return gate;
}

// Runs an image job on the blocking pool once the gate lets it in; the
// refusal it returns ends the request.
template <class F>
Task<detail::ValueOf<F>> image_job(Request& rq, F f) {
    // The permit lives in the coroutine's frame until the job has finished, whether it returns or
    // throws.
    auto permit = co_await image_gate().acquire();
    // Capturing by reference works because `f` is a by-value parameter kept in the frame, and the
    // job is awaited before that frame ends.
    auto job = [&f] { return detail::unwrap(f); };
    co_return co_await rq.blocking(std::move(job));
}

}  // namespace

PhotoQuery PhotoQuery::read(QueryReader& q) {
    PhotoQuery p;
    p.v = q.integer("v");
    p.size = q.text("size");
    return p;
}

// Looks through a comma-separated list for a piece equal to the tag, quotes included. For `"p1-3",
// "p1-4"` and the tag `"p1-4"`, the first piece differs, the blank before the second is trimmed,
// and the second matches. An unprintable value matches nothing, so the photo is sent in full.
bool none_match(std::string_view value, std::string_view etag) {
    if (!net::printable(value)) return false;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece == etag) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

// The photo as served: its entity tag, and a year's caching when the
// address carries the current version.
Response served(const Request& rq, const std::string& id, std::int64_t version, bool thumb, bool current,
                const std::vector<std::uint8_t>& bytes, std::string_view content_type) {
    // Product p1 at version 4 gives `"p1-4"`, and its thumbnail `"p1-4-thumb"`. The ending keeps a
    // cached thumbnail from being confirmed as the full photo.
    const std::string etag = "\"" + id + "-" + std::to_string(version) + (thumb ? "-thumb" : "") + "\"";
    Response res;
    if (auto inm = rq.header("if-none-match"); inm && none_match(*inm, etag)) {
        res = Response(Status::not_modified);
    } else {
        res = make_response(Status::ok, std::string(bytes.begin(), bytes.end()), std::string(content_type));
    }
    res.headers.set(field::etag, etag);
    // An address naming the current version can be kept for long, because a new photo comes with
    // another version and so another address. Otherwise the browser must ask again before using
    // its copy. Both headers go on the 304 too.
    res.headers.set(field::cache_control, current ? "private, max-age=31536000, immutable" : "private, no-cache");
    return res;
}

// A photo from before thumbnails: its thumbnail made once and kept.
Task<Response> made_thumb(Request& rq, std::string id, menu::Photo photo, bool current) {
    auto made = co_await image_job(rq, [&photo] {
        const std::string_view data(reinterpret_cast<const char*>(photo.data.data()), photo.data.size());
        return resize_to(data, kThumbWidth, kThumbQuality);
    });
    const std::int64_t version = photo.version;
    // The version goes with the thumbnail to the store, to say which photo it was made from. The
    // same version is used for the tag below.
    co_await rq.write([&](store::Transaction& tx) { return menu::set_photo_thumb(tx, id, made.jpeg, version); });
    co_return served(rq, id, version, true, current, made.jpeg, menu::kPhotoContentType);
}

// What a look-up found, or its failure's answer.
template <class T>
std::optional<T> found(store::Result<std::optional<T>> r) {
    if (!r) throw api_error(r.error());
    // An empty optional passes through, leaving the caller to decide what a missing row means.
    return std::move(*r);
}

StepAnswer get_step(Request& rq, store::Db db) {
    const std::string& id = rq.param(0);
    auto parsed = query_of<PhotoQuery>(rq);
    if (!parsed) return {std::move(parsed.error())};
    const PhotoQuery& query = *parsed;
    // Any size other than `thumb`, or none, gives the full photo. A missing `v` equals no version,
    // so that answer is never marked as current.
    if (query.size != "thumb") {
        auto photo = found(menu::photo(db, id));
        if (!photo) throw no_photo();
        return {served(rq, id, photo->version, false, query.v == photo->version, photo->data, photo->content_type)};
    }
    auto stored = found(menu::photo_thumb(db, id));
    if (!stored) throw no_photo();
    const bool current = query.v == stored->version;
    // Two things can be absent: the whole record, which was a 404 above, or only its thumbnail,
    // which goes on to be made from the full photo.
    if (stored->thumb) return {served(rq, id, stored->version, true, current, *stored->thumb, menu::kPhotoContentType)};
    auto photo = found(menu::photo(db, id));
    if (!photo) throw no_photo();
    auto shared = std::make_shared<menu::Photo>(std::move(*photo));
    // The image work can't be awaited inside this step, so it follows in a coroutine whose
    // response replaces the empty one. The bytes are moved out of the shared photo, so the
    // callback is good for one run.
    return {Response{}, [id, shared, current](Request& r, Response) { return made_thumb(r, id, std::move(*shared), current); }};
}

// An upload decoded and shrunk before its write.
struct Upload {
    Resized photo;
    std::vector<std::uint8_t> thumb;
};

// With the chain's reads, outside the store's write queue, once the body is had and the
// permission asked: the image work under the gate.
Upload decoded(Request& rq, store::Db, RawBody body) {
    Upload up;
    {
        // Held for this block only, so the slot is free again before the upload goes on to wait
        // for its write.
        auto held = image_gate().hold();
        auto photo = resize_to(body.bytes, kPhotoWidth, kPhotoQuality);
        if (!photo) throw std::move(photo.error());
        const std::string_view jpeg(reinterpret_cast<const char*>(photo->jpeg.data()), photo->jpeg.size());
        // Made from the photo already shrunk, which takes less to decode than the original upload.
        auto thumb = resize_to(jpeg, kThumbWidth, kThumbQuality);
        if (!thumb) throw std::move(thumb.error());
        up.photo = std::move(*photo);
        up.thumb = std::move(thumb->jpeg);
    }
    // Only the finished JPEGs reach the transaction.
    rq.drop_body();
    return up;
}

StepAnswer stored(Request& rq, store::Transaction& tx, Upload& up) {
    const std::string& id = rq.param(0);
    // The photo and its thumbnail are written in one transaction, so a failure in the second write
    // undoes the first.
    auto product = menu::set_photo(tx, id, menu::NewPhoto{std::move(up.photo.jpeg), up.photo.width, up.photo.height},
                                   staff_of(rq).id);
    if (!product) throw api_error(product.error());
    // The thumbnail is stored under the version this write has just given the photo; without a
    // version there is nothing to attach it to.
    if (product->photo_version) {
        if (auto t = menu::set_photo_thumb(tx, id, up.thumb, *product->photo_version); !t) throw api_error(t.error());
    }
    return {json_answer(*product, Status::ok)};
}

}  // namespace

Handler get() { return own_run(get_step); }

// decoded runs first with the reads, and its Upload is then handed to stored inside the write
// transaction.
Handler put() { return checked_write<RawBody>(decoded, stored); }

Handler delete_() {
    // Removal is the same store call as an upload, with no photo given, and answers with the
    // product.
    return write([](store::Transaction& tx, const Call& c) { return menu::set_photo(tx, c.id(), std::nullopt, c.staff().id); });
}

void add_routes(RouteTable& table) {
    // Registers the named schema in the document being built and returns a reference to it, so the
    // upload and the download describe their bytes the same way.
    const auto image_bytes = [](core::json::SchemaRegistry& reg) {
        reg.append("ImageBytes", nlohmann::json{{"type", "string"},
                                                {"format", "binary"},
                                                {"description", "Raw image bytes in the OpenAPI document."}});
        return nlohmann::json{{"$ref", core::json::schema_ref("ImageBytes")}};
    };
    table.add({
        .method = Method::put,
        .path = "/products/{id}/photo",
        .handler = put(),
        .identity = Identity::staff,
        .permission = Permission::manage_menu,
        .body_limit = kPhotoBodyLimit,
        .operation =
            openapi::Operation{
                .id = "setProductPhoto",
                .tag = "menu",
                .summary = "Upload or replace a product's photo: the raw image as the body.",
                .request = openapi::Content{"image/jpeg", image_bytes},
                .responses = {openapi::reply<core::menu::Product>(200), openapi::error(404),
                              openapi::empty(413, "Larger than 15 MB"), openapi::error(422, "`not_an_image`")},
                .security = openapi::kStaff,
            },
    });
    table.add({
        .method = Method::get,
        .path = "/products/{id}/photo",
        .handler = get(),
        .identity = Identity::staff_or_screen,
        .body_limit = kPhotoBodyLimit,
        .scopes = scope::table,
        .operation =
            openapi::Operation{
                .id = "getProductPhoto",
                .tag = "menu",
                .summary = "The photo as JPEG. `ETag` + `If-None-Match` answer 304; with the current\n"
                           "`v` it is cacheable for a year.",
                .params = {openapi::query("v",
                                          "The product's `photoVersion`. When it matches, the answer may be\n"
                                          "cached for good (`photoUrl` already carries it).",
                                          openapi::inline_schema({{"type", {"integer", "null"}}, {"format", "int64"}})),
                           openapi::query("size", "`thumb` = a 360 px wide copy, for tiles.",
                                          openapi::inline_schema({{"type", {"string", "null"}}}))},
                .responses = {openapi::Reply{200, "", openapi::Content{"image/jpeg", image_bytes}},
                              openapi::empty(304, "Not modified"), openapi::error(404)},
                .security = openapi::kStaff,
            },
    });
    table.add({
        .method = Method::delete_,
        .path = "/products/{id}/photo",
        .handler = delete_(),
        .identity = Identity::staff,
        .permission = Permission::manage_menu,
        .body_limit = kPhotoBodyLimit,
        .operation =
            openapi::Operation{
                .id = "removeProductPhoto",
                .tag = "menu",
                .responses = {openapi::reply<core::menu::Product>(200), openapi::error(404)},
                .security = openapi::kStaff,
            },
    });
}

}  // namespace tavlo::hub::routes::photos
