// VorendixCheck run as a process, case by case, against every build as the
// end-to-end table runs: its files lie in the current folder, the program
// in a folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::Hex;
using harness::Tree;
using namespace std::string_literals;

const harness::Tool kVorendix = harness::ToolUnderTest();
const harness::Tool kCheck = harness::CheckToolOf(kVorendix);
const bool kWindows = kVorendix.IsWindows();
const std::string kEnd = kWindows ? "\r\n" : "\n";

const std::string kHeader = fixtures::PatchStart();
const std::string kSummary = "StartAdr=03FC0000|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|";

std::string Patch(const std::string& bytes, const std::string& start = "03FC0000") {
    return kHeader + start + ":" + Hex(bytes) + "\r\n";
}

// Lines given with "|" between them, each ended as the build ends a line.
std::string Lines(const std::string& text) {
    if (text.empty()) return "";
    std::string lines;
    std::size_t from = 0;
    for (std::size_t comma = text.find('|'); ; comma = text.find('|', from)) {
        lines += text.substr(from, comma - from) + kEnd;
        if (comma == std::string::npos) return lines;
        from = comma + 1;
    }
}

// A file of the current folder, in the harness's terms (it lays files out
// from the program folder).
const std::string kHere = "../elsewhere/";

std::string Usage() {
    return "Usage: VorendixCheck PATCH" + kEnd + "       VorendixCheck PATCH IMAGE" + kEnd +
           "       VorendixCheck --extract PATCH OUT [--length N]" + kEnd + "       VorendixCheck --help | --version" +
           kEnd;
}

enum class Builds { All, Linux };

