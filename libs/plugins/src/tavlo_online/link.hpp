#pragma once

// The hub's link to its account at the online-ordering service: the stored
// record, reading it back with the hub token, forgetting it, and the
// device-code approval that creates it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Stored as compact JSON under "link".
struct Link {
    std::string cloud_url;  // the base URL that granted the link; every later call uses it
    cloud::Restaurant restaurant;
    std::string channel;
    cloud::Reverb reverb;
    bool operator==(const Link&) const = default;
};
constexpr auto describe(core::json::Tag<Link>) {
    namespace json = core::json;
    return json::record<Link>("Link", json::field("cloudUrl", &Link::cloud_url),
                              json::field("restaurant", &Link::restaurant), json::field("channel", &Link::channel),
                              json::field("reverb", &Link::reverb));
}

// A stored link with its hub token, opened.
struct Linked {
    Link link;
    std::string token;
    bool operator==(const Linked&) const = default;
};

inline constexpr std::string_view kLinkKey = "link";
inline constexpr std::string_view kTokenKey = "hub_token";
inline constexpr std::string_view kPhotosKey = "photos_sent";

// The link and the hub token; none unless both are stored and the token
// opens with this hub's key (a database restored elsewhere reads as not
// linked). A stored link that is not a valid Link is Error::Other.
Result<std::optional<Linked>> link(Ctx ctx, std::shared_ptr<Shared> shared);

// The link only while the plugin is switched on: what a task checks before
// it starts talking to the service, so that a task started just before the
// plugin was switched off or unlinked does nothing.
Result<std::optional<Linked>> link_if_enabled(Ctx ctx, std::shared_ptr<Shared> shared);

// Stores the sealed token under "hub_token", then the link under "link".
// Set while an update of an online order went unsent for want of a link.
inline constexpr std::string_view kUnsentKey = "unsent_while_unlinked";

Result<void> store_link(Ctx ctx, std::shared_ptr<Shared> shared, Link link, std::string token);

// Deletes "hub_token", "link" and "photos_sent", in that order; the first
// failure ends it.
Result<void> forget(Ctx ctx);

// The approval task of one connect: polls until the owner approves, the
// service refuses or the code lapses at expires_at (Unix ms); on approval
// stores the link, starts the push channel and asks for a menu push.
asio::awaitable<void> approval(cloud::Cloud cloud, std::string device_code, Ctx ctx, std::chrono::seconds interval,
                               std::shared_ptr<Shared> shared, std::int64_t expires_at);

}  // namespace tavlo::plugins::tavlo_online

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_ONLINE_LINK_RECORDS(X) \
    X(tavlo::plugins::tavlo_online::Link)
TAVLO_ONLINE_LINK_RECORDS(TAVLO_JSON_EXTERN)
