#include "tavlo/store/store.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace tavlo::store {
namespace {

using test::TempDir;

TEST(Store, OpensNewFile) {
    TempDir dir;
    auto store = Store::open(dir / "tavlo.db");
    ASSERT_TRUE(store) << store.error().to_string();
}

}  // namespace
}  // namespace tavlo::store
