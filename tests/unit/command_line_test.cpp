/*
 * Checks ParseCommand against two tables of argument lists. Each accepted list must give a Command
 * whose mode, patch, image, out and length match its row. Each rejected list must give a
 * UsageError whose problem text matches word for word. The rows pin down the parser's rules: names
 * may stand before or after options, "--" lets a following dash-led word be a name, and "-" alone
 * is a name. --length takes its number as the next word or after "=", and --help or --version wins
 * over the other words given with it.
 */
#include "check/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using vorendix::check::Command;
using vorendix::check::Mode;
using vorendix::check::ParseCommand;
using vorendix::check::UsageError;

// Each row is an argument list and the Command it must give; an empty text or an empty length
// means the mode leaves that field empty.
TEST(CheckCommandLine, ModesAndTheirNames) {
    const struct {
        std::vector<std::string> args;
        Mode mode;
        std::string patch, image, out;
        // The largest unsigned 64-bit value is accepted as a length, while one more is rejected in
        // the UsageErrors table.
        std::optional<std::uint64_t> length;
    } cases[] = {
        {{"a.fpa"}, Mode::Check, "a.fpa", "", "", {}},
        {{"a.fpa", "a.bin"}, Mode::Compare, "a.fpa", "a.bin", "", {}},
        {{"--extract", "a.fpa", "o.bin"}, Mode::Extract, "a.fpa", "", "o.bin", {}},
        {{"a.fpa", "o.bin", "--extract", "--length", "3"}, Mode::Extract, "a.fpa", "", "o.bin", 3},
        {{"--length=18446744073709551615", "--extract", "a", "b"}, Mode::Extract, "a", "", "b", UINT64_MAX},
        {{"--", "-a.fpa"}, Mode::Check, "-a.fpa", "", "", {}},
        {{"-"}, Mode::Check, "-", "", "", {}},
        {{"x", "--help"}, Mode::Help, "", "", "", {}},
        {{"-h"}, Mode::Help, "", "", "", {}},
        {{"--version", "x", "y", "z"}, Mode::Version, "", "", "", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseCommand(c.args);
        // ASSERT ends the test at the first row that fails to parse, because std::get on the wrong
        // alternative would throw; the printed args name that row.
        ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << testing::PrintToString(c.args);
        const Command& command = std::get<Command>(parsed);
        EXPECT_EQ(command.mode, c.mode);
        EXPECT_EQ(command.patch, c.patch);
        EXPECT_EQ(command.image, c.image);
        EXPECT_EQ(command.out, c.out);
        EXPECT_EQ(command.length, c.length);
    }
}

// The problem texts are compared exactly, so any change of wording shows here. The --length rows
// show that only plain decimal digits within 64 bits are taken: a sign, a 0x prefix or one past
// the maximum is refused.
TEST(CheckCommandLine, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{}, "no PATCH given"},
        {{"a", "b", "c"}, "too many names: PATCH and IMAGE at most"},
        {{"--extract", "a"}, "--extract takes PATCH and OUT"},
        {{"--extract", "a", "b", "c"}, "--extract takes PATCH and OUT"},
        {{"--extract", "--extract", "a", "b"}, "--extract given twice"},
        {{"a", "--length", "3"}, "--length goes with --extract"},
        {{"--extract", "a", "b", "--length"}, "--length needs a number"},
        {{"--extract", "a", "b", "--length", "-1"}, "--length takes a whole number of bytes, not \"-1\""},
        {{"--extract", "a", "b", "--length=0x10"}, "--length takes a whole number of bytes, not \"0x10\""},
        {{"--extract", "a", "b", "--length=18446744073709551616"},
         "--length takes a whole number of bytes, not \"18446744073709551616\""},
        {{"--extract", "a", "b", "--length", "1", "--length", "1"}, "--length given twice"},
        {{"--check", "a"}, "no option --check"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseCommand(c.args);
        // As above, ASSERT keeps std::get from reaching the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << testing::PrintToString(c.args);
        EXPECT_EQ(std::get<UsageError>(parsed).problem, c.problem);
    }
}

}  // namespace
