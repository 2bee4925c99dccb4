// The x86-64 Linux build and another build (Windows under Wine, ARM under
// qemu-user), run over the end-to-end table's fixtures, must give the same
// console output, the same files, the same exit status and the same failure
// texts; so must their VorendixCheck over its table's fixtures.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "check_cases.hpp"
#include "end_to_end_cases.hpp"
#include "fixtures.hpp"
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

// Each row of VorendixCheck's table, its files in the current folder, run
// through both builds' VorendixCheck: the same answers, files, statuses and
// failure texts, each build's lines ended as its system ends them.
std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

class CheckParity : public testing::TestWithParam<check_cases::Case> {};

TEST_P(CheckParity, SameAsTheReferenceBuild) {
    const check_cases::Case& c = GetParam();
    const harness::Tool other = harness::CheckToolOf(harness::ToolUnderTest());
    if (other.IsWindows() && c.builds == check_cases::Builds::Linux) GTEST_SKIP() << "a row for the Linux builds only";
    if (other.IsWindows() && !c.unlike_on_windows.empty()) GTEST_SKIP() << c.unlike_on_windows;
    const harness::Run run = check_cases::RunOf(c);
    const harness::Outcome reference = harness::Execute(run, harness::CheckToolOf(ReferenceBuild()));
    const harness::Outcome outcome = harness::Execute(run, other);
    EXPECT_EQ(reference.status, outcome.status);
    EXPECT_EQ(reference.stdout_bytes, other.IsWindows() ? WithoutCr(outcome.stdout_bytes) : outcome.stdout_bytes);
    EXPECT_EQ(harness::ReadTree(reference.root / "elsewhere"), harness::ReadTree(outcome.root / "elsewhere"));
    EXPECT_EQ(reference.program_dir, outcome.program_dir);
    const std::string errors = other.IsWindows() ? WithoutCr(outcome.stderr_bytes) : outcome.stderr_bytes;
    EXPECT_EQ(ReportTexts(reference.stderr_bytes, other), ReportTexts(errors, other));
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckParity, testing::ValuesIn(check_cases::Cases()),
                         [](const testing::TestParamInfo<check_cases::Case>& info) { return info.param.name; });

}  // namespace
