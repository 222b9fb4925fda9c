#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/net/blocking.hpp"
#include "tavlo/net/error_body.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::net {
namespace {

TEST(Tokens, HexDigestsAndNewTokens) {
    const std::vector<std::uint8_t> bytes{0x0f, 0xa0, 0x00, 0xff};
    EXPECT_EQ(hex(bytes), "0fa000ff");
    EXPECT_EQ(hex({}), "");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Hashed exactly as received: no trimming, no case folding.
    EXPECT_EQ(hash_token("abc"), sha256_hex("abc"));
    EXPECT_NE(hash_token(" abc"), hash_token("abc"));
    EXPECT_NE(hash_token("ABC"), hash_token("abc"));

    const auto a = generate_token();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, generate_token());
}

TEST(Tokens, SameTokenComparesEveryByte) {
    const std::string t = generate_token();
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {t, t, true},          {"", "", true},        {t, t.substr(1), false}, {t, t + "a", false},
        {"", t, false},        {"abc", "abd", false}, {"abc", "Abc", false},   {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_token(c.a, c.b), c.same) << c.a << " / " << c.b;
    // A difference anywhere counts, also in the last byte.
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::string other = t;
        other[i] = other[i] == 'a' ? 'b' : 'a';
        EXPECT_FALSE(same_token(t, other)) << i;
    }
}

TEST(Headers, PrintableIsVisibleAsciiOrTab) {
    struct Case {
        std::string value;
        bool printable;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"key-1", true},
        {"a key with blanks", true},
        {"tab\there", true},
        {" ~", true},
        {std::string("nul\0", 4), false},
        {"line\nbreak", false},
        {"cr\r", false},
        {"del\x7f", false},
        {"\xc3\xb1", false},
        {"\x1f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.value), c.printable) << c.value;
}

TEST(Headers, BearerTokens) {
    struct Case {
        std::string value;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"Bearer abc", "abc"},
        {"Bearer ", ""},
        {"Bearer  two blanks ", " two blanks "},  // nothing is trimmed
        {"Bearer a\tb", "a\tb"},
        {" Bearer abc", std::nullopt},
        {"Bearer ab\x7f", std::nullopt},
        {"bearer abc", std::nullopt},
        {"BEARER abc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"", std::nullopt},
        {"Bearer ab\nc", std::nullopt},
        {"Bearer \xc3\xb1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = bearer_token(c.value);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token) << c.value;
    }
}

TEST(ErrorBody, CompactSortedWithOptionalDetails) {
    EXPECT_EQ(error_body("not_found", "No such order"), R"({"error":{"code":"not_found","message":"No such order"}})");
    const nlohmann::json details = {{"permission", "void_orders"}, {"overridable", true}};
    EXPECT_EQ(error_body("forbidden", "No", &details),
              R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"void_orders"},"message":"No"}})");
    // Invalid UTF-8 cannot break the body.
    EXPECT_EQ(error_body("x", "bad \xff"), "{\"error\":{\"code\":\"x\",\"message\":\"bad \xEF\xBF\xBD\"}}");
}

// A result type the hop must carry without default-constructing it.
struct Moved {
    explicit Moved(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
};

TEST(Blocking, WorkRunsOnThePoolAndTheCallerResumesOnItsOwnThread) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    const auto io_thread = std::this_thread::get_id();
    std::thread::id work_thread, resumed_thread;
    int got = 0;
    bool thrown = false, void_ran = false;
    auto body = [&]() -> boost::asio::awaitable<void> {
        auto moved = co_await run_blocking(pool, [&] {
            work_thread = std::this_thread::get_id();
            return Moved(7);
        });
        resumed_thread = std::this_thread::get_id();
        got = *moved.value;
        co_await run_blocking(pool.get_executor(), [&] { void_ran = true; });
        try {
            co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "disk gone";
        }
    };
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    pool.join();
    EXPECT_EQ(got, 7);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_TRUE(void_ran);
    EXPECT_TRUE(thrown);
}