struct CheckCase {
    std::string name;
    std::vector<std::string> args;
    Tree here;                 // the current folder's files before the run
    int status = 0;
    std::string output;        // standard output, lines with "|" between them
    std::string errors;        // standard error, exactly
    std::optional<Tree> after; // the current folder afterwards; unchanged when not given
    Builds builds = Builds::All;
    harness::StdoutTo stdout_to = harness::StdoutTo::File;
    std::optional<long> file_size_limit = {};
    std::function<void(const fs::path& here)> prepare = {};
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

const std::string kTwo = "\x12\x34";
const std::string kThree = "\x01\xAB\xFF";
const std::string kShaTwo = "3a103a4e5729ad68c02a678ae39accfbc0ae208096437401b7ceab63cca0622f";
const std::string kShaThreeAndPad = "5caf32e1d69726ee1f9eb72363a7e3dcdc4ed8e9be288fd339303bd0eeaa4145";
const std::string kShaThree = "16872390a95a7dba7454f10a94b73a37e321364ed751660307e66ce002d059d2";
const std::string kShaEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<CheckCase> Cases() {
    std::vector<CheckCase> cases;
    const Tree two = {{"Test.fpa", Patch(kTwo)}, {"Test.bin", kTwo}};
    const Tree three = {{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}};

    // The form and what the patch holds.
    cases.push_back({.name = "ChecksAPatch", .args = {"Test.fpa"}, .here = two,
                     .output = kSummary + "Bytes=2|SHA-256=" + kShaTwo});
    cases.push_back({.name = "AnOddImageGivesBothReadings", .args = {"fw.fpa"}, .here = three,
                     .output = kSummary + "Bytes=4 or 3 (the last 00 may be the pad)|SHA-256=" + kShaThreeAndPad +
                               " (4 bytes)|SHA-256=" + kShaThree + " (3 bytes)"});
    cases.push_back({.name = "EmptyCodeText", .args = {"e.fpa"}, .here = {{"e.fpa", Patch("", "")}},
                     .output = "StartAdr=|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|Bytes=0|"
                               "SHA-256=" + kShaEmpty});
    cases.push_back({.name = "LastColonStartsTheCodeText", .args = {"c.fpa"},
                     .here = {{"c.fpa", kHeader + "A:B:1234\r\n"}},
                     .output = "StartAdr=A:B|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|Bytes=2|"
                               "SHA-256=" + kShaTwo});
    // Faults in the form: one line, status 1.
    const auto fault = [&](const std::string& name, const std::string& text, const std::string& line) {
        cases.push_back({.name = name, .args = {"bad.fpa"}, .here = {{"bad.fpa", text}}, .status = 1, .output = line});
    };
    fault("LineEndedByLfAlone", ";This Patch Generated Vorendix by Kemrod\n",
          "line 1, column 41: found LF, expected CR LF");
    fault("LowerCaseDigit", kHeader + "03FC0000:12ab\r\n", "line 7, column 12: found 'a', expected the upper-case digit 'A'");
    fault("OddCountOfDigits", kHeader + "03FC0000:123\r\n",
          "line 7, column 13: found CR after 3 digits, expected an even count of digits (two per byte)");
    fault("CutPatch", Patch(kTwo).substr(0, kHeader.size() + 11), "line 7, column 12: found the end of the file, expected CR LF");
    fault("BytesAfterTheLastLine", Patch(kTwo) + "\r\n", "line 8, column 1: found CR, expected the end of the file");
    fault("MissingLine", ";This Patch Generated Vorendix by Kemrod\r\nSW_Ver=\r\n",
          "line 2, column 1: found 'S', expected \"[Patch_Info]\"");

    // Compared with an image.
    cases.push_back({.name = "SameImage", .args = {"Test.fpa", "Test.bin"}, .here = two, .output = "Same image: 2 bytes"});
    cases.push_back({.name = "SameOddImageWithThePad", .args = {"fw.fpa", "fw.bin"}, .here = three,
                     .output = "Same image: 3 bytes and the pad byte 00"});
    cases.push_back({.name = "SameEmptyImage", .args = {"e.fpa", "e.bin"}, .here = {{"e.fpa", Patch("")}, {"e.bin", ""}},
                     .output = "Same image: 0 bytes"});
    cases.push_back({.name = "DiffersAtTheFirstByte", .args = {"Test.fpa", "x.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"x.bin", "\x13\x34"}}, .status = 1,
                     .output = "Differs at byte 0: the patch has 12, the image has 13"});
    cases.push_back({.name = "DiffersAtTheLastByte", .args = {"fw.fpa", "x.bin"},
                     .here = {{"fw.fpa", Patch(kThree)}, {"x.bin", "\x01\xAB\xFE"}}, .status = 1,
                     .output = "Differs at byte 2: the patch has FF, the image has FE"});
    cases.push_back({.name = "DiffersOnlyInLengthImageLonger", .args = {"Test.fpa", "x.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"x.bin", kTwo + "\x00\x00"s}}, .status = 1,
                     .output = "Differs in length: the patch holds 2 bytes, the image 4"});
    cases.push_back({.name = "DiffersOnlyInLengthImageShorter", .args = {"fw.fpa", "x.bin"},
                     .here = {{"fw.fpa", Patch(kThree)}, {"x.bin", "\x01\xAB"}}, .status = 1,
                     .output = "Differs in length: the patch holds 4 bytes (or 3 and the pad byte 00), the image 2"});
    // An image of odd length matches only where the code text's last byte is 00.
    cases.push_back({.name = "OddImageWithoutThePad", .args = {"Test.fpa", "x.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"x.bin", "\x12"}}, .status = 1,
                     .output = "Differs in length: the patch holds 2 bytes, the image 1"});
    cases.push_back({.name = "FaultBeforeComparing", .args = {"bad.fpa", "Test.bin"},
                     .here = {{"bad.fpa", kHeader + "0:1234\n"}, {"Test.bin", kTwo}}, .status = 1,
                     .output = "line 7, column 7: found LF, expected CR LF"});

    // Extracted.
    cases.push_back({.name = "ExtractsAnOddImageWithLength", .args = {"--extract", "fw.fpa", "out.bin", "--length", "3"},
                     .here = three, .output = "Wrote 3 bytes to out.bin",
                     .after = Tree{{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}, {"out.bin", kThree}}});
    cases.push_back({.name = "ExtractsEveryByteWithoutLength", .args = {"--extract", "fw.fpa", "out.bin"}, .here = three,
                     .output = "Wrote 4 bytes to out.bin",
                     .after = Tree{{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}, {"out.bin", kThree + "\0"s}}});
    cases.push_back({.name = "ExtractReplacesAnEarlierFile", .args = {"--extract", "Test.fpa", "Test.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"Test.bin", "older and longer"}},
                     .output = "Wrote 2 bytes to Test.bin", .after = two});
    cases.push_back({.name = "ExtractIntoASubfolder", .args = {"--extract", "Test.fpa", kWindows ? "sub\\o.bin" : "sub/o.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"sub/", ""}},
                     .output = "Wrote 2 bytes to "s + (kWindows ? "sub\\o.bin" : "sub/o.bin"),
                     .after = Tree{{"Test.fpa", Patch(kTwo)}, {"sub/", ""}, {"sub/o.bin", kTwo}}});
    cases.push_back({.name = "LengthNeitherCountNorOneLess", .args = {"--extract", "Test.fpa", "o.bin", "--length=0"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"o.bin", "kept"}}, .status = 1,
                     .output = "--length 0 is neither the code text's 2 bytes nor one less; o.bin is left as it was"});
    cases.push_back({.name = "FaultLeavesOutAsItWas", .args = {"--extract", "bad.fpa", "o.bin"},
                     .here = {{"bad.fpa", Patch(kTwo) + "x"}, {"o.bin", "kept"}}, .status = 1,
                     .output = "line 8, column 1: found 'x', expected the end of the file"});
    cases.push_back({.name = "OutIsThePatchItself", .args = {"--extract", "Test.fpa", "Test.fpa"},
                     .here = {{"Test.fpa", Patch(kTwo)}}, .status = 2,
                     .errors = "VorendixCheck: cannot write Test.fpa: File access denied." + kEnd});

    // Names are relative to the current folder, not to the program's.
    cases.push_back({.name = "PatchBesideTheProgramIsNotFound", .args = {"Test.fpa"}, .status = 2,
                     .errors = "VorendixCheck: cannot read Test.fpa: File not found." + kEnd,
                     .prepare = [](const fs::path& here) { fixtures::Spit(here / "../program/Test.fpa", Patch(kTwo)); }});
    cases.push_back({.name = "ParentFolderName", .args = {kWindows ? "..\\up.fpa" : "../up.fpa"},
                     .output = kSummary + "Bytes=2|SHA-256=" + kShaTwo,
                     .prepare = [](const fs::path& here) { fixtures::Spit(here / "../up.fpa", Patch(kTwo)); }});
    // Failures to read or write: status 2 and the report.
    cases.push_back({.name = "MissingImage", .args = {"Test.fpa", "none.bin"}, .here = {{"Test.fpa", Patch(kTwo)}},
                     .status = 2, .errors = "VorendixCheck: cannot read none.bin: File not found." + kEnd});
    cases.push_back({.name = "PatchIsAFolder", .args = {"dir.fpa"}, .here = {{"dir.fpa/", ""}}, .status = 2,
                     .errors = "VorendixCheck: cannot read dir.fpa: File access denied." + kEnd});
    cases.push_back({.name = "OutInAMissingFolder", .args = {"--extract", "Test.fpa", kWindows ? "no\\o.bin" : "no/o.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}}, .status = 2,
                     // Each system's own word for a missing folder.
                     .errors = "VorendixCheck: cannot write "s + (kWindows ? "no\\o.bin: Invalid filename." : "no/o.bin: File not found.") + kEnd});
    {
        const std::string big(300000, '\x5A');
        cases.push_back({.name = "ExtractMeetsAFileSizeLimit", .args = {"--extract", "big.fpa", "big.bin"},
                         .here = {{"big.fpa", Patch(big)}, {"big.bin", "earlier"}}, .status = 2,
                         .errors = "VorendixCheck: cannot write big.bin: Disk full." + kEnd, .builds = Builds::Linux,
                         .file_size_limit = 100000});
    }
    cases.push_back({.name = "StandardOutputFull", .args = {"Test.fpa"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: cannot write to standard output: Disk full." + kEnd,
                     .builds = Builds::Linux, .stdout_to = harness::StdoutTo::DevFull});

    // The command line.
    cases.push_back({.name = "NoArguments", .args = {}, .status = 2, .errors = "VorendixCheck: no PATCH given" + kEnd + Usage()});
    cases.push_back({.name = "UnknownOption", .args = {"-x", "Test.fpa"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: no option -x" + kEnd + Usage()});
    cases.push_back({.name = "LengthWithoutExtract", .args = {"Test.fpa", "--length", "2"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: --length goes with --extract" + kEnd + Usage()});
    cases.push_back({.name = "Version", .args = {"--version"}, .output = "VorendixCheck " VORENDIX_VERSION});
    return cases;
}

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, Run) {
    const CheckCase& c = GetParam();
    if (c.builds == Builds::Linux && kWindows) GTEST_SKIP() << "a row for the Linux builds only";
    harness::Run run{.args = c.args, .stdout_to = c.stdout_to, .file_size_limit = c.file_size_limit};
    for (const auto& [name, bytes] : c.here) run.files[kHere + name] = bytes;
    if (c.prepare) run.prepare = [&](const fs::path& program_dir) { c.prepare(program_dir / kHere); };
    const harness::Outcome outcome = harness::Execute(run, kCheck);
    EXPECT_EQ(outcome.status, c.status);
    if (c.stdout_to == harness::StdoutTo::File) {
        EXPECT_EQ(outcome.stdout_bytes, Lines(c.output));
    }
    EXPECT_EQ(outcome.stderr_bytes, c.errors);
    EXPECT_EQ(harness::ReadTree(outcome.root / "elsewhere"), c.after.value_or(c.here));
    // Nothing beside the program, nothing left in the temporary folder.
    if (!c.prepare) {
        EXPECT_EQ(outcome.program_dir, Tree{});
    }
    EXPECT_EQ(outcome.temp_dir, Tree{});
}

INSTANTIATE_TEST_SUITE_P(Table, Check, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(CheckHelp, NamesTheModesAndTheStatuses) {
    const harness::Outcome outcome = harness::Execute({.args = {"--help"}}, kCheck);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.stdout_bytes.starts_with(Usage())) << outcome.stdout_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("Exit status: 0"), std::string::npos);
    EXPECT_EQ(outcome.stdout_bytes.find(kWindows ? "\n\n" : "\r"), std::string::npos) << "lines end as the build's do";
    EXPECT_EQ(outcome.stderr_bytes, "");
}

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
    const std::size_t header = kHeader.size() + 2 + 2;  // "0:" and the last CR LF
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

}  // namespace
