// The x86-64 Linux build and another build (Windows under Wine, ARM under
// qemu-user), run over the end-to-end table's fixtures, must give the same
// console output, the same files, the same exit status and the same failure
// texts; so must their VorendixCheck.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "end_to_end_cases.hpp"
#include "fixtures.hpp"
#include "harness.hpp"

namespace {

using fixtures::AllBytes;
using harness::Run;

harness::Tool ReferenceBuild() { return {VORENDIX_DEFAULT_BINARY, {}}; }

// The failure report without what is each build's own: the module name and
// the code location; on Windows also the system's error number.
std::string ReportTexts(const std::string& report, const harness::Tool& tool) {
    std::string texts = std::regex_replace(report, std::regex("in module .* at [0-9A-F]{8}\\."), "in module * at *.");
    if (tool.IsWindows()) texts = std::regex_replace(texts, std::regex("I/O error [0-9]+\\."), "I/O error *.");
    return texts;
}

// Runs `run` through `tool`; empty when the machine cannot set it up.
std::optional<harness::Outcome> RunOn(const Run& run, const harness::Tool& tool, std::string& why_not) {
    try {
        harness::Outcome outcome = harness::Execute(run, tool);
        if (outcome.status != harness::kNoNamespace) return outcome;
        why_not = outcome.setup_failure;
    } catch (const harness::Unavailable& why) {
        why_not = why.what();
    }
    return std::nullopt;
}

// Each row of the end-to-end table, its fixture run through both builds.
class Parity : public testing::TestWithParam<end_to_end::Case> {};

TEST_P(Parity, SameAsTheReferenceBuild) {
    const end_to_end::Case& c = GetParam();
    const harness::Tool other = harness::ToolUnderTest();
    if (other.IsWindows() && !c.unlike_on_windows.empty()) GTEST_SKIP() << c.unlike_on_windows;
    for (const harness::Tool& tool : {ReferenceBuild(), other}) {
        if (const auto why = end_to_end::WhyNot(c, tool)) GTEST_SKIP() << *why;
    }
    std::string why_not;
    const std::optional<harness::Outcome> reference = RunOn(c.run, ReferenceBuild(), why_not);
    if (!reference) GTEST_SKIP() << why_not;
    const std::optional<harness::Outcome> outcome = RunOn(c.run, other, why_not);
    if (!outcome) GTEST_SKIP() << why_not;
    EXPECT_EQ(reference->status, outcome->status);
    EXPECT_EQ(reference->stdout_bytes, outcome->stdout_bytes);
    EXPECT_EQ(reference->program_dir, outcome->program_dir);
    EXPECT_EQ(ReportTexts(reference->stderr_bytes, other), ReportTexts(outcome->stderr_bytes, other));
}

INSTANTIATE_TEST_SUITE_P(Rows, Parity, testing::ValuesIn(end_to_end::Cases()),
                         [](const testing::TestParamInfo<end_to_end::Case>& info) {
                             return end_to_end::TestName(info.param.name);
                         });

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
    const std::string digits = fixtures::Digits(AllBytes());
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