// The lane holds its callers while its works' writes wait for a commit:
// none resumes before the lane lets them go, and a failure given then is
// thrown in each of the held ones instead of its own answer.
TEST(Blocking, LaneHoldsItsCallersUntilToldAndAFailureReachesEveryHeldOne) {
    boost::asio::io_context io;
    Lane lane;
    int ran = 0;
    // The third work lets the first three go, with a failure.
    lane.around([] {},
                [&] {
                    if (ran == 3) lane.tell_held(std::make_exception_ptr(std::runtime_error("commit failed")));
                    return ran < 3;
                });
    std::vector<std::string> told;
    auto caller = [&](int i) -> boost::asio::awaitable<void> {
        try {
            const int v = co_await run_blocking(lane, [&, i] {
                ++ran;
                return i;
            });
            told.push_back(std::to_string(v) + " after " + std::to_string(ran));
        } catch (const std::runtime_error& e) {
            told.push_back(std::to_string(i) + " " + e.what() + " after " + std::to_string(ran));
        }
    };
    auto all = [&]() -> boost::asio::awaitable<void> {
        // Posted one after the other, so that the lane runs them in this order.
        for (int i = 1; i <= 3; ++i) boost::asio::co_spawn(io, caller(i), boost::asio::detached);
        co_return;
    };
    boost::asio::co_spawn(io, all(), boost::asio::detached);
    io.run();
    io.restart();
    boost::asio::co_spawn(io, caller(4), boost::asio::detached);
    io.run();
    lane.join();
    std::sort(told.begin(), told.begin() + std::min<std::size_t>(3, told.size()));
    EXPECT_THAT(told, ::testing::ElementsAre("1 commit failed after 3", "2 commit failed after 3",
                                             "3 commit failed after 3", "4 after 4"));
}

// A write's reads take the lane's own thread when it has nothing to do,
// and the pool's when it is busy or they are slow; an answer found by the
// reads wrote nothing, so it is not held for a commit.
TEST(Blocking, AnIdleLaneDoesAWritesReadsAndAnswersWhatTheyFoundAtOnce) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    Lane lane;
    std::atomic<bool> hold{false};
    lane.around([] {}, [&] { return hold.load(); });
    std::atomic<std::thread::id> lane_thread, pool_thread;
    detail::post(lane, [&] { lane_thread = std::this_thread::get_id(); });
    boost::asio::post(pool, [&] { pool_thread = std::this_thread::get_id(); });
    while (!lane.idle() || pool_thread.load() == std::thread::id()) std::this_thread::yield();

    std::vector<std::string> seen;
    std::atomic<bool> read{false};
    auto write = [&](std::string name, bool quick, bool refuse) -> boost::asio::awaitable<void> {
        std::thread::id read_on;
        const std::string got = co_await run_blocking_then(
            pool, &lane,
            [&]() -> std::optional<std::string> {
                read_on = std::this_thread::get_id();
                read = true;
                if (refuse) return name + " refused";
                return std::nullopt;
            },
            [&] { return name + " written"; }, quick);
        seen.push_back(got + (read_on == lane_thread.load() ? " on the lane" : "") +
                       (read_on == pool_thread.load() ? " on the pool" : ""));
    };
    const auto run_until = [&](std::size_t answers) {
        io.restart();
        for (int i = 0; i < 500 && seen.size() < answers; ++i) io.run_one_for(std::chrono::milliseconds(10));
    };

    boost::asio::co_spawn(io, write("idle", true, false), boost::asio::detached);
    run_until(1);
    boost::asio::co_spawn(io, write("slow", false, false), boost::asio::detached);
    run_until(2);

    std::promise<void> gate;
    detail::post(lane, [f = gate.get_future().share()] { f.wait(); });
    read = false;
    boost::asio::co_spawn(io, write("busy", true, false), boost::asio::detached);
    io.restart();
    while (!read) io.run_one_for(std::chrono::milliseconds(10));
    gate.set_value();
    run_until(3);

    // With the writes held, what the reads answered still goes at once.
    hold = true;
    boost::asio::co_spawn(io, write("refused", true, true), boost::asio::detached);
    run_until(4);
    EXPECT_THAT(seen, ::testing::ElementsAre("idle written on the lane", "slow written on the pool",
                                             "busy written on the pool", "refused refused on the lane"));
    detail::post(lane, [&] { lane.tell_held(nullptr); });
    io.run();
    lane.join();
    pool.join();
}

}  // namespace
}  // namespace tavlo::net
