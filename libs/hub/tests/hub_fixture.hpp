#pragma once

// The fixture of the hub's tests: a real hub on 127.0.0.1 with a port chosen
// by the operating system, a fresh database in a temporary folder, and a real
// HTTP/1.1 client.
//
//   class MyRoutes : public tavlo::hub::testing::HubTest {};
//   TEST_F(MyRoutes, Lists) {
//       auto r = get("/ingredients");          // under /api/v1, as the hub's own window
//       EXPECT_EQ(r.status, 200);
//       EXPECT_EQ(r.json()[0]["name"], "Flour");
//   }
//
// Override configure() to change the hub's configuration before it starts,
// or add_routes() to add rows of the test's own to the hub's table. Fixtures
// that need a restaurant (location, staff, sessions, devices) derive from
// this one and set it up in SetUp() after HubTest::SetUp().

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::testing {

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer as the client received it.
struct Reply {
    unsigned status = 0;
    Headers headers;  // as received, in order
    std::string body;

    // The first value of a header (names compare without case), empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    nlohmann::json json() const;
};

// A real HTTP/1.1 client on one keep-alive connection. Compiled once in the
// fixture library, so that tests do not compile Beast's client.
class Client {
public:
    explicit Client(const tcp::endpoint& at);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();
    // Sends a request exactly as given (Host and Content-Length are added).
    Reply send(Method method, const std::string& target, const std::string& body = {}, const Headers& headers = {});
    // Sends raw bytes and reads one answer.
    Reply send_raw(std::string_view bytes);
    void write_raw(std::string_view bytes);
    // Whether the server closed the connection (waits up to `wait` for it).
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class HubTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Before the hub starts: change its configuration.
    virtual void configure(HubConfig& config);
    // Before the hub starts: add the test's own rows to the hub's table.
    virtual void add_routes(RouteTable& table);

    // Under /api/v1, authorized as the hub's own window.
    Reply get(const std::string& path, const Headers& headers = {});
    Reply post(const std::string& path, const std::string& json, const Headers& headers = {});
    Reply call(Method method, const std::string& path, const std::optional<std::string>& json = std::nullopt,
               const Headers& headers = {});
    // The exact target and headers: nothing is added.
    Reply raw(Method method, const std::string& target, const std::string& body = {}, const Headers& headers = {});

    Client client() { return Client(hub().local_addr); }
    // {"authorization", "Bearer <start-up token>"}
    Headers auth() const;

    RunningHub& hub() { return *hub_; }
    // Stops the hub and starts a new run of it on the same store, as after
    // a kill or a power cut; the network listener gets a new port.
    void restart_hub();
    const store::Store& store() const { return *store_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    void start_hub();

    TempDir dir_;
    std::optional<store::Store> store_;
    std::optional<RunningHub> hub_;
};

// Reads a file of the test data folder.
// The OpenAPI text of routes::table(), built once per process: building it
// is most of a hub's start in the sanitizer build.
std::shared_ptr<const std::string> standard_openapi_document();

std::string read_test_file(const std::string& name);
// Whether the golden files are to be rewritten (TAVLO_UPDATE_GOLDEN=1).
bool updating_golden();
void write_test_file(const std::string& name, const std::string& text);

}  // namespace tavlo::hub::testing
