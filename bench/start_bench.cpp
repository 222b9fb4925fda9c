// The hub's start on a database of a restaurant's year: from nothing open to
// a hub that listens (the store's opening, its check, the hub's start), cold
// (the file's pages dropped from the page cache) and warm.
//
//   tavlo_start_bench [orders=100000] [rounds=3]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/take_payment.hpp"
#include "bench_seed.hpp"

namespace {

using namespace tavlo;
using bench::closed_orders;
using bench::ok;
namespace fs = std::filesystem;

// On the disk, then out of the page cache: the next read goes to the disk.
void drop_from_cache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    // A file that cannot be opened is skipped silently. main also passes the "-wal" file, which
    // SQLite normally removes when the last connection closes, so its absence is an ordinary case.
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Does one whole start within this process and returns its wall time in milliseconds. The store
// and the hub are locals, so every call opens the database anew; a failure throws, which ends the
// bench in main.
double start_ms(const fs::path& dir) {
    const auto t0 = std::chrono::steady_clock::now();
    auto db = store::Store::open(dir / "tavlo.db");
    if (!db) throw std::runtime_error("open: " + db.error().to_string());
    hub::HubConfig config{.token = hub::generate_token(), .store = *db, .data_dir = dir, .scheduled_backups = false};
    auto running = hub::start(std::move(config));
    if (!running) throw std::runtime_error("the hub did not start");
    // Taken before shutdown(), so that the time to stop does not count as part of the start.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (void)running->shutdown();
    return ms;
}

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty. With an
// even count the upper of the two middle values is returned: for 10, 20, 30, 40 the index is 4 / 2
// = 2, which gives 30.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long orders = argc > 1 ? std::atol(argv[1]) : 100000;
    // At least one round, because median() needs a value: text that is no number makes atoi return
    // 0, which becomes 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavlo-start-bench-{}", core::id::new_id());
    fs::create_directories(dir);
    try {
        {
            // The seeding store lives in this block alone and is gone before the first round opens
            // the file.
            auto db = bench::seeded(dir / "tavlo.db");
            closed_orders(db, orders);
        }
        const auto db_file = dir / "tavlo.db";
        std::vector<double> cold, warm;
        for (int i = 0; i < rounds; ++i) {
            // Needed in every round, since the start before it has read pages back into the cache.
            drop_from_cache(db_file);
            drop_from_cache(fs::path(db_file.string() + "-wal"));
            cold.push_back(start_ms(dir));
        }
        // No drop here: these rounds rely on the pages that the cold ones have just read.
        for (int i = 0; i < rounds; ++i) warm.push_back(start_ms(dir));
        std::printf("the hub's start on %ld closed orders (%.0f MB), median of %d:\n", orders,
                    static_cast<double>(fs::file_size(db_file)) / 1e6, rounds);
        std::printf("  cold  %8.1f ms\n  warm  %8.1f ms\n", median(cold), median(warm));
        std::printf("the start's check alone, cold:\n");
        drop_from_cache(db_file);
        auto t0 = std::chrono::steady_clock::now();
        ok(store::check_database_start(db_file), "start check");
        std::printf("  header, schema, roots  %8.1f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // The start check has read part of the file again, so the full check needs a drop of its
        // own to be cold.
        drop_from_cache(db_file);
        t0 = std::chrono::steady_clock::now();
        ok(store::check_database(db_file), "full check");
        std::printf("  every page (background) %7.1f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
