#pragma once
// A fresh temporary application directory per test; config's paths point into it and
// it is removed afterwards.

#include <filesystem>

#include <gtest/gtest.h>

namespace testing_support {

class TempDataDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path app_dir_;
};

// A new empty directory under the system's temporary directory.
std::filesystem::path make_temp_dir(const char* prefix);

}  // namespace testing_support
