// Small helpers the tests share: a file's bytes, its status, the code text
// of some bytes, and a folder handed to the unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Two upper-case digits for each of `bytes`: the tests' own rendering, kept
// apart from the product's.
inline std::string Digits(const std::string& bytes) {
    std::string text;
    for (const unsigned char b : bytes) {
        text += "0123456789ABCDEF"[b >> 4];
        text += "0123456789ABCDEF"[b & 15];
    }
    return text;
}

// The code text of `bytes`, one byte at a time, pad included.
inline std::string Hex(const std::string& bytes) { return Digits(bytes) + (bytes.size() % 2 ? "00" : ""); }

// Every byte value once, 00 to FF.
inline std::string AllBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// A deterministic input of `n` bytes.
inline std::string Image(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// The pattern of a whole failure report by the program `module`, whose second
// line is `failure` (a pattern, without its "."); the code location is the
// first group.
inline std::string ReportPattern(const std::string& failure, const std::string& module) {
    const std::string name = std::regex_replace(module, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
    return "Exception EInOutError in module " + name + " at ([0-9A-F]{8})\\.\r\n" + failure + "\\.\r\n\r\n";
}

// Whether `stderr_bytes` is exactly one report of `failure` (a pattern), by
// the build under test unless `module` is named.
inline testing::AssertionResult Reports(const std::string& stderr_bytes, const std::string& failure,
                                        const std::string& module = harness::ToolUnderTest().ModuleName()) {
    if (std::regex_match(stderr_bytes, std::regex(ReportPattern(failure, module)))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not a report of \"" << failure << "\" by " << module << ": " << stderr_bytes;
}

// Whether the last line of a text has its line end. A Config.ini whose last
// line has none makes the last lookup read on to the end of the file.
enum class LastLine { Ended, Open };

// Config.ini: the [MAIN] section with `keys` in order (but `left_out`),
// lines ended by CR LF, the last one as `last` says.
inline std::string ConfigText(const std::vector<std::pair<std::string, std::string>>& keys, LastLine last,
                              const std::string& left_out = "") {
    std::string text = "[MAIN]";
    for (const auto& [key, value] : keys) {
        if (key != left_out) text += "\r\n" + key + "=" + value;
    }
    return last == LastLine::Ended ? text + "\r\n" : text;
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

// A patch file up to its code line.
inline std::string PatchStart(const Header& h = {}) {
    return ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n" + Echo(h) + "[Patch_Code]\r\n";
}

// A whole patch file with `code_line` (start address, ":" and digits).
inline std::string PatchText(const std::string& code_line, const Header& h = {}) {
    return PatchStart(h) + code_line + "\r\n";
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
