// Product photos over HTTP: upload, serving with entity tags and cache
// lifetimes, the thumbnail made on first request, and removal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/media/testing/images.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
namespace img = media::testing::images;

// Each test starts with one product that has no photo yet, and the helpers below all act on that
// product unless told otherwise.
class Photos : public testing::RestaurantTest {
protected:
    // The base set-up has to run first, because the requests here use the manager's session. The
    // category comes before the product, whose body carries the category's id. A failed assertion
    // in a set-up stops the test body from running, so no test goes on with an empty product id.
    void SetUp() override {
        RestaurantTest::SetUp();
        auto cat = post("/categories", R"({"name":"Food"})", manager.session());
        auto p = post("/products", json{{"categoryId", cat.json()["id"]}, {"name", "Taco"}, {"priceCents", 300}}.dump(),
                      manager.session());
        ASSERT_EQ(p.status, 201u) << p.body;
        product = p.json()["id"].get<std::string>();
    }
    // The body is raw picture bytes, not JSON, so this goes through raw, with the full /api/v1
    // path and both the device and the staff headers put together by hand. An empty id stands for
    // the fixture's product.
    testing::Reply upload(const std::string& bytes, const testing::Member& who, const std::string& id = "") {
        testing::Headers h = auth();
        h.emplace_back("x-staff-session", who.token);
        h.emplace_back("content-type", "text/plain");  // not looked at
        return raw(Method::put, "/api/v1/products/" + (id.empty() ? product : id) + "/photo", bytes, h);
    }
    // The query is appended as it stands, so it must bring its own question mark. Extra headers
    // are added after the cashier's session headers.
    testing::Reply photo(const std::string& query = "", const testing::Headers& extra = {}) {
        testing::Headers h = cashier.session();
        h.insert(h.end(), extra.begin(), extra.end());
        return get("/products/" + product + "/photo" + query, h);
    }
    // Read from the database and not from a reply, so that tests can compare what was stored with
    // what was announced. It needs a product that has a photo at the moment.
    std::int64_t version() { return std::stoll(scalar("SELECT photo_version FROM product WHERE id = '" + product + "'").value()); }
    // The double quotes belong to the tag. For version 7 of product p the full photo has "p-7" and
    // the thumbnail "p-7-thumb", so the two sizes never share a tag.
    std::string tag(std::int64_t v, bool thumb = false) {
        return "\"" + product + "-" + std::to_string(v) + (thumb ? "-thumb" : "") + "\"";
    }

    std::string product;
};

TEST_F(Photos, UploadStoresAFittedJpegAndItsThumbnail) {
    const auto seq = last_seq();
    const auto started = core::id::now_ms();
    // Tall on purpose, so that the height decides the scale: 1600 / 5000 = 0.32, and 900 * 0.32
    // gives the width of 288 expected below.
    auto r = upload(img::png(img::solid(900, 5000, 10, 200, 30)), manager);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto v = r.json()["photoVersion"].get<std::int64_t>();
    // The version comes from the millisecond clock, so it can't be lower than a time taken before
    // the upload.
    EXPECT_GE(v, started);
    // The version is part of the URL, so a new photo gets a new URL and a cached copy of the old
    // one is not used for it.
    EXPECT_EQ(r.json()["photoUrl"], "/api/v1/products/" + product + "/photo?v=" + std::to_string(v));
    EXPECT_EQ(scalar("SELECT width || 'x' || height || ' ' || content_type FROM product_photo"), "288x1600 image/jpeg");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "product.updated");
    // The event carries the same product JSON as the reply, so listeners learn the new version
    // without asking again.
    EXPECT_EQ(events[0].payload, r.json());

    auto full = photo();
    ASSERT_EQ(full.status, 200u);
    EXPECT_EQ(full.header("content-type"), "image/jpeg");
    EXPECT_EQ(img::markers(full.body).width, 288u);
    auto thumb = photo("?size=thumb");
    ASSERT_EQ(thumb.status, 200u);
    const auto m = img::markers(thumb.body);
    // The thumbnail is scaled from the stored 288x1600, again by its height: 720 / 1600 = 0.45,
    // and 288 * 0.45 = 129.6 is rounded to 130.
    EXPECT_EQ(std::make_pair(m.width, m.height), std::make_pair(130u, 720u));

    // A small picture keeps its size; the thumbnail is made from the stored photo.
    ASSERT_EQ(upload(img::jpeg(img::solid(640, 480, 1, 2, 3)), manager).status, 200u);
    EXPECT_EQ(scalar("SELECT width || 'x' || height FROM product_photo"), "640x480");
    const auto t = img::markers(photo("?size=thumb").body);
    // Here the width decides: 360 / 640 = 0.5625, and 480 * 0.5625 = 270.
    EXPECT_EQ(std::make_pair(t.width, t.height), std::make_pair(360u, 270u));
}

