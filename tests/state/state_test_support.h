#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards whatever the test did to it.
class TempDirTest : public ::testing::Test {
  protected:
    TempDir temp{"kivo-state-test"};
    fs::path root = temp.path();
};

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Entries whose names end in ".tmp", anywhere below dir.
inline std::vector<std::string> tempFilesIn(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= 4 && name.ends_with(".tmp"))
            found.push_back(it->path().string());
    }
    return found;
}
