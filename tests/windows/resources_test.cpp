// The Windows program carries its manifest and its version resource.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

TEST(Resources, ManifestAndVersionAreEmbedded) {
    const std::string exe = harness::ToolUnderTest().binary.string();
    const std::string table = harness::CommandOutput({"x86_64-w64-mingw32-objdump", "-p", exe});
    EXPECT_NE(table.find("Entry: ID: 0x000010"), std::string::npos) << "no version resource";
    EXPECT_NE(table.find("Entry: ID: 0x000018"), std::string::npos) << "no manifest";

    const harness::ScratchDir scratch("vorendix-rsrc");
    const std::string section = (scratch.path() / "rsrc").string();
    harness::CommandOutput({"x86_64-w64-mingw32-objcopy", "-O", "binary", "--only-section=.rsrc", exe, section});
    const std::string resources = fixtures::Slurp(section);
    for (const char* text : {"longPathAware", "asInvoker", "supportedOS"}) {
        EXPECT_NE(resources.find(text), std::string::npos) << text;
    }
    for (const char* text : {"Vorendix", VORENDIX_VERSION, "ProductName"}) {
        EXPECT_NE(resources.find(harness::Utf16(text, true, false)), std::string::npos) << text;
    }
}

}  // namespace

namespace {

// The program that ships has no fault seam: none of the calls only the seam
// makes is imported, and none of its settings is named in it; the test build
// beside it has both.
TEST(Resources, ShippedProgramCarriesNoFaultSeam) {
    const std::string shipped = harness::ToolUnderTest().binary.string();
    const std::string seam = (harness::ToolUnderTest().binary.parent_path() / "seam/Vorendix.exe").string();
    for (const std::string& program : {shipped, seam}) {
        const bool is_seam = program == seam;
        const std::string imports = harness::CommandOutput({"x86_64-w64-mingw32-objdump", "-p", program});
        EXPECT_EQ(imports.find("GetEnvironmentVariableA") != std::string::npos, is_seam) << program;
        EXPECT_EQ(imports.find("CreateFileA") != std::string::npos, is_seam) << program;
        const std::string strings = harness::CommandOutput({"strings", program});
        EXPECT_EQ(strings.find("VORENDIX_FAULT") != std::string::npos, is_seam) << program;
    }
}

}  // namespace