TEST_F(Photos, VersionsAlwaysGrow) {
    // A version ahead of the clock stands for a second upload in the same millisecond.
    ASSERT_EQ(upload(img::png(img::solid(4, 4, 0, 0, 0)), manager).status, 200u);
    // A thousand seconds ahead, far more than the test takes, so the clock can't catch up before
    // the last check.
    const auto ahead = core::id::now_ms() + 1'000'000;
    exec("UPDATE product SET photo_version = " + std::to_string(ahead));
    auto next = upload(img::png(img::solid(4, 4, 0, 0, 0)), manager);
    // With a stored version at or beyond the clock, the next one is the stored version plus one.
    // Taking the clock alone would go backwards here, and an old URL could come to name a
    // different picture.
    EXPECT_EQ(next.json()["photoVersion"], ahead + 1);
    // After removal the clock gives the version again.
    auto removed = call(Method::delete_, "/products/" + product + "/photo", std::nullopt, manager.session());
    ASSERT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.json()["photoVersion"], nullptr);
    EXPECT_EQ(removed.json()["photoUrl"], nullptr);
    const auto before = core::id::now_ms();
    // Removal cleared the version, so there is nothing left to stay ahead of, and the result falls
    // between the present time and the old future value.
    const auto again = upload(img::png(img::solid(4, 4, 0, 0, 0)), manager).json()["photoVersion"].get<std::int64_t>();
    EXPECT_GE(again, before);
    EXPECT_LT(again, ahead);
}

TEST_F(Photos, UploadsBeyondTheImageSlotsWaitTheirTurn) {
    const auto file = img::png(img::solid(1200, 900, 50, 60, 70));
    // Sized before the threads start, so the elements never move while a thread holds a reference
    // to one.
    std::vector<testing::Reply> replies(5);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, which needs no lock. The replies are read after all
    // the joins.
    for (auto& reply : replies) threads.emplace_back([&] { reply = upload(file, manager); });
    for (auto& t : threads) t.join();
    std::set<std::int64_t> versions;
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 200u) << r.body;
        versions.insert(r.json()["photoVersion"].get<std::int64_t>());
    }
    // Uploads that end in the same millisecond must still get different versions, so a set of five
    // shows that none was given twice.
    EXPECT_EQ(versions.size(), replies.size());
    // The row keeps the highest version handed out, so no upload overwrote the product with an
    // older one.
    EXPECT_EQ(*versions.rbegin(), version());
    // The five uploads replace one another in a single row. 1200x900 is scaled by 800 / 1200 to
    // 800x600.
    EXPECT_EQ(count("product_photo", "thumb IS NOT NULL AND width = 800 AND height = 600"), 1);
}

