/*
 * Holds the table of VorendixCheck rows. Cases builds each row's patch text from the fixture
 * header, its arguments and its expected status, output or errors. RunOf turns a row into a
 * harness run whose files sit in kHere, the current folder reached from the program folder. Lines
 * turns a row's "|"-separated output into text ended the way the build under test ends lines.
 * Every string that depends on the system is fixed once at load time from whether the tool under
 * test is a Windows build.
 */
#include "check_cases.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

namespace check_cases {

namespace {

namespace fs = std::filesystem;
using fixtures::Hex;
using harness::Tree;
using namespace std::string_literals;

const bool kWindows = harness::ToolUnderTest().IsWindows();
// A Windows build ends its own console lines with CR LF, other builds with LF. Patch files end
// lines with CR LF on every build.
const std::string kEnd = kWindows ? "\r\n" : "\n";

const std::string kHeader = fixtures::PatchStart();
const std::string kSummary = "StartAdr=03FC0000|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|";

// Appends the start, a colon and the hex code text to the fixture header, then ends with CR LF.
// Row 332 shows that "1234" gives the same hash as Patch(kTwo). Rows 326 and 401 show that an odd
// count of bytes gains a 00 pad byte, so kThree becomes four bytes.
std::string Patch(const std::string& bytes, const std::string& start = "03FC0000") {
    return kHeader + start + ":" + Hex(bytes) + "\r\n";
}

// Four usage lines, each ended by kEnd. They follow every command-line error below, and the help
// text must begin with them.
std::string Usage() {
    return "Usage: VorendixCheck PATCH" + kEnd + "       VorendixCheck PATCH IMAGE" + kEnd +
           "       VorendixCheck --extract PATCH OUT [--length N]" + kEnd + "       VorendixCheck --help | --version" +
           kEnd;
}

const std::string kTwo = "\x12\x34";
const std::string kThree = "\x01\xAB\xFF";
const std::string kShaTwo = "3a103a4e5729ad68c02a678ae39accfbc0ae208096437401b7ceab63cca0622f";
const std::string kShaThreeAndPad = "5caf32e1d69726ee1f9eb72363a7e3dcdc4ed8e9be288fd339303bd0eeaa4145";
const std::string kShaThree = "16872390a95a7dba7454f10a94b73a37e321364ed751660307e66ce002d059d2";
const std::string kShaEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Header values as a user may write them: a byte past ASCII, an "=" in a
// value, an empty value; and code texts of every byte value, one of them
// of odd length (127 bytes and the pad) under a start of any form.
const std::string kUnusualHeader = fixtures::PatchStart({.sw_ver = "\xE4 v1", .description = "a=b", .author = ""});
// The empty Author still shows as "Author=|", and the "=" inside the Description value is kept as
// it is.
const std::string kUnusualSummary = "StartAdr=03FC0000|SW_Ver=\xE4 v1|Description=a=b|Author=|";
const std::string kAll = kUnusualHeader + "03FC0000:" + Hex(fixtures::AllBytes()) + "\r\n";
// Here 127 bytes gain the pad and become 128. Their last byte is 00, so the check reports both
// readings under the start "0x3fc".
const std::string kOdd = kUnusualHeader + "0x3fc:" + Hex(fixtures::AllBytes().substr(0, 127)) + "\r\n";
const std::string kShaAll = "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880";
const std::string kShaOddAndPad = "3c5ea3e928f93643e6f570569916ba9f71560e7084413855b4a02dd75d383e02";
const std::string kShaOdd = "92ca0fa6651ee2f97b884b7246a562fa71250fedefe5ebf270d31c546bfea976";

}  // namespace

// Each row only describes a run. Cases sets up no files itself; RunOf and the harness lay them out
// later.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    const Tree two = {{"Test.fpa", Patch(kTwo)}, {"Test.bin", kTwo}};
    const Tree three = {{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}};

