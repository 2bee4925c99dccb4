// Small helpers the tests share: a file's bytes, its status, the code text
// of some bytes, and a folder handed to the unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.hpp"

namespace fixtures {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void Spit(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline struct stat StatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The code text of `bytes`, one byte at a time, pad included.
inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    if (bytes.size() % 2) text += "00";
    return text;
}

// Hands a folder and everything in it to the unprivileged user.
inline void GiveToNobody(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), harness::kNobody, harness::kNobody), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), harness::kNobody, harness::kNobody), 0);
}

}  // namespace fixtures