TEST_F(Photos, RefusalsWriteNothing) {
    const auto before = snapshot();
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
             {"bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14)},
             {"empty", ""},
             {"text", "just words"}}) {
        // The manager may upload, so the bytes alone cause these refusals, and every unsupported
        // kind gets the same answer, an empty body included.
        auto r = upload(bytes, manager);
        EXPECT_EQ(r.status, 422u) << name;
        EXPECT_EQ(r.body, R"({"error":{"code":"not_an_image","message":"Use a JPEG, PNG or WebP photo"}})") << name;
    }
    const auto good = img::png(img::solid(8, 8, 5, 5, 5));
    // The picture is valid from here on, which leaves the sender or the product id as the only
    // reason to refuse.
    auto forbidden = upload(good, cashier);
    EXPECT_EQ(forbidden.status, 403u);
    EXPECT_EQ(forbidden.json()["error"]["details"], (json{{"permission", "manage_menu"}}));
    // The device is known but no staff member is named, which gives 401. A signed-in member
    // without the permission gets 403.
    auto no_session = raw(Method::put, "/api/v1/products/" + product + "/photo", good, auth());
    EXPECT_EQ(no_session.status, 401u);
    EXPECT_EQ(upload(good, manager, "nope").json()["error"]["message"], "No such product");
    EXPECT_EQ(snapshot(), before);

    // The limit is 15 MiB exactly: one byte more is the HTTP layer's plain 413.
    const std::string limit(15'728'640, 'x');
    // 15 * 1024 * 1024 = 15,728,640 bytes. The 422 shows that a body of exactly this size got past
    // the limit and was refused only for not being an image.
    EXPECT_EQ(upload(limit, manager).status, 422u);
    auto over = upload(limit + "x", manager);
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    // A search that may match only at position 0 is a prefix test, so a charset after the type
    // does no harm.
    EXPECT_EQ(over.header("content-type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Photos, EntityTagsAndCacheLifetimes) {
    ASSERT_EQ(upload(img::png(img::solid(20, 10, 9, 9, 9)), manager).status, 200u);
    const auto v = version();
    const auto vs = std::to_string(v);
    const std::string forever = "private, max-age=31536000, immutable";
    const std::string revalidate = "private, no-cache";
    struct Case {
        std::string query;
        bool thumb;
        std::string cache;
    };
    // The long lifetime needs a v equal to the stored version. An older or absent v still gets the
    // current photo, but must be checked again each time. Only the exact lower-case "thumb"
    // selects the thumbnail; other sizes give the full photo, and unknown parameters are ignored.
    for (const auto& c : std::vector<Case>{{"?v=" + vs, false, forever},
                                           {"?v=" + vs + "&size=thumb", true, forever},
                                           {"?v=" + std::to_string(v - 1), false, revalidate},
                                           {"", false, revalidate},
                                           {"?size=thumb", true, revalidate},
                                           {"?size=THUMB&v=" + vs, false, forever},
                                           {"?size=full", false, revalidate},
                                           {"?v=" + vs + "&w=1", false, forever}}) {
        auto r = photo(c.query);
        ASSERT_EQ(r.status, 200u) << c.query;
        EXPECT_EQ(r.header("content-type"), "image/jpeg") << c.query;
        // The tag names the version that was served, not the one asked for, so the request for v -
        // 1 also gets the tag of v.
        EXPECT_EQ(r.header("etag"), tag(v, c.thumb)) << c.query;
        EXPECT_EQ(r.header("cache-control"), c.cache) << c.query;
    }
    // A v that isn't a number, or a known parameter given twice, is refused before any photo is
    // sent.
    for (const std::string bad : {"?v=abc", "?v=1&v=2", "?size=a&size=b"}) {
        auto r = photo(bad);
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << bad << r.body;
    }

    // One match in the list is enough, wherever it stands, and spaces or tabs around the comma are
    // skipped. The 304 repeats the tag and the cache rule but has no body.
    auto not_modified = photo("", {{"if-none-match", tag(v - 1) + " ,\t" + tag(v)}});
    EXPECT_EQ(not_modified.status, 304u);
    EXPECT_EQ(not_modified.body, "");
    EXPECT_EQ(not_modified.header("etag"), tag(v));
    EXPECT_EQ(not_modified.header("cache-control"), revalidate);
    // Tags are compared as exact text, so a star, a weak tag, the thumbnail's tag or one extra
    // character all lead to a full reply.
    for (const std::string& never : {std::string("*"), "W/" + tag(v), tag(v, true), tag(v) + "x"}) {
        EXPECT_EQ(photo("", {{"if-none-match", never}}).status, 200u) << never;
    }
    EXPECT_EQ(photo("?size=thumb", {{"if-none-match", tag(v, true)}}).status, 304u);
}

TEST_F(Photos, WhoMaySeePhotos) {
    ASSERT_EQ(upload(img::png(img::solid(20, 10, 9, 9, 9)), manager).status, 200u);
    const auto path = "/products/" + product + "/photo";
    // A table device needs no staff session to see photos, while a register does: it gets 401
    // until a member's session comes with the request.
    EXPECT_EQ(device_call(table_device, Method::get, path).status, 200u);
    // Kitchen screens show no photos: their device scope leaves the route out.
    EXPECT_EQ(device_call(kds_device, Method::get, path).status, 403u);
    EXPECT_EQ(device_call(register_device, Method::get, path).status, 401u);
    EXPECT_EQ(device_call(register_device, Method::get, path, std::nullopt, kitchen.session()).status, 200u);
}

TEST_F(Photos, AMissingThumbnailIsMadeOnceAndKept) {
    ASSERT_EQ(upload(img::png(img::solid(700, 300, 90, 60, 30)), manager).status, 200u);
    // An upload stores the thumbnail along with the photo, so it has to be cleared by hand to
    // reach the path that makes it on request.
    exec("UPDATE product_photo SET thumb = NULL");
    auto first = photo("?size=thumb");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(img::markers(first.body).width, 360u);
    EXPECT_EQ(count("product_photo", "thumb IS NOT NULL"), 1);
    // The stored length equals the length of the reply, so what was kept is what the first caller
    // received.
    EXPECT_EQ(scalar("SELECT length(thumb) FROM product_photo"), std::to_string(first.body.size()));
    exec("UPDATE product_photo SET data = x'00'");  // a second making would fail now
    auto second = photo("?size=thumb");
    ASSERT_EQ(second.status, 200u);
    // With the source photo spoilt, equal bytes can only come from the stored thumbnail.
    EXPECT_EQ(second.body, first.body);
}

TEST_F(Photos, RemovalAndMissingPhotos) {
    const std::string no_photo = R"({"error":{"code":"not_found","message":"This product has no photo"}})";
    EXPECT_EQ(photo().body, no_photo);
    EXPECT_EQ(photo("?size=thumb").body, no_photo);
    // Reading doesn't tell an unknown product from one without a photo. Removing does, as the "No
    // such product" answer below shows.
    EXPECT_EQ(get("/products/nope/photo", cashier.session()).body, no_photo);

    // Removing nothing still announces the product.
    auto seq = last_seq();
    auto r = call(Method::delete_, "/products/" + product + "/photo", std::nullopt, manager.session());
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(events_since(seq).size(), 1u);
    EXPECT_EQ(events_since(seq)[0].type, "product.updated");

    ASSERT_EQ(upload(img::png(img::solid(4, 4, 0, 0, 0)), manager).status, 200u);
    // A refused removal must leave the photo in place; the manager's request that follows is the
    // one that deletes the row.
    EXPECT_EQ(call(Method::delete_, "/products/" + product + "/photo", std::nullopt, cashier.session()).status, 403u);
    ASSERT_EQ(call(Method::delete_, "/products/" + product + "/photo", std::nullopt, manager.session()).status, 200u);
    EXPECT_EQ(count("product_photo"), 0);
    EXPECT_EQ(photo().status, 404u);

    seq = last_seq();
    auto missing = call(Method::delete_, "/products/nope/photo", std::nullopt, manager.session());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json()["error"]["message"], "No such product");
    // Deleting the product archives it. From then on its photo route answers a removal with 404,
    // as for an id that never existed.
    ASSERT_EQ(call(Method::delete_, "/products/" + product, std::nullopt, manager.session()).status, 204u);
    EXPECT_EQ(call(Method::delete_, "/products/" + product + "/photo", std::nullopt, manager.session()).status, 404u);
    EXPECT_EQ(photo().body, no_photo);
    EXPECT_EQ(events_since(seq).size(), 1u);  // the product's archiving only
}

}  // namespace
}  // namespace tavlo::hub