    // The form and what the patch holds.
    cases.push_back({.name = "ChecksAPatch", .args = {"Test.fpa"}, .here = two,
                     .output = kSummary + "Bytes=2|SHA-256=" + kShaTwo});
    // The three bytes become four with the pad. The last byte is 00, so the output gives both
    // counts and a hash for each.
    cases.push_back({.name = "AnOddImageGivesBothReadings", .args = {"fw.fpa"}, .here = three,
                     .output = kSummary + "Bytes=4 or 3 (the last 00 may be the pad)|SHA-256=" + kShaThreeAndPad +
                               " (4 bytes)|SHA-256=" + kShaThree + " (3 bytes)"});
    // An empty start and an empty code text are still well formed: StartAdr stays empty and
    // Bytes=0.
    cases.push_back({.name = "EmptyCodeText", .args = {"e.fpa"}, .here = {{"e.fpa", Patch("", "")}},
                     .output = "StartAdr=|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|Bytes=0|"
                               "SHA-256=" + kShaEmpty});
    // The text before the last colon is the start, so "A:B:1234" gives the start "A:B" and two
    // bytes of code.
    cases.push_back({.name = "LastColonStartsTheCodeText", .args = {"c.fpa"},
                     .here = {{"c.fpa", kHeader + "A:B:1234\r\n"}},
                     .output = "StartAdr=A:B|SW_Ver=Custom SW|Description=Test|Author=Vorendix by Kemrod|Bytes=2|"
                               "SHA-256=" + kShaTwo});
    cases.push_back({.name = "EveryByteValueUnderUnusualHeaderValues", .args = {"all.fpa"}, .here = {{"all.fpa", kAll}},
                     .output = kUnusualSummary + "Bytes=256|SHA-256=" + kShaAll});
    cases.push_back({.name = "OddCodeTextUnderAStartOfAnyForm", .args = {"odd.fpa"}, .here = {{"odd.fpa", kOdd}},
                     .output = "StartAdr=0x3fc|SW_Ver=\xE4 v1|Description=a=b|Author=|"
                               "Bytes=128 or 127 (the last 00 may be the pad)|SHA-256=" + kShaOddAndPad +
                               " (128 bytes)|SHA-256=" + kShaOdd + " (127 bytes)"});
    // Faults in the form: one line, status 1.
    const auto fault = [&](const std::string& name, const std::string& text, const std::string& line) {
        // Each fault row reads bad.fpa and expects status 1 with the one line that locates the
        // fault.
        cases.push_back({.name = name, .args = {"bad.fpa"}, .here = {{"bad.fpa", text}}, .status = 1, .output = line});
    };
    // The first line is 40 characters long, so its lone LF sits at column 41.
    fault("LineEndedByLfAlone", ";This Patch Generated Vorendix by Kemrod\n",
          "line 1, column 41: found LF, expected CR LF");
    fault("LowerCaseDigit", kHeader + "03FC0000:12ab\r\n", "line 7, column 12: found 'a', expected the upper-case digit 'A'");
    // The digits "123" fill columns 10 to 12, so the CR at column 13 ends an odd count of digits.
    fault("OddCountOfDigits", kHeader + "03FC0000:123\r\n",
          "line 7, column 13: found CR after 3 digits, expected an even count of digits (two per byte)");
    // The cut keeps "03FC0000:12", so the file ends at column 12 where CR LF was expected.
    fault("CutPatch", Patch(kTwo).substr(0, kHeader.size() + 11), "line 7, column 12: found the end of the file, expected CR LF");
    fault("BytesAfterTheLastLine", Patch(kTwo) + "\r\n", "line 8, column 1: found CR, expected the end of the file");
    fault("MissingLine", ";This Patch Generated Vorendix by Kemrod\r\nSW_Ver=\r\n",
          "line 2, column 1: found 'S', expected \"[Patch_Info]\"");
    // With the short start "0:", the digits "12" fill columns 3 to 4, so 'a' lands at column 5.
    fault("LowerCaseDigitAfterAShortStart", kUnusualHeader + "0:12ab\r\n",
          "line 7, column 5: found 'a', expected the upper-case digit 'A'");
    fault("ByteAfterAPatchOfEveryByteValue", kAll + "x", "line 8, column 1: found 'x', expected the end of the file");

