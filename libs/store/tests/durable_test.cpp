#include "tavlo/store/durable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The folders synced while it lives, as written.
class FolderSyncLog {
public:
    FolderSyncLog() {
        durable::watch([this](const fs::path& p) {
            std::lock_guard lock(mu_);
            synced_.push_back(p.lexically_normal());
        });
    }
    ~FolderSyncLog() { durable::watch(nullptr); }
    std::vector<fs::path> synced() {
        std::lock_guard lock(mu_);
        return synced_;
    }

private:
    std::mutex mu_;
    std::vector<fs::path> synced_;
};

TEST(DurableTest, EachNewFolderIsSyncedIntoItsParentBeforeTheNextIsMade) {
    test::TempDir dir;
    FolderSyncLog log;
    ASSERT_FALSE(durable::make_folders(dir / "a/b/c", 0700));
    EXPECT_THAT(log.synced(), ElementsAre(dir.path(), dir / "a", dir / "a/b"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Nothing to make, nothing to sync; a file in the way is said.
    ASSERT_FALSE(durable::make_folders(dir / "a/b"));
    EXPECT_EQ(log.synced().size(), 3u);
    std::ofstream(dir / "plain") << "x";
    EXPECT_EQ(durable::make_folders(dir / "plain/d"), std::make_error_code(std::errc::not_a_directory));
}

// A first start: the database's folder was just made; the file is on the
// disk in it, and the folder in its parent, before the store is handed out.
TEST(DurableTest, OpeningSyncsTheDatabaseFolderAndItsParent) {
    test::TempDir dir;
    ASSERT_FALSE(durable::make_folders(dir / "data"));
    FolderSyncLog log;
    auto store = Store::open(dir / "data/tavlo.db");
    ASSERT_TRUE(store) << store.error().to_string();
    const auto synced = log.synced();
    EXPECT_NE(std::find(synced.begin(), synced.end(), dir / "data"), synced.end());
    EXPECT_NE(std::find(synced.begin(), synced.end(), dir.path()), synced.end());
}

}  // namespace
}  // namespace tavlo::store
