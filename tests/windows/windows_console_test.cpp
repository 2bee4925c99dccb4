// The Windows build's console writes on a pipe in non-blocking mode that is
// full for a moment: they wait for room, as a blocking pipe would make them.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

TEST(Console, WaitsForRoomOnAFullNonBlockingPipe) {
    // The helper gives the program the pipe and empties it after a moment.
    const harness::Tool tool{harness::ToolUnderTest().binary, {VORENDIX_WINE, VORENDIX_FILE_PROBE, "full-pipe"}};
    const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = fixtures::kTestBin,
                           .stdin_bytes = "\n"};
    const harness::Outcome outcome = harness::Execute(run, tool);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + fixtures::Echo() + harness::kPrompt);
    EXPECT_EQ(outcome.program_dir.count("Test.fpa"), 1u);
}

}  // namespace