    // Compared with an image.
    cases.push_back({.name = "SameImage", .args = {"Test.fpa", "Test.bin"}, .here = two, .output = "Same image: 2 bytes"});
    // An image one byte shorter than the code text matches when the code text's extra last byte is
    // 00.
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
    // The image shares the patch's two bytes and only adds zeros, so just the lengths are
    // reported.
    cases.push_back({.name = "DiffersOnlyInLengthImageLonger", .args = {"Test.fpa", "x.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"x.bin", kTwo + "\x00\x00"s}}, .status = 1,
                     .output = "Differs in length: the patch holds 2 bytes, the image 4"});
    // An odd patch names both of its readings, 4 bytes or 3 plus the pad, when its length differs
    // from the image's.
    cases.push_back({.name = "DiffersOnlyInLengthImageShorter", .args = {"fw.fpa", "x.bin"},
                     .here = {{"fw.fpa", Patch(kThree)}, {"x.bin", "\x01\xAB"}}, .status = 1,
                     .output = "Differs in length: the patch holds 4 bytes (or 3 and the pad byte 00), the image 2"});
    // An image of odd length matches only where the code text's last byte is 00.
    cases.push_back({.name = "OddImageWithoutThePad", .args = {"Test.fpa", "x.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"x.bin", "\x12"}}, .status = 1,
                     .output = "Differs in length: the patch holds 2 bytes, the image 1"});
    // The patch's form is checked before any comparison: "0:" and "1234" fill columns 1 to 6, and
    // the LF is at column 7.
    cases.push_back({.name = "FaultBeforeComparing", .args = {"bad.fpa", "Test.bin"},
                     .here = {{"bad.fpa", kHeader + "0:1234\n"}, {"Test.bin", kTwo}}, .status = 1,
                     .output = "line 7, column 7: found LF, expected CR LF"});
    cases.push_back({.name = "SameImageOfEveryByteValue", .args = {"all.fpa", "all.bin"},
                     .here = {{"all.fpa", kAll}, {"all.bin", fixtures::AllBytes()}},
                     .output = "Same image: 256 bytes"});
    // The pad 00 at byte 127 meets the image's 7F there, so a byte difference is reported rather
    // than a length one.
    cases.push_back({.name = "OddImageLongerThanAnOddCodeText", .args = {"odd.fpa", "odd.bin"},
                     .here = {{"odd.fpa", kOdd}, {"odd.bin", fixtures::AllBytes().substr(0, 255)}}, .status = 1,
                     .output = "Differs at byte 127: the patch has 00, the image has 7F"});
    // The last byte of kAll is FF, not 00, so a 255-byte image matches no reading and only the
    // length is reported.
    cases.push_back({.name = "OddImageOneShorterThanTheCodeText", .args = {"all.fpa", "odd.bin"},
                     .here = {{"all.fpa", kAll}, {"odd.bin", fixtures::AllBytes().substr(0, 255)}}, .status = 1,
                     .output = "Differs in length: the patch holds 256 bytes, the image 255"});
    // The image is shorter, but its "?" (3F) at byte 99 differs from the patch's 63 there. The
    // first differing byte is reported ahead of the length.
    cases.push_back({.name = "ShorterImageDiffersAtItsLastByte", .args = {"all.fpa", "x.bin"},
                     .here = {{"all.fpa", kAll}, {"x.bin", fixtures::AllBytes().substr(0, 99) + "?"}}, .status = 1,
                     .output = "Differs at byte 99: the patch has 63, the image has 3F"});

    // Extracted.
    cases.push_back({.name = "ExtractsAnOddImageWithLength", .args = {"--extract", "fw.fpa", "out.bin", "--length", "3"},
                     .here = three, .output = "Wrote 3 bytes to out.bin",
                     .after = Tree{{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}, {"out.bin", kThree}}});
    // Without --length, every decoded byte is written, the pad 00 included.
    cases.push_back({.name = "ExtractsEveryByteWithoutLength", .args = {"--extract", "fw.fpa", "out.bin"}, .here = three,
                     .output = "Wrote 4 bytes to out.bin",
                     .after = Tree{{"fw.fpa", Patch(kThree)}, {"fw.bin", kThree}, {"out.bin", kThree + "\0"s}}});
    // The earlier, longer file is replaced whole. Afterwards it holds exactly the two bytes, with
    // no old tail left.
    cases.push_back({.name = "ExtractReplacesAnEarlierFile", .args = {"--extract", "Test.fpa", "Test.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"Test.bin", "older and longer"}},
                     .output = "Wrote 2 bytes to Test.bin", .after = two});
    cases.push_back({.name = "ExtractIntoASubfolder", .args = {"--extract", "Test.fpa", kWindows ? "sub\\o.bin" : "sub/o.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"sub/", ""}},
                     .output = "Wrote 2 bytes to "s + (kWindows ? "sub\\o.bin" : "sub/o.bin"),
                     .after = Tree{{"Test.fpa", Patch(kTwo)}, {"sub/", ""}, {"sub/o.bin", kTwo}},
                     .unlike_on_windows = "the path's separator is each system's own"});
    // The "--length=0" form is also accepted. The only lengths allowed are 2 and 1, so 0 is
    // refused and o.bin keeps its text.
    cases.push_back({.name = "LengthNeitherCountNorOneLess", .args = {"--extract", "Test.fpa", "o.bin", "--length=0"},
                     .here = {{"Test.fpa", Patch(kTwo)}, {"o.bin", "kept"}}, .status = 1,
                     .output = "--length 0 is neither the code text's 2 bytes nor one less; o.bin is left as it was"});
    cases.push_back({.name = "LengthBeyondAnOddCodeText",
                     .args = {"--extract", "odd.fpa", "odd.bin", "--length", "255"},
                     .here = {{"odd.fpa", kOdd}},
                     .status = 1,
                     .output = "--length 255 is neither the code text's 128 bytes nor one less; "
                               "odd.bin is left as it was"});
    cases.push_back({.name = "LengthShortOfAnOddCodeText",
                     .args = {"--extract", "odd.fpa", "odd.bin", "--length", "2"},
                     .here = {{"odd.fpa", kOdd}},
                     .status = 1,
                     .output = "--length 2 is neither the code text's 128 bytes nor one less; "
                               "odd.bin is left as it was"});
    // The row gives no "after", so the folder must stay unchanged and o.bin keeps "kept".
    cases.push_back({.name = "FaultLeavesOutAsItWas", .args = {"--extract", "bad.fpa", "o.bin"},
                     .here = {{"bad.fpa", Patch(kTwo) + "x"}, {"o.bin", "kept"}}, .status = 1,
                     .output = "line 8, column 1: found 'x', expected the end of the file"});
    // Writing over the patch that is being read fails to write, with status 2 rather than 1.
    cases.push_back({.name = "OutIsThePatchItself", .args = {"--extract", "Test.fpa", "Test.fpa"},
                     .here = {{"Test.fpa", Patch(kTwo)}}, .status = 2,
                     .errors = "VorendixCheck: cannot write Test.fpa: File access denied." + kEnd});

    // Names are relative to the current folder, not to the program's.
    cases.push_back({.name = "PatchBesideTheProgramIsNotFound", .args = {"Test.fpa"}, .status = 2,
                     .errors = "VorendixCheck: cannot read Test.fpa: File not found." + kEnd,
                     .prepare = [](const fs::path& here) { fixtures::Spit(here / "../program/Test.fpa", Patch(kTwo)); }});
    // The patch is placed one level above the current folder, so a run of the form succeeds when
    // "../" resolves from there.
    cases.push_back({.name = "ParentFolderName", .args = {kWindows ? "..\\up.fpa" : "../up.fpa"},
                     .output = kSummary + "Bytes=2|SHA-256=" + kShaTwo,
                     .prepare = [](const fs::path& here) { fixtures::Spit(here / "../up.fpa", Patch(kTwo)); },
                     .unlike_on_windows = "the path's separator is each system's own"});
    // Failures to read or write: status 2 and the report.
    cases.push_back({.name = "MissingPatch", .args = {"none.fpa"}, .status = 2,
                     .errors = "VorendixCheck: cannot read none.fpa: File not found." + kEnd});
    cases.push_back({.name = "MissingImage", .args = {"Test.fpa", "none.bin"}, .here = {{"Test.fpa", Patch(kTwo)}},
                     .status = 2, .errors = "VorendixCheck: cannot read none.bin: File not found." + kEnd});
    cases.push_back({.name = "PatchIsAFolder", .args = {"dir.fpa"}, .here = {{"dir.fpa/", ""}}, .status = 2,
                     .errors = "VorendixCheck: cannot read dir.fpa: File access denied." + kEnd});
    // The "sub" folder is missing, and each system reports this with its own word. This row shows
    // why unlike_on_windows exists.
    cases.push_back({.name = "OutInAMissingFolder", .args = {"--extract", "Test.fpa", kWindows ? "no\\o.bin" : "no/o.bin"},
                     .here = {{"Test.fpa", Patch(kTwo)}}, .status = 2,
                     // Each system's own word for a missing folder.
                     .errors = "VorendixCheck: cannot write "s + (kWindows ? "no\\o.bin: Invalid filename." : "no/o.bin: File not found.") + kEnd,
                     .unlike_on_windows = "the path's separator and the word for a missing folder are each "
                                          "system's own"});
    {
        const std::string big(300000, '\x5A');
        // The 300000-byte image passes the 100000-byte file-size limit, which is set only on Linux
        // runs. The run must end with status 2 and a disk-full report.
        cases.push_back({.name = "ExtractMeetsAFileSizeLimit", .args = {"--extract", "big.fpa", "big.bin"},
                         .here = {{"big.fpa", Patch(big)}, {"big.bin", "earlier"}}, .status = 2,
                         .errors = "VorendixCheck: cannot write big.bin: Disk full." + kEnd, .builds = Builds::Linux,
                         .file_size_limit = 100000});
    }
    cases.push_back({.name = "StandardOutputFull", .args = {"Test.fpa"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: cannot write to standard output: Disk full." + kEnd,
                     .builds = Builds::Linux, .stdout_to = harness::StdoutTo::DevFull});
    // The statuses and the words match on both systems; only the error number differs.
    cases.push_back({.name = "StandardOutputClosed", .args = {"all.fpa"}, .here = {{"all.fpa", kAll}}, .status = 2,
                     // Each system's own number for a pipe nobody reads (Wine's: no reader connected).
                     .errors = "VorendixCheck: cannot write to standard output: I/O error "s +
                               (kWindows ? "233." : "32.") + kEnd,
                     .stdout_to = harness::StdoutTo::ClosedPipe});

    // The command line.
    cases.push_back({.name = "NoArguments", .args = {}, .status = 2, .errors = "VorendixCheck: no PATCH given" + kEnd + Usage()});
    cases.push_back({.name = "UnknownOption", .args = {"-x", "Test.fpa"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: no option -x" + kEnd + Usage()});
    cases.push_back({.name = "LengthWithoutExtract", .args = {"Test.fpa", "--length", "2"}, .here = two, .status = 2,
                     .errors = "VorendixCheck: --length goes with --extract" + kEnd + Usage()});
    // The row has no files, because too many names is reported before any file is read.
    cases.push_back({.name = "TooManyArguments",
                     .args = {"a", "b", "c"},
                     .status = 2,
                     .errors = "VorendixCheck: too many names: PATCH and IMAGE at most" + kEnd + Usage()});
    cases.push_back({.name = "HelpNamesTheModesAndTheStatuses", .args = {"--help"},
                     .verify_output = [](const std::string& shown) {
                         EXPECT_TRUE(shown.starts_with(Usage())) << shown;
                         EXPECT_NE(shown.find("Exit status: 0"), std::string::npos);
                         // Windows lines end in CR LF, so "\n\n" would mean a blank line ended by
                         // LF alone. On Linux, any CR at all would be foreign.
                         EXPECT_EQ(shown.find(kWindows ? "\n\n" : "\r"), std::string::npos)
                             << "lines end as the build's do";
                     }});
    // VORENDIX_VERSION is joined to the literal at compile time, so it must expand to a string
    // literal.
    cases.push_back({.name = "Version", .args = {"--version"}, .output = "VorendixCheck " VORENDIX_VERSION});
    return cases;
}


harness::Run RunOf(const Case& c) {
    // Only the arguments, the standard output target and the file-size limit go into the run. The
    // status, output, errors and after fields are for whoever checks the outcome.
    harness::Run run{.args = c.args, .stdout_to = c.stdout_to, .file_size_limit = c.file_size_limit};
    // Each file name is prefixed with kHere, so "Test.fpa" is laid out as "../elsewhere/Test.fpa"
    // from the program folder.
    for (const auto& [name, bytes] : c.here) run.files[kHere + name] = bytes;
    // The row's prepare is copied into the lambda, so the run stays valid after the row is gone.
    // The lambda hands prepare the current folder, not the program folder.
    if (c.prepare) run.prepare = [prepare = c.prepare](const fs::path& program_dir) { prepare(program_dir / kHere); };
    return run;
}

std::string Lines(const std::string& text) {
    // An empty text gives no lines at all, not one empty line.
    if (text.empty()) return "";
    std::string lines;
    std::size_t from = 0;
    // The piece after the last "|" is taken with substr(from, npos - from), which reads to the
    // end. Example on Linux: "a|b" gives "a\nb\n", so every line, the last included, ends with
    // kEnd.
    for (std::size_t comma = text.find('|'); ; comma = text.find('|', from)) {
        lines += text.substr(from, comma - from) + kEnd;
        if (comma == std::string::npos) return lines;
        from = comma + 1;
    }
}

}  // namespace check_cases
