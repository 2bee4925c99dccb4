// VorendixCheck run as a process, case by case, against every build as the
// end-to-end table runs: its files lie in the current folder, the program
// in a folder of its own. The rows are in check_cases.cpp, which the parity
// test runs through two builds too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "check_cases.hpp"
#include "fixtures.hpp"
#include "harness.hpp"

namespace {

using harness::Tree;

using check_cases::kHere;

const harness::Tool kVorendix = harness::ToolUnderTest();
const harness::Tool kCheck = harness::CheckToolOf(kVorendix);
const bool kWindows = kVorendix.IsWindows();
const std::string kEnd = kWindows ? "\r\n" : "\n";

class Check : public testing::TestWithParam<check_cases::Case> {};

TEST_P(Check, Run) {
    const check_cases::Case& c = GetParam();
    if (c.builds == check_cases::Builds::Linux && kWindows) GTEST_SKIP() << "a row for the Linux builds only";
    const harness::Outcome outcome = harness::Execute(check_cases::RunOf(c), kCheck);
    EXPECT_EQ(outcome.status, c.status);
    if (c.verify_output) {
        c.verify_output(outcome.stdout_bytes);
    } else if (c.stdout_to == harness::StdoutTo::File) {
        EXPECT_EQ(outcome.stdout_bytes, check_cases::Lines(c.output));
    }
    EXPECT_EQ(outcome.stderr_bytes, c.errors);
    EXPECT_EQ(harness::ReadTree(outcome.root / "elsewhere"), c.after.value_or(c.here));
    // Nothing beside the program, nothing left in the temporary folder.
    if (!c.prepare) {
        EXPECT_EQ(outcome.program_dir, Tree{});
    }
    EXPECT_EQ(outcome.temp_dir, Tree{});
}

INSTANTIATE_TEST_SUITE_P(Table, Check, testing::ValuesIn(check_cases::Cases()),
                         [](const testing::TestParamInfo<check_cases::Case>& info) { return info.param.name; });

// The round trip: the patch Vorendix writes for a seeded random image is the
// same image to VorendixCheck, and --extract with --length gives it back,
// for every size from 0 to 300 and sizes where the pieces the check reads
// in end: the image's (512 KiB), the patch's (1 MiB), and the code text it
// holds back (256 KiB). Under an emulator or Wine, where each run is slow,
// every size up to 12 and the boundaries.
TEST(CheckRoundTrip, VorendixCheckGivesBackEveryImageVorendixWrote) {
    const bool slow = kWindows || kVorendix.IsEmulated();
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= (slow ? 12u : 300u); ++n) sizes.push_back(n);
    const std::size_t header = fixtures::PatchStart().size() + 2 + 2;  // "0:" and the last CR LF
    for (std::size_t n = ((1u << 20) - header) / 2 - 3; n <= ((1u << 20) - header) / 2 + 2; ++n) sizes.push_back(n);
    for (const std::size_t n : {(1u << 19) - 1, 1u << 19, (1u << 19) + 1, (1u << 17) - 1, (1u << 17) + 1}) {
        sizes.push_back(n);
    }
    std::mt19937 random(2026);
    const Tree config = {{"Config.ini", fixtures::ConfigText({{"Enter", "0"}}, fixtures::LastLine::Ended)}};
    for (const std::size_t size : sizes) {
        std::string image(size, '\0');
        for (char& b : image) b = static_cast<char>(random());
        harness::Run write{.args = {"0", "fw.bin"}, .files = config};
        write.files["fw.bin"] = image;
        const harness::Outcome written = harness::Execute(write, kVorendix);
        ASSERT_EQ(written.status, 0) << size;
        const std::string patch = written.program_dir.at("fw.fpa");

        const Tree here = {{kHere + "fw.fpa", patch}, {kHere + "fw.bin", image}};
        const harness::Outcome compared = harness::Execute({.args = {"fw.fpa", "fw.bin"}, .files = here}, kCheck);
        EXPECT_EQ(compared.status, 0) << size << ": " << compared.stdout_bytes << compared.stderr_bytes;
        const std::string same = size % 2 ? "Same image: " + std::to_string(size) + " bytes and the pad byte 00"
                                          : "Same image: " + std::to_string(size) + " bytes";
        EXPECT_EQ(compared.stdout_bytes, same + kEnd) << size;

        const harness::Outcome extracted = harness::Execute(
            {.args = {"--extract", "fw.fpa", "out.bin", "--length", std::to_string(size)}, .files = here}, kCheck);
        EXPECT_EQ(extracted.status, 0) << size << ": " << extracted.stdout_bytes << extracted.stderr_bytes;
        const Tree after = harness::ReadTree(extracted.root / "elsewhere");
        ASSERT_TRUE(after.contains("out.bin")) << size;
        EXPECT_TRUE(after.at("out.bin") == image) << "size " << size << ": the image does not come back";
    }
}

// A patch of any size is read in little memory: a 32 MiB image and its
// 64 MiB patch are compared, and the image extracted, in 16 MiB of address
// space, a quarter of what the patch would take if held whole.
TEST(CheckMemory, StaysFlatUnderAnAddressSpaceLimit) {
    if (kWindows || kVorendix.IsEmulated()) GTEST_SKIP() << "the emulator itself needs far more address space";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time reserves far more address space";
#endif
    std::string image(32u << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
    const Tree here = {{kHere + "big.fpa", fixtures::PatchText("0:" + fixtures::Hex(image))}, {kHere + "big.bin", image}};
    const long limit = 16l << 20;
    const harness::Outcome compared = harness::Execute(
        {.args = {"big.fpa", "big.bin"}, .files = here, .address_space_limit = limit, .read_program_dir = false}, kCheck);
    EXPECT_EQ(compared.status, 0) << compared.stderr_bytes;
    EXPECT_EQ(compared.stdout_bytes, "Same image: " + std::to_string(image.size()) + " bytes" + kEnd);
    const harness::Outcome extracted =
        harness::Execute({.args = {"--extract", "big.fpa", "out.bin"}, .files = here, .address_space_limit = limit,
                          .read_program_dir = false},
                         kCheck);
    EXPECT_EQ(extracted.status, 0) << extracted.stderr_bytes;
    EXPECT_TRUE(fixtures::Slurp(extracted.root / "elsewhere" / "out.bin") == image) << "not the image";
}

}  // namespace
