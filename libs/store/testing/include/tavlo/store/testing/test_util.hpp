#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/store/migrations.hpp"
#include "tavlo/store/pool.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::test {

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-store-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A connection with the store's settings (foreign keys on).
inline Connection connect(const std::filesystem::path& file) {
    ConnectOptions options;
    options.filename = file;
    auto conn = open_connection(options);
    if (!conn) throw std::runtime_error(conn.error().to_string());
    return std::move(*conn);
}

// Applies the embedded migrations 1 to `version`.
inline void migrate_to(Connection& conn, std::int64_t version) {
    auto r = migrations::run(conn, migrations::all().first(static_cast<std::size_t>(version)));
    if (!r) throw std::runtime_error(r.error().to_string());
}

// Runs statements that must succeed (fixture rows).
inline void exec(Connection& conn, const std::string& sql) {
    auto r = conn.execute_script(sql);
    if (!r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
}

// The first column of every row, as text ("NULL" for NULL).
inline std::vector<std::string> column(Connection& conn, const std::string& sql) {
    auto st = conn.query(sql);
    if (!st) throw std::runtime_error(st.error().to_string() + " in: " + sql);
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) throw std::runtime_error(row.error().to_string());
        if (!*row) break;
        out.push_back(st->is_null(0) ? "NULL" : st->text(0));
    }
    return out;
}

// Every row of a query, its columns joined by '|' ("NULL" for NULL).
inline std::vector<std::string> rows(Connection& conn, const std::string& sql) {
    auto st = conn.query(sql);
    if (!st) throw std::runtime_error(st.error().to_string() + " in: " + sql);
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) throw std::runtime_error(row.error().to_string());
        if (!*row) break;
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            if (i) line += '|';
            line += st->is_null(i) ? "NULL" : st->text(i);
        }
        out.push_back(line);
    }
    return out;
}

inline std::int64_t scalar(Connection& conn, const std::string& sql) {
    auto st = conn.query(sql);
    if (!st) throw std::runtime_error(st.error().to_string() + " in: " + sql);
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st->int64(0);
}

// A test with a fresh, fully migrated database in its own folder.
class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = open(dir);

    static Store open(const TempDir& d) {
        auto s = Store::open(d / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        return std::move(*s);
    }
    std::vector<std::string> query(const std::string& sql) {
        auto conn = store.pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        return rows(**conn, sql);
    }
    void sql(const std::string& text) {
        auto r = Db(store).with([&](Connection& c) { return c.execute_script(text); });
        ASSERT_TRUE(r) << r.error().to_string() << " in " << text;
    }
    // Runs one change in its own transaction, committed only when it succeeds.
    template <class F>
    auto change(F&& f) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = f(Tx(*tx));
        if (r) {
            if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().to_string());
        }
        return r;
    }
};

}  // namespace tavlo::store::test
