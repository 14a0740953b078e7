// A test that makes a Client without a temporary data folder of its own
// (test::TempHome) would write into the process's default one: it fails.

#include "private_environment.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class DataFolderCheck : public ::testing::Environment {
public:
    void TearDown() override
    {
        const std::filesystem::path root = tn::test::privateRoot();
        if (root.empty())
            return;
        std::error_code ignored;
        EXPECT_FALSE(std::filesystem::exists(root / "data" / "TalvoNesku", ignored))
            << "a Client used the default data folder: give the test a test::TempHome";
    }
};

[[maybe_unused]] ::testing::Environment* const check = ::testing::AddGlobalTestEnvironment(new DataFolderCheck);

} // namespace
