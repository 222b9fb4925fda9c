#include "hub_fixture.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace tavlo::hub::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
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
    fs::remove_all(path_, ec);
}

std::string Reply::header(std::string_view name) const {
    auto it = headers.find(beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return {};
    return std::string(it->value());
}

bool Reply::has_header(std::string_view name) const {
    return headers.find(beast::string_view(name.data(), name.size())) != headers.end();
}

nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

Client::Client(const tcp::endpoint& at) : socket_(io_) {
    socket_.connect(at);
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Reply Client::send(Method method, const std::string& target, const std::string& body, const Headers& headers) {
    http::request<http::string_body> req{wire::verb_of(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == Method::post || method == Method::put || method == Method::patch) {
        req.prepare_payload();
    }
    http::write(socket_, req);
    return read_reply(method == Method::head);
}

Reply Client::send_raw(std::string_view bytes) {
    write_raw(bytes);
    return read_reply(false);
}

void Client::write_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

Reply Client::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    Reply r;
    auto msg = parser.release();
    r.status = msg.result_int();
    r.headers = msg.base();
    r.body = std::move(msg.body());
    return r;
}

bool Client::closed_by_server(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    boost::system::error_code ec;
    const auto n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

void HubTest::configure(HubConfig&) {}
void HubTest::add_routes(RouteTable&) {}

void HubTest::SetUp() {
    auto opened = store::Store::open(dir() / "tavlo.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    // A scheduled backup would put files into the folder that backup tests list.
    HubConfig config{.token = generate_token(), .store = *store_, .scheduled_backups = false};
    configure(config);
    RouteTable table = routes::table();
    add_routes(table);
    auto started = start(std::move(config), std::move(table));
    ASSERT_TRUE(started) << started.error().message;
    hub_.emplace(std::move(*started));
}

void HubTest::TearDown() {
    if (hub_) (void)hub_->shutdown();
    hub_.reset();
}

Headers HubTest::auth() const { return {{"authorization", "Bearer " + hub_->token}}; }

Reply HubTest::get(const std::string& path, const Headers& headers) { return call(Method::get, path, std::nullopt, headers); }

Reply HubTest::post(const std::string& path, const std::string& json, const Headers& headers) {
    return call(Method::post, path, json, headers);
}

Reply HubTest::call(Method method, const std::string& path, const std::optional<std::string>& json,
                    const Headers& headers) {
    Headers all = auth();
    if (json) all.emplace_back("content-type", "application/json");
    all.insert(all.end(), headers.begin(), headers.end());
    return raw(method, std::string(kApiPrefix) + path, json.value_or(""), all);
}

Reply HubTest::raw(Method method, const std::string& target, const std::string& body, const Headers& headers) {
    return client().send(method, target, body, headers);
}

std::string read_test_file(const std::string& name) {
    std::ifstream in(fs::path(TAVLO_HUB_TEST_DATA) / name, std::ios::binary);
    std::stringstream ss;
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
