/*
 * Exercises hex and SHA-256 helpers, token creation and comparison, header checks, JSON error
 * bodies, and the hop of a coroutine to a worker thread and back. The table-driven tests print the
 * failing input. The hop test drives a coroutine on an io_context and records results and thread
 * ids in locals, which are checked once run() has returned. The last test counts the work a
 * WarmPool completes before join returns.
 */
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
#include "tavlo/net/warm_pool.hpp"

namespace tavlo::net {
namespace {

TEST(Tokens, HexDigestsAndNewTokens) {
    // Each nibble position is zero at least once, so a dropped leading zero or swapped nibbles
    // would change the string.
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
    // 32 random bytes at two digits each.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of 256 random bits do not repeat in practice; equal tokens would mean the bytes
    // are not random.
    EXPECT_NE(a, generate_token());
}

TEST(Tokens, SameTokenComparesEveryByte) {
    const std::string t = generate_token();
    struct Case {
        std::string a, b;
        bool same;
    };
    // The pair with an embedded NUL differs only after it, so a comparison that stops at NUL, as
    // strcmp does, would call the two equal. The explicit length 3 keeps the bytes from the NUL on
    // in the string.
    const std::vector<Case> cases = {
        {t, t, true},          {"", "", true},        {t, t.substr(1), false}, {t, t + "a", false},
        {"", t, false},        {"abc", "abd", false}, {"abc", "Abc", false},   {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_token(c.a, c.b), c.same) << c.a << " / " << c.b;
    // A difference anywhere counts, also in the last byte.
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::string other = t;
        // An 'a' turns into 'b' and anything else into 'a', so the byte at i is sure to change
        // while the length stays the same.
        other[i] = other[i] == 'a' ? 'b' : 'a';
        EXPECT_FALSE(same_token(t, other)) << i;
    }
}

TEST(Headers, PrintableIsVisibleAsciiOrTab) {
    struct Case {
        std::string value;
        bool printable;
    };
    // The edges count: space and '~' (0x20 and 0x7e) pass, while 0x1f and 0x7f fail. Bytes of
    // UTF-8 characters lie above 0x7e and are refused. The length 4 keeps the NUL inside the
    // string.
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
    // The scheme is matched with its case and exactly one blank, and whatever follows is the
    // token. "Bearer " therefore gives an empty token, which callers must tell apart from nullopt.
    // One unprintable byte after the scheme refuses the whole value.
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
        // The view is copied into an optional string, so an empty token and a missing one compare
        // as different.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token) << c.value;
    }
}

TEST(ErrorBody, CompactSortedWithOptionalDetails) {
    EXPECT_EQ(error_body("not_found", "No such order"), R"({"error":{"code":"not_found","message":"No such order"}})");
    const nlohmann::json details = {{"permission", "void_orders"}, {"overridable", true}};
    // nlohmann::json keeps object keys sorted, so "details" lands between "code" and "message"
    // although it is added last, and "overridable" comes before "permission".
    EXPECT_EQ(error_body("forbidden", "No", &details),
              R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"void_orders"},"message":"No"}})");
    // Invalid UTF-8 cannot break the body.
    EXPECT_EQ(error_body("x", "bad \xff"), "{\"error\":{\"code\":\"x\",\"message\":\"bad \xEF\xBF\xBD\"}}");
}

// A result type the hop must carry without default-constructing it.
struct Moved {
    // Declaring this constructor takes away the default one, and the unique_ptr member makes the
    // type move-only, so the result can only travel by being moved.
    explicit Moved(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
};

TEST(Blocking, WorkRunsOnThePoolAndTheCallerResumesOnItsOwnThread) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    // io.run() is called below on this same thread, so this is where the coroutine has to resume.
    const auto io_thread = std::this_thread::get_id();
    std::thread::id work_thread, resumed_thread;
    int got = 0;
    bool thrown = false, void_ran = false, warm_thrown = false;
    int warm_got = 0;
    WarmPool warm(2);
    auto body = [&]() -> boost::asio::awaitable<void> {
        auto moved = co_await run_blocking(pool, [&] {
            work_thread = std::this_thread::get_id();
            return Moved(7);
        });
        resumed_thread = std::this_thread::get_id();
        got = *moved.value;
        // Covers two variants at once: an executor in place of the pool, and work that returns
        // void.
        co_await run_blocking(pool.get_executor(), [&] { void_ran = true; });
        // An exception thrown on the worker must come out of co_await in the coroutine, with its
        // type and message kept.
        try {
            co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "disk gone";
        }
        // The same result and exception checks with a WarmPool as the place to run.
        auto warm_moved = co_await run_blocking(warm, [] { return Moved(9); });
        warm_got = *warm_moved.value;
        try {
            co_await run_blocking(warm, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            warm_thrown = std::string(e.what()) == "disk gone";
        }
    };
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
        // Rethrown out of io.run(), so an unexpected exception fails the test instead of vanishing
        // with the coroutine.
        if (e) std::rethrow_exception(e);
    });
    io.run();
    pool.join();
    EXPECT_EQ(got, 7);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_TRUE(void_ran);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(warm_got, 9);
    EXPECT_TRUE(warm_thrown);
}

// Join runs everything posted before it, and what that work posts in turn,
// also once every thread but the posting one has gone idle.
TEST(Blocking, AWarmPoolRunsAllItWasGivenBeforeItsJoinEnds) {
    // Declared outside the inner block, so the counter outlives the pool whose work refers to it.
    std::atomic<int> ran{0};
    {
        WarmPool pool(4);
        for (int i = 0; i < 200; ++i) {
            // i is copied because the loop moves on before the work runs; the pool and the counter
            // are shared by reference.
            pool.post([&, i] {
                ++ran;
                if (i % 10 == 0)
                    pool.post([&] {
                        // The pause makes it likely that join() is already waiting while nested
                        // work is still unfinished.
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        ++ran;
                    });
            });
        }
        pool.join();
        // 200 posted directly, plus one more for each i of 0, 10, ... 190, which makes 20.
        EXPECT_EQ(ran.load(), 220);
    }
    WarmPool unused(3);  // ends at once with nothing to run
}

}  // namespace
}  // namespace tavlo::net
