// Small helpers the tests share: a file's bytes, its status, the code text
// of some bytes, and a folder handed to the unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

// Writes `bytes` to `path`, its folders made first; a file that cannot be
// written stops the test's setup.
inline void Spit(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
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

// The header values a patch carries; the defaults unless given.
struct Header {
    std::string sw_ver = "Custom SW";
    std::string description = "Test";
    std::string author = "Vorendix by Kemrod";
};

// The console's echo of the header values.
inline std::string Echo(const Header& h = {}) {
    return "SW_Ver=" + h.sw_ver + "\r\nDescription=" + h.description + "\r\nAuthor=" + h.author + "\r\n";
}

// A whole patch file with `code_line` (start address, ":" and digits).
inline std::string PatchText(const std::string& code_line, const Header& h = {}) {
    return ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n" + Echo(h) + "[Patch_Code]\r\n" +
           code_line + "\r\n";
}

// The small example every table starts from, and its patch.
inline const harness::Tree kTestBin = {{"Test.bin", "\x12\x34"}};
inline const std::string kTestPatch = PatchText("03FC0000:1234");

// `tree` with the files of `more` added or replaced.
inline harness::Tree With(harness::Tree tree, const harness::Tree& more) {
    for (const auto& [path, bytes] : more) tree[path] = bytes;
    return tree;
}

// Hands a folder and everything in it to the unprivileged user.
inline void GiveToNobody(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), harness::kNobody, harness::kNobody), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), harness::kNobody, harness::kNobody), 0);
}

}  // namespace fixtures
