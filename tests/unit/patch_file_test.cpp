/*
 * Checks small patch-file helpers against tables: the upper-case hex digits HexByte gives, the
 * patch name PatchFileName derives from an input name, and the key=value line HeaderLine builds.
 */
#include "patch/patch_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using vorendix::patch::HexByte;
using vorendix::patch::PatchFileName;

// At least two digits and no upper limit: 256 gives three digits and the largest 64-bit value
// gives sixteen.
TEST(HexByte, GivesAtLeastTwoUpperCaseDigits) {
    const struct { std::uint64_t value; const char* digits; } cases[] = {
        {0, "00"}, {10, "0A"}, {15, "0F"}, {16, "10"}, {171, "AB"}, {255, "FF"},
        {256, "100"}, {0xABCDEF, "ABCDEF"}, {0xFFFFFFFFFFFFFFFFull, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexByte(c.value), c.digits) << c.value;
}

// The name is cut at the first dot of the whole path, even one in a folder ("data.new\\fw.bin"
// gives "data.fpa"). When nothing stands before that dot, the name falls back to OutFile.fpa.
TEST(PatchFileName, KeepsTheTextBeforeTheFirstDot) {
    const struct { const char* input; const char* patch; } cases[] = {
        {"Test.bin", "Test.fpa"},
        {"Test", "Test.fpa"},
        {"fw.rev.bin", "fw.fpa"},
        {"sub\\Test.bin", "sub\\Test.fpa"},
        {"sub/Test.bin", "sub/Test.fpa"},
        {"data.new\\fw.bin", "data.fpa"},
        {"Test.fpa", "Test.fpa"},
        {".bin", "OutFile.fpa"},
        {".\\Test.bin", "OutFile.fpa"},
        {"..\\fw.bin", "OutFile.fpa"},
        {"", "OutFile.fpa"},
    };
    for (const auto& c : cases) EXPECT_EQ(PatchFileName(c.input), c.patch) << c.input;
}

// The value follows "=" as given, with no quoting of "=", ";" or brackets, and may be empty.
TEST(HeaderLine, CarriesTheValueUnchanged) {
    EXPECT_EQ(vorendix::patch::HeaderLine("SW_Ver", ""), "SW_Ver=");
    EXPECT_EQ(vorendix::patch::HeaderLine("Author", "a=b;[c]"), "Author=a=b;[c]");
}

}  // namespace
