// The x86-64 Linux build and another build (Windows under Wine, ARM under
// qemu-user), run over the same fixtures, must give the same console
// output, the same files, the same exit status and the same failure texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using harness::Run;

harness::Tool ReferenceBuild() { return {VORENDIX_DEFAULT_BINARY, {}}; }

// The failure report without what is each build's own: the module name and
// the code location; on Windows also the system's error number.
std::string ReportTexts(const std::string& report, const harness::Tool& tool) {
    std::string texts = std::regex_replace(report, std::regex("in module .* at [0-9A-F]{8}\\."), "in module * at *.");
    if (tool.IsWindows()) texts = std::regex_replace(texts, std::regex("I/O error [0-9]+\\."), "I/O error *.");
    return texts;
}

void ExpectSameBehaviour(const Run& run) {
    SCOPED_TRACE(testing::PrintToString(run.args));
    const harness::Tool other = harness::ToolUnderTest();
    const harness::Outcome reference = harness::Execute(run, ReferenceBuild());
    const harness::Outcome outcome = harness::Execute(run, other);
    EXPECT_EQ(reference.status, outcome.status);
    EXPECT_EQ(reference.stdout_bytes, outcome.stdout_bytes);
    EXPECT_EQ(reference.program_dir, outcome.program_dir);
    EXPECT_EQ(ReportTexts(reference.stderr_bytes, other), ReportTexts(outcome.stderr_bytes, other));
}

using namespace std::string_literals;
using harness::Utf16;


std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

TEST(Parity, SameOutputForTheSameFixtures) {
    const std::string config =
        "[MAIN]\r\nSW_Ver= v1.0 \r\nDescription=\"quoted ; text\"\r\nAuthor=\xE4\xF6\xFC\r\nEnter=0x1\r\n";
    const harness::Run runs[] = {
        {.args = {}},
        {.args = {"03FC0000", "Test.bin"}, .files = {{"Test.bin", AllBytes()}}, .stdin_bytes = "\n"},
        {.args = {"03fc0000", "fw.rev.bin"}, .files = {{"fw.rev.bin", AllBytes() + "x"}, {"Config.ini", config}}},
        {.args = {"0", "empty.bin"}, .files = {{"empty.bin", ""}, {"Config.ini", "[MAIN]\nEnter=0\n"}}},
        {.args = {"0", "big.bin"}, .files = {{"big.bin", std::string(300001, '\x5A')}}},
        {.args = {"0", "Test.fpa"}, .files = {{"Test.fpa", "keep"}}},
        {.args = {"0", "Test.bin"}, .files = {{"Test.bin", "x"}, {"Test.fpa/", ""}}},
        {.args = {"0", std::string(255, 'n')}, .files = {{std::string(255, 'n'), "\x05"}}},
        {.args = {"0", "Test.bin"}, .files = {{"Test.bin", "x"}}, .stdout_to = harness::StdoutTo::ClosedPipe},
        // Names outside any code page, long paths, devices, a link to the program.
        {.args = {"1", "\xD0\xBF\xD0\xB0\xD1\x82\xD1\x87.bin"},
         .files = {{"\xD0\xBF\xD0\xB0\xD1\x82\xD1\x87.bin", "\x42"}},
         .program_folder = "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3"},
        {.args = {"1", "Test.bin"}, .files = {{"Test.bin", "\x43"}},
         .program_folder = std::string(150, 'a') + "/" + std::string(150, 'b')},
        {.args = {"1", "NUL"}},
        {.args = {"1", "com1.bin"}},
        {.args = {"1", "Test.bin"}, .files = {{"Test.bin", "\x44"}}, .started_through_link = true},
        // Config.ini in UTF-16, both byte orders, and a NUL inside a value.
        {.args = {"1", "Test.bin"},
         .files = {{"Test.bin", "\x45"}, {"Config.ini", Utf16("[MAIN]\r\nSW_Ver= \"v2\" \r\nEnter=0\r\n", true)}}},
        {.args = {"1", "Test.bin"},
         .files = {{"Test.bin", "\x46"}, {"Config.ini", Utf16("[MAIN]\r\nAuthor=big\r\nEnter=0\r\n", false)}}},
        {.args = {"1", "Test.bin"},
         .files = {{"Test.bin", "\x47"}, {"Config.ini", "[MAIN]\r\nAuthor=a \0b\r\nEnter=0\r\n"s}}},
    };
    for (const harness::Run& run : runs) ExpectSameBehaviour(run);
}

