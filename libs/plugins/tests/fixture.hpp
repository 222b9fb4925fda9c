#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::plugins::test {

namespace asio = boost::asio;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-plugins-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Every diagnostic line written while alive.
class Lines {
public:
    Lines() : capture_([this](std::string_view l) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(l);
    }) {}
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l == text;
        return n;
    }
    std::size_t starting(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.starts_with(prefix);
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log::ScopedCapture capture_;
};

// A store in a temporary folder, the hub's two executors (a two-thread
// io_context as the hub runs it, and a blocking pool), and the lines.
class Harness : public ::testing::Test {
protected:
    Harness() {
        auto opened = store::Store::open(dir.path() / "tavlo.db");
        if (!opened) throw std::runtime_error(opened.error().to_string());
        db.emplace(std::move(*opened));
        for (int i = 0; i < 2; ++i) io_threads.emplace_back([this] { io.run(); });
    }
    // Every task must have ended by now: a task still waiting is a task the
    // code under test failed to stop.
    ~Harness() override {
        work.reset();
        if (!eventually_stopped()) {
            ADD_FAILURE() << "tasks were still running at the end of the test";
            io.stop();
        }
        for (auto& t : io_threads) t.join();
        pool.join();
    }

    bool eventually_stopped() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!io.stopped() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return io.stopped();
    }

    Runtime runtime() { return Runtime{io.get_executor(), pool.get_executor()}; }
    const store::Store& store() const { return *db; }
    Ctx ctx(std::string_view plugin) { return Ctx(*db, plugin, pool.get_executor()); }

    // Runs a coroutine on the io_context and waits for its result.
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io, std::move(a), asio::use_future).get();
    }

    // Appends n events of the given entity in one transaction.
    void append(int n, const std::string& entity = "product") {
        auto tx = db->begin();
        for (int i = 0; i < n; ++i) {
            if (!store::events::append(*tx, entity + ".updated", entity, std::to_string(i), nlohmann::json::object()))
                throw std::runtime_error("append");
        }
        if (!tx->commit()) throw std::runtime_error("commit");
    }

    void set_enabled(const std::string& id, bool on) {
        auto tx = db->begin();
        if (!store::plugins::set_enabled(*tx, id, on, std::nullopt)) throw std::runtime_error("set_enabled");
        if (!tx->commit()) throw std::runtime_error("commit");
    }

    // Runs SQL that must succeed.
    void exec(const std::string& sql) {
        auto conn = db->pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        if (auto r = (*conn)->execute_script(sql); !r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
    }

    // Every byte of the database and its write-ahead log.
    std::string file_bytes() const {
        std::string all;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(dir.path() / (std::string("tavlo.db") + suffix), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }

    TempDir dir;
    Lines lines;
    std::optional<store::Store> db;
    asio::thread_pool pool{2};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> io_threads;
};

// Polls until pred() holds or the timeout passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace tavlo::plugins::test
