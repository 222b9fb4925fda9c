/*
 * Starts a real hub inside the test process and talks to it over TCP. SetUp() opens a store in a
 * temporary folder, and start_hub() then builds the configuration and route table, lets the test's
 * hooks change both, and starts the server from them. The request helpers narrow down to raw(),
 * which opens a Client that writes and reads HTTP through the exchange functions. The hub is
 * stopped and destroyed before the store and the folder go, and a restart keeps both.
 */
#include "hub_fixture.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <strings.h>
#include <thread>

#include "exchange.hpp"

namespace tavlo::hub::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false both on an error and when the folder already exists, so a
    // taken name leads to another random one and two runs don't share a folder.
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("tavlo-hub-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code doesn't throw, which a destructor must not do; a folder that
    // can't be removed is left behind.
    fs::remove_all(path_, ec);
}

std::string Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // The sizes are compared first because strncasecmp stops after name.size() characters:
        // without that check "content" would match "content-type".
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    }
    return {};
}

// Tells an absent header from one with an empty value, which header() answers alike.
bool Reply::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
}

// Throws on a body that isn't JSON, such as the empty one of a 204.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

struct Client::Impl {
    boost::asio::io_context io;
    tcp::socket socket{io};
    // Lives as long as the connection, because Beast may read past the end of one answer and the
    // next read needs those bytes.
    boost::beast::flat_buffer buffer;
};

Client::Client(const tcp::endpoint& at) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(at);
    timeval tv{5, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it, and the header just declares it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Reply Client::send(Method method, const std::string& target, const std::string& body, const Headers& headers) {
    exchange::write_request(impl_->socket, method, target, "127.0.0.1", body, headers);
    // An answer to HEAD may announce a Content-Length and carry no body, so the reader has to be
    // told not to wait for one.
    return exchange::read_reply(impl_->socket, impl_->buffer, method == Method::head);
}

Reply Client::send_raw(std::string_view bytes) {
    write_raw(bytes);
    return exchange::read_reply(impl_->socket, impl_->buffer, false);
}

void Client::write_raw(std::string_view bytes) {
    boost::asio::write(impl_->socket, boost::asio::buffer(bytes.data(), bytes.size()));
}

bool Client::closed_by_server(std::chrono::milliseconds wait) {
    // Splits the wait so that the microseconds stay below one million: 2500 ms becomes 2 s and
    // 500000 µs.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    boost::system::error_code ec;
    // An arriving byte means the connection is open, but it is consumed here, so read pending
    // answers first. Errors other than end of file and reset count as not closed.
    const auto n = impl_->socket.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

std::shared_ptr<const std::string> standard_openapi_document() {
    static const auto document = std::make_shared<const std::string>(openapi::spec_json());
    return document;
}

void HubTest::configure(HubConfig&) {}
void HubTest::add_routes(RouteTable&) {}

void HubTest::SetUp() {
    auto opened = store::Store::open(dir() / "tavlo.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    start_hub();
}

void HubTest::start_hub() {
    // A scheduled backup would put files into the folder that backup tests list.
    HubConfig config{.token = generate_token(), .store = *store_, .scheduled_backups = false};
    configure(config);
    RouteTable table = routes::table();
    const std::size_t standard_rows = table.rows().size();
    add_routes(table);
    // The shared document describes the standard table, so it is used just when the row count is
    // unchanged and configure() set no document of its own.
    if (table.rows().size() == standard_rows && !config.openapi_document) {
        config.openapi_document = standard_openapi_document();
    }
    auto started = start(std::move(config), std::move(table));
    ASSERT_TRUE(started) << started.error().message;
    hub_.emplace(std::move(*started));
}

void HubTest::restart_hub() {
    // The old run is stopped and destroyed before the new one starts on the same store.
    // start_hub() calls both hooks again and generates another token.
    if (hub_) (void)hub_->shutdown();
    hub_.reset();
    start_hub();
}

void HubTest::TearDown() {
    if (hub_) (void)hub_->shutdown();
    hub_.reset();
}

// Reads the token from the running hub at each call, so headers kept from before a restart belong
// to the earlier run.
Headers HubTest::auth() const { return {{"authorization", "Bearer " + hub_->token}}; }

Reply HubTest::get(const std::string& path, const Headers& headers) { return call(Method::get, path, std::nullopt, headers); }

Reply HubTest::post(const std::string& path, const std::string& json, const Headers& headers) {
    return call(Method::post, path, json, headers);
}

Reply HubTest::call(Method method, const std::string& path, const std::optional<std::string>& json,
                    const Headers& headers) {
    Headers all = auth();
    if (json) all.emplace_back("content-type", "application/json");
    // The caller's headers are appended after the authorization, not put in its place.
    all.insert(all.end(), headers.begin(), headers.end());
    return raw(method, std::string(kApiPrefix) + path, json.value_or(""), all);
}

Reply HubTest::raw(Method method, const std::string& target, const std::string& body, const Headers& headers) {
    // Each request has a connection of its own, closed when the temporary client goes; a test of
    // keep-alive must hold on to a client().
    return client().send(method, target, body, headers);
}

std::string read_test_file(const std::string& name) {
    std::ifstream in(fs::path(TAVLO_HUB_TEST_DATA) / name, std::ios::binary);
    std::stringstream ss;
    // A file that can't be opened gives an empty string, not an error.
    ss << in.rdbuf();
    return ss.str();
}

bool updating_golden() {
    const char* v = std::getenv("TAVLO_UPDATE_GOLDEN");
    return v && std::string_view(v) == "1";
}

void write_test_file(const std::string& name, const std::string& text) {
    std::ofstream out(fs::path(TAVLO_HUB_TEST_DATA) / name, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace tavlo::hub::testing
