/*
 * Tests two parts of the config reader. ParseNumber reads a number text into an optional signed
 * 32-bit value. ReadProfileString looks up a key through an IniReading whose two functions stand
 * in for the system. Those functions share the global stand_in: each case resets it before the
 * lookup and inspects it afterwards. That shows whether the text function was asked about Unicode
 * and how many file bytes were handed over.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vorendix::config::ParseNumber;

// An optional sign comes first, then a plain decimal or one prefix of "$", "0x", "0X", "x" or "X".
// Leading spaces are skipped, but a tab or any trailing character fails, and a sign or prefix with
// no digits gives nothing. "$0x1" fails, so a second prefix is not taken.
TEST(ParseNumber, ReadsTheEnterSpellings) {
    const struct { const char* text; std::optional<std::int32_t> value; } cases[] = {
        {"1", 1}, {"01", 1}, {"+1", 1}, {"$1", 1}, {"0x1", 1}, {"0X1", 1}, {"x1", 1}, {"X1", 1},
        {"0", 0}, {"2", 2}, {"-1", -1}, {"  7", 7}, {"$ff", 255}, {"-$10", -16}, {"-0x10", -16},
        {"+x1", 1}, {"$0x1", std::nullopt},
        {"", std::nullopt}, {"yes", std::nullopt}, {"1 ", std::nullopt}, {"1x", std::nullopt},
        {"0x", std::nullopt}, {"$", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
        {"12a", std::nullopt}, {"\t1", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

// Decimal text must fit int32 by value, but hex up to 32 bits wraps to its two's-complement value:
// $80000000 gives INT32_MIN, $FFFFFFFF gives -1, and $100000000 is refused. Leading zeros don't
// count against the width, so the nine digits of $000000001 read as 1.
TEST(ParseNumber, KeepsToTheSigned32BitRange) {
    const struct { const char* text; std::optional<std::int32_t> value; } cases[] = {
        {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN}, {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$7FFFFFFF", INT32_MAX}, {"$80000000", INT32_MIN}, {"$FFFFFFFF", -1},
        {"0xFFFFFFFF", -1}, {"$100000000", std::nullopt}, {"$000000001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
}

// The system's side of a lookup, stood in for: it fails, answers itself,
// or hands `file` over in pieces of three bytes, and notes what it was asked.
struct StandIn {
    // When set, the lookup returns this failure before doing anything else.
    std::optional<vorendix::Failure> failure;
    // When set, the lookup returns this text and hands no file bytes over.
    std::optional<std::string> answer;
    std::string file;
    // Compared with file.size() after the lookup to tell whether the rules stopped taking early.
    std::size_t handed = 0;            // bytes handed over
    std::optional<bool> unicode_text;  // what value_text was told, when it was asked
};
StandIn stand_in;

vorendix::Result<std::optional<std::string>> StandInRead(const std::string&, std::string_view, std::string_view,
                                                         std::string_view,
                                                         const vorendix::config::IniReading::Pieces& take) {
    if (stand_in.failure) return *stand_in.failure;
    if (stand_in.answer) return stand_in.answer;
    // Hands the file over in three-byte pieces, the last possibly shorter, until take returns
    // false. handed counts each piece before take sees it, so a refused piece still counts.
    while (stand_in.handed < stand_in.file.size()) {
        const std::string_view piece = std::string_view(stand_in.file).substr(stand_in.handed, 3);
        stand_in.handed += piece.size();
        if (!take(piece)) break;
    }
    // An empty optional means the system gave no answer, so the cases expect the value the rules
    // took from the handed bytes.
    return std::optional<std::string>();
}

std::string StandInText(std::string value, bool unicode) {
    // Records the flag, so a case can tell a text read as UTF-8 (the file that starts with the
    // mark) from one read otherwise, or from no question at all (key absent, system answer,
    // failure).
    stand_in.unicode_text = unicode;
    return value;
}

// A lookup feeds the bytes it is handed to the reading rules, stops taking
// them once the rules know the answer, and leaves the answer to the system
// where it gives one.
TEST(ReadProfileString, FeedsTheRulesWhatTheSystemHandsOver) {
    // Ten thousand bytes after the Author line make a file whose end is reached only if the rules
    // keep taking past the answer.
    const std::string kLongRest = "\r\n[Other]\r\n" + std::string(10000, 'x');
    const vorendix::Failure kNoFiles{vorendix::FailureKind::TooManyOpenFiles, 24, 0};
    const struct {
        const char* what;
        StandIn given;
        std::string value;                 // or the failure's kind below
        std::optional<bool> unicode_text;  // value_text's question, if asked
        bool read_to_the_end;
    } cases[] = {
        {"value", {.file = "[MAIN]\r\nAuthor = Me "}, "Me", false, true},
        {"value in UTF-8 with its mark", {.file = "\xEF\xBB\xBF[main]\nAuthor=\xC3\xA9"}, "\xC3\xA9", true, true},
        {"key absent", {.file = "[MAIN]\r\nSW_Ver=1\r\n"}, "dflt", std::nullopt, true},
        {"stops at the answer", {.file = "[MAIN]\r\nAuthor=Me" + kLongRest}, "Me", false, false},
        {"the system's answer", {.answer = "sys", .file = "[MAIN]\r\nAuthor=Me\r\n"}, "sys", std::nullopt, false},
        {"want of resources", {.failure = kNoFiles, .file = "[MAIN]\r\nAuthor=Me\r\n"}, "", std::nullopt, false},
    };
    const vorendix::config::IniReading reading = {StandInRead, StandInText};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copying the row in also resets handed to 0 and unicode_text to empty.
        stand_in = c.given;
        const vorendix::Result<std::string> value =
            vorendix::config::ReadProfileString(reading, "Config.ini", "MAIN", "Author", "dflt");
        // A system failure must come back as a failure of the same kind, not as the default value.
        if (c.given.failure) {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.failure().kind, vorendix::FailureKind::TooManyOpenFiles);
        } else {
            ASSERT_TRUE(value);
            EXPECT_EQ(value.value(), c.value);
        }
        EXPECT_EQ(stand_in.unicode_text, c.unicode_text);
        // With a failure or a system answer nothing is handed over, so those rows expect
        // read_to_the_end false.
        EXPECT_EQ(stand_in.handed == c.given.file.size(), c.read_to_the_end) << stand_in.handed;
    }
}

}  // namespace
