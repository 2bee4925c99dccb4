// A Windows run under Wine can end before the tool has run at all: Wine's
// loader, which has no preloader here to hold its fixed addresses, gives up
// with status 1 when the page it keeps at 0x7ffe0000 is already taken. These
// tests hold that wine-run.sh makes such a start rare and says what happened,
// and that the harness makes again only a start that Wine ended so.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kWineGaveUp = "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n";

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The page taken before Wine's loader sets up its memory: status 1, no
// output, and Wine's line on standard error, where the tool writes none.
TEST(WineStart, TakenPageEndsTheStartWithWinesOwnLine) {
    const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = {{"Test.bin", "\x12"}},
                           .environment = {{"LD_PRELOAD", VORENDIX_LOADER_PROBE}, {"VORENDIX_TAKE_WINE_PAGE", "1"}}};
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_bytes, "");
    EXPECT_EQ(outcome.stderr_bytes, kWineGaveUp);
    EXPECT_EQ(outcome.program_dir, (harness::Tree{{"Test.bin", "\x12"}})) << "the tool ran";
}

// The kernel places the loader's heap anywhere in the GiB above the loader
// unless told not to: the heap starts at the same place in every start, well
// below Wine's page.
TEST(WineStart, LoaderHeapStartsAtOnePlaceBelowWinesPage) {
    const harness::ScratchDir scratch("vorendix-heap");
    const fs::path record = scratch.path() / "heap";
    for (int start = 0; start < 4; ++start) {
        harness::CommandOutput({"env", std::string("LD_PRELOAD=") + VORENDIX_LOADER_PROBE,
                                "VORENDIX_LOADER_HEAP=" + record.string(), VORENDIX_WINE, "--version"});
    }
    const std::vector<std::string> starts = Lines(record);
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), 1u) << "the heap moves between starts";
    // Far more room than the heap takes before Wine claims the page.
    EXPECT_LT(std::stoull(starts[0]) + (16ull << 20), 0x7ffe0000ull) << starts[0];
}

// Which runs the harness makes again: a fake emulator ends each with the
// status and the streams of a case, and counts its starts.
struct Case {
    std::string name;
    int status;
    std::string out;
    std::string err;
    int starts;  // 2: made once more
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WineStartRepeated : public testing::TestWithParam<Case> {};

TEST_P(WineStartRepeated, OnlyWhenWineEndedTheStart) {
    const Case& c = GetParam();
    const harness::ScratchDir scratch("vorendix-starts");
    const fs::path count = scratch.path() / "starts";
    const harness::Tool tool{harness::ToolUnderTest().binary,
                             {"/bin/sh", "-c", R"(echo >>"$STARTS"; printf %s "$OUT"; printf %s "$ERR" >&2; exit "$STATUS")",
                              "fake-wine"}};
    const harness::Run run{.args = {"0", "x.bin"},
                           .environment = {{"STARTS", count.string()}, {"OUT", c.out}, {"ERR", c.err},
                                           {"STATUS", std::to_string(c.status)}}};
    const harness::Outcome outcome = harness::Execute(run, tool);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.stderr_bytes, c.err);
    EXPECT_EQ(Lines(count).size(), static_cast<std::size_t>(c.starts));
}

const std::string kReport = "Exception EInOutError in module Vorendix.exe at 00401234.\r\nDisk full.\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WineStartRepeated,
    testing::Values(Case{"WineGaveUp", 1, "", kWineGaveUp, 2},
                    Case{"WineGaveUpWithAThreadNumber", 1, "",
                         "0024:err:virtual:virtual_map_user_shared_data failed to open the USD section: c0000034\n", 2},
                    // A silent status 1 is the tool's to answer for: it fails the test.
                    Case{"NothingAtAll", 1, "", "", 1},
                    Case{"TheToolsReportAfterWinesLine", 1, "", kWineGaveUp + kReport, 1},
                    Case{"TheBanner", 1, harness::kBanner, kWineGaveUp, 1},
                    Case{"AnotherStatus", 2, "", kWineGaveUp, 1}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