// Failures of the console, of writing and of reading.
TEST(Parity, SameFailures) {
    const std::string big(300000, '\x5A');
    std::vector<harness::Run> runs = {
        {.args = {"0", "Test.bin"}, .files = {{"Test.bin", "x"}}, .stdout_to = harness::StdoutTo::DevFull},
        {.args = {"0", "Test.bin"}, .files = {{"Test.bin", "x"}}, .stdout_to = harness::StdoutTo::ClosedPipe},
        {.args = {"0", "Test.bin"}, .prepare = [](const harness::fs::path& dir) {
             // Claims a whole page, delivers a few bytes.
             harness::fs::create_symlink("/sys/devices/system/cpu/online", dir / "Test.bin");
         }},
    };
    // Wine reports a file-size limit as a general failure, not as a full disk.
    if (!harness::ToolUnderTest().IsWindows()) {
        runs.push_back({.args = {"0", "big.bin"}, .files = {{"big.bin", big}, {"big.fpa", "earlier"}},
                        .file_size_limit = 200000});
    }
    for (const harness::Run& run : runs) ExpectSameBehaviour(run);
}

// VorendixCheck of both builds over the same files in the current folder:
// the same answers, files, statuses and failure texts, each build's lines
// ended as its system ends them.
std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

void ExpectSameCheck(const Run& run) {
    SCOPED_TRACE(testing::PrintToString(run.args));
    const harness::Tool other = harness::CheckToolOf(harness::ToolUnderTest());
    const harness::Outcome reference = harness::Execute(run, harness::CheckToolOf(ReferenceBuild()));
    const harness::Outcome outcome = harness::Execute(run, other);
    EXPECT_EQ(reference.status, outcome.status);
    EXPECT_EQ(reference.stdout_bytes, other.IsWindows() ? WithoutCr(outcome.stdout_bytes) : outcome.stdout_bytes);
    EXPECT_EQ(harness::ReadTree(reference.root / "elsewhere"), harness::ReadTree(outcome.root / "elsewhere"));
    const std::string errors = other.IsWindows() ? WithoutCr(outcome.stderr_bytes) : outcome.stderr_bytes;
    EXPECT_EQ(ReportTexts(reference.stderr_bytes, other), ReportTexts(errors, other));
}

TEST(Parity, SameChecks) {
    const std::string header = ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\nSW_Ver=\xE4 v1\r\n"
                               "Description=a=b\r\nAuthor=\r\n[Patch_Code]\r\n";
    std::string digits;
    for (int i = 0; i < 256; ++i) digits += "0123456789ABCDEF"[i / 16], digits += "0123456789ABCDEF"[i % 16];
    const std::string all = header + "03FC0000:" + digits + "\r\n";
    const std::string odd = header + "0x3fc:" + digits.substr(0, 254) + "00\r\n";  // 255 bytes and the pad
    const std::string here = "../elsewhere/";
    const harness::Run runs[] = {
        {.args = {"all.fpa"}, .files = {{here + "all.fpa", all}}},
        {.args = {"odd.fpa"}, .files = {{here + "odd.fpa", odd}}},
        {.args = {"bad.fpa"}, .files = {{here + "bad.fpa", header + "0:12ab\r\n"}}},
        {.args = {"bad.fpa"}, .files = {{here + "bad.fpa", all + "x"}}},
        {.args = {"all.fpa", "all.bin"}, .files = {{here + "all.fpa", all}, {here + "all.bin", AllBytes()}}},
        {.args = {"odd.fpa", "odd.bin"}, .files = {{here + "odd.fpa", odd}, {here + "odd.bin", AllBytes().substr(0, 255)}}},
        {.args = {"all.fpa", "odd.bin"}, .files = {{here + "all.fpa", all}, {here + "odd.bin", AllBytes().substr(0, 255)}}},
        {.args = {"all.fpa", "x.bin"}, .files = {{here + "all.fpa", all}, {here + "x.bin", AllBytes().substr(0, 99) + "?"}}},
        {.args = {"--extract", "odd.fpa", "odd.bin", "--length", "255"}, .files = {{here + "odd.fpa", odd}}},
        {.args = {"--extract", "odd.fpa", "odd.bin", "--length", "2"}, .files = {{here + "odd.fpa", odd}}},
        {.args = {"--extract", "all.fpa", "all.fpa"}, .files = {{here + "all.fpa", all}}},
        {.args = {"none.fpa"}},
        {.args = {"all.fpa", "none.bin"}, .files = {{here + "all.fpa", all}}},
        {.args = {"--version"}},
        {.args = {"--help"}},
        {.args = {"a", "b", "c"}},
        {.args = {"all.fpa"}, .files = {{here + "all.fpa", all}}, .stdout_to = harness::StdoutTo::ClosedPipe},
    };
    for (const harness::Run& run : runs) ExpectSameCheck(run);
}

}  // namespace
