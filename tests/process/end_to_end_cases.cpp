// The end-to-end table's rows, shared by the table and the parity test.
#include "end_to_end_cases.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"

namespace end_to_end {

namespace {

using fixtures::AllBytes;
using fixtures::ConfigText;
using fixtures::Echo;
using fixtures::GiveToNobody;
using fixtures::Header;
using fixtures::Hex;
using fixtures::Image;
using fixtures::kTestBin;
using fixtures::kTestPatch;
using fixtures::LastLine;
using fixtures::PatchText;
using fixtures::StatOf;
using fixtures::With;

namespace fs = std::filesystem;
using harness::Run;
using harness::StdoutTo;
using harness::Tree;

// Fixed once when the table is built. Every row below that differs by build reads this value: path
// separators, the failure text under Wine, and which argument bytes arrive. A table built for one
// tool therefore does not fit the other.
const bool kWindows = harness::ToolUnderTest().IsWindows();

// A relative path in the form the build's own platform writes it.
std::string Native(std::string path) {
    // Only the Windows build gets backslashes, so "sub/Test.bin" becomes "sub\Test.bin" for it.
    // The Tree keys in the rows keep forward slashes, because they describe files, not arguments.
    if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

using harness::kBanner;
using harness::kPrompt;
using namespace std::string_literals;
using harness::Utf16;

// Builds a byte string from numbers, so values such as 0x00, 0x7F or 0xFF go in exactly as given.
// For example, Bytes({0x01, 0xAB, 0xFF}) is three bytes long.
std::string Bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// "/Config.ini", in the build's own form.
std::string ConfigName() { return Native("/Config.ini"); }

// A program folder whose Config.ini has a full path of `length` characters,
// as the build under test sees it ("Z:" in front under Wine).
std::string FolderForPath(std::size_t length) {
    // The length of the program folder's parent, taken as the length of this temporary-folder
    // pattern plus one separator. The count is right only while the folder made from the pattern
    // has a name as long as the pattern.
    const std::size_t root = (fs::temp_directory_path() / "vorendix-e2e-XXXXXX").string().size() + 1;
    // What is left for the folder's own name once three things are taken off: the parent,
    // "/Config.ini" (11 characters in either form) and, for the Windows build, two characters for
    // the drive. The subtraction is unsigned, so length must be at least their sum. Example on
    // Linux with a parent of 25: 259 - 25 - 11 = 223.
    std::size_t left = length - root - ConfigName().size() - (kWindows ? 2 : 0);
    std::string folder;
    // Cuts the name into pieces of 99 characters plus a slash, 100 in all, while more than 100
    // remain, so no single folder name grows long. With 223 left, the loop goes 223, then 123, and
    // stops at 23.
    for (; left > 100; left -= 100) folder += std::string(99, 'f') + "/";
    // The last piece takes what remains, so the result is exactly the starting `left` characters
    // long. For 223 that is two pieces of 100 and one of 23.
    return folder + std::string(left, 'f');
}

// A device node with the numbers of the null device, the test's own.
void MakeNullDevice(const fs::path& path) {
    // Creating a character device needs privilege. Where mknod fails, the row is reported through
    // harness::Unavailable with its reason, not as a failed expectation.
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        throw harness::Unavailable("no device node can be made here (mknod needs root)");
    }
}

// A socket file left where a server bound it.
void MakeSocket(const fs::path& path) {
    // A Unix stream socket. ASSERT_GE returns from this void function on failure, so bind is never
    // tried on a bad descriptor.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its ending NUL. The address was zero-filled and copy writes
    // at most one byte fewer than the buffer, so that NUL stays in place.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding is what makes the socket file appear at the path, and closing the descriptor does
    // not remove it. The patch name is left as a socket with no server behind it, which the rows
    // record as "socket".
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace

// Builds the whole table in one pass, in the order the rows are written. A row added through plain
// add keeps its default builds; add_linux and add_windows mark the row for one build before
// storing it.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Takes each row by value and moves it in, so the helpers below can change their copy before
    // it is stored.
    auto add = [&](Case c) { cases.push_back(std::move(c)); };
    // Marks the row for the Linux builds; WhyNot then gives a reason not to run it against a
    // Windows build.
    auto add_linux = [&](Case c) {
        c.builds = Builds::Linux;
        add(std::move(c));
    };
    // The Windows counterpart: WhyNot refuses these rows for any tool that is not a Windows build.
    auto add_windows = [&](Case c) {
        c.builds = Builds::Windows;
        add(std::move(c));
    };
    // Why the parity test leaves out a row whose argument is a path.
    const std::string kNativeForm = "the path is written in each system's own form";

    // Main paths.
    add({.name = "NoArguments", .run = {.args = {}}, .output = kBanner + kPrompt});
    // A start address alone converts nothing. The expected output is the banner and the prompt,
    // and no file is made.
    add({.name = "OneArgumentOnly", .run = {.args = {"03FC0000"}}, .output = kBanner + kPrompt});
    // The single line on standard input answers the prompt, and the patch is expected beside
    // Test.bin as Test.fpa.
    add({.name = "ConvertsWithDefaults", .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .stdin_bytes = "\n"}, .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    {
        // The fields come in the order the Config.ini below gives them: SW_Ver, Description,
        // Author. The description keeps its "=", ";" and brackets, and the empty Author stays
        // empty rather than falling back to a default.
        const Header h{"1.2.3", "a=b;c[d]", ""};
        const Tree files = With(kTestBin, {{"Config.ini",
            "[MAIN]\r\nSW_Ver=1.2.3\r\nDescription=a=b;c[d]\r\nAuthor=\r\nEnter=0\r\n"}});
        add({.name = "ConvertsWithConfigValues", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // The keys sit under another section, so the defaults apply. The prompt therefore appears
        // even though that section says Enter=0.
        const Tree files = With(kTestBin, {{"Config.ini", "[OTHER]\nSW_Ver=x\nEnter=0\n"}});
        add({.name = "OtherSectionIgnored", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{"Test.fpa", kTestPatch}})});
    }
    {
        // The name ends at its first dot; the values lose their blanks and
        // quotes, and keep their bytes past ASCII.
        const Header h{"v1.0", "quoted ; text", "\xE4\xF6\xFC"};
        // One byte more than AllBytes, so every byte value appears in the code line, followed by
        // the extra "x".
        const std::string input = AllBytes() + "x";
        // The patch name stops at the first dot of "fw.rev.bin", giving fw.fpa. The start address
        // stays lower case in the code line, and Enter=0x1 leaves the prompt in.
        const Tree files = {{"fw.rev.bin", input},
                            {"Config.ini", ConfigText({{"SW_Ver", " v1.0 "}, {"Description", "\"quoted ; text\""},
                                                       {"Author", "\xE4\xF6\xFC"}, {"Enter", "0x1"}},
                                                      LastLine::Ended)}};
        add({.name = "SecondDotBlanksQuotesAndHighBytes", .run = {.args = {"03fc0000", "fw.rev.bin"}, .files = files},
             .output = kBanner + Echo(h) + kPrompt,
             .after = With(files, {{"fw.fpa", PatchText("03fc0000:" + Hex(input), h)}})});
    }
    // Each pair is a value of Enter and whether the prompt is expected. "0", "2" and "-1" drop the
    // prompt; "1", its other spellings, other text and the empty value keep it. Names such as
    // "EnterIs_-1" contain characters that TestName escapes.
    for (const auto& [value, prompt] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"2", false}, {"-1", false}, {"1", true}, {"01", true}, {"+1", true},
             {"$1", true}, {"0x1", true}, {"x1", true}, {"yes", true}, {"", true}}) {
        // No arguments, so nothing is converted and the folder is expected unchanged; only the
        // prompt is under test.
        const Tree files = {{"Config.ini", "[MAIN]\nEnter=" + value + "\n"}};
        add({.name = "EnterIs_" + value, .run = {.args = {}, .files = files},
             .output = kBanner + (prompt ? kPrompt : ""), .after = files});
    }

    // Code line contents.
    const auto convert = [&](const std::string& name, const std::string& start, const std::string& input) {
        // Every convert row sets Enter=0, so the output is the banner and the echo with no prompt.
        // The patch is the default header over the start address, a colon and the input in hex.
        const Tree files = {{"fw.bin", input}, {"Config.ini", "[MAIN]\nEnter=0\n"}};
        add({.name = name, .run = {.args = {start, "fw.bin"}, .files = files}, .output = kBanner + Echo(),
             .after = With(files, {{"fw.fpa", PatchText(start + ":" + Hex(input))}})});
    };
    // An empty input still gives a patch; its code line is the start address and the colon alone.
    convert("EmptyInput", "03FC0000", "");
    // A single byte cannot fill a pair, so a 00 follows it. The subfolder row below shows the
    // same, where "\x01" becomes "0100".
    convert("OneByteIsPadded", "03FC0000", Bytes({0x7F}));
    convert("ThreeBytesArePadded", "03FC0000", Bytes({0x01, 0xAB, 0xFF}));
    // The start address is copied as typed, keeping its "0x" and lower case.
    convert("StartAdrKeptAsTyped", "0x03fc", Bytes({0x00, 0x0A}));
    // With an empty start address, the code line begins at the colon.
    convert("EmptyStartAdr", "", Bytes({0xFF}));
    // An odd size a little above 1 << 17, so the pad falls at the end of a large input.
    convert("OddInputOfTheOldBufferSize", "0", Image(131077));
    convert("EveryByteValueConverted", "03FC0000", AllBytes());
    // Around the sizes where the input streams through in more than one piece.
    for (const std::size_t size : {(1u << 19) - 1, 1u << 19, (1u << 19) + 1, (1u << 20) + 1, 3u << 20}) {
        // Sizes one below, at and one above 512 KiB, one above 1 MiB, and 3 MiB, each converted
        // with start address 0.
        convert("LargeInput" + std::to_string(size), "0", Image(size));
    }

    // Where the input and the patch file are.
    add({.name = "InputOnlyInCurrentDirectoryIsSilent",
         .run = {.args = {"0", "Test.bin"}, .prepare = [](const fs::path& dir) {
              // prepare gets the program folder, and the file goes only to its sibling
              // "elsewhere", the run's current folder. Nothing lies beside the program, so the row
              // expects no patch and no message.
              std::ofstream(dir.parent_path() / "elsewhere" / "Test.bin") << "x";
          }}, .output = kBanner + kPrompt});
    // An existing file named by its absolute path, with a drive letter on
    // Windows: one of the test's own, so that a tool that took the path as it
    // stands would put its patch beside it, not beside a file of the machine's.
    add({.name = "AbsoluteInputIsAppendedAndSilent",
         .run = {.args = {"0", harness::kRootMark + Native("/elsewhere/fw.bin")}, .prepare = [](const fs::path& dir) {
              // The file exists at this absolute path, yet the row expects no patch. The argument
              // is taken under the program folder, where nothing of that name lies.
              std::ofstream(dir.parent_path() / "elsewhere" / "fw.bin") << "x";
          }}, .output = kBanner + kPrompt, .verify = [](const fs::path& dir) {
             // If the path were taken as it stands, fw.fpa would appear here beside the test's own
             // file.
             EXPECT_FALSE(fs::exists(dir.parent_path() / "elsewhere" / "fw.fpa"));
         }});
    // A drive-letter path finds no file on either build and brings only the banner and the prompt.
    add({.name = "DriveLetterInputIsSilent", .run = {.args = {"0", "C:\\data\\fw.bin"}},
         .output = kBanner + kPrompt});
    // The patch goes beside the input in sub. The parity test leaves this row out because the
    // argument is written differently on each build.
    add({.name = "InputInSubfolder", .run = {.args = {"1", Native("sub/Test.bin")}, .files = {{"sub/Test.bin", "\x01"}}}, .output = kBanner + Echo() + kPrompt,
         .after = {{"sub/", ""}, {"sub/Test.bin", "\x01"}, {"sub/Test.fpa", PatchText("1:0100")}}, .unlike_on_windows = kNativeForm});
    // The name is cut at the first dot of the whole argument, folder included. "data.new/fw.bin"
    // gives "data", so data.fpa lands in the program folder, not in data.new.
    add({.name = "DotInFolderNameEndsTheName",
         .run = {.args = {"1", Native("data.new/fw.bin")}, .files = {{"data.new/fw.bin", "\x03"}}},
         .output = kBanner + Echo() + kPrompt,
         .after = {{"data.new/", ""}, {"data.new/fw.bin", "\x03"}, {"data.fpa", PatchText("1:0300")}}, .unlike_on_windows = kNativeForm});
    // Here the first dot is the first character, so the name before it is empty, and the patch is
    // expected as OutFile.fpa.
    add({.name = "DotFolderGivesOutFile", .run = {.args = {"1", Native("./Test.bin")}, .files = {{"Test.bin", "\x04"}}}, .output = kBanner + Echo() + kPrompt, .after = {{"Test.bin", "\x04"}, {"OutFile.fpa", PatchText("1:0400")}}, .unlike_on_windows = kNativeForm});
    // The same case: "../fw.bin" starts with a dot. The input lies outside the program folder, so
    // the expected tree lists only the new patch.
    add({.name = "InputInParentGivesOutFile", .run = {.args = {"1", Native("../fw.bin")}, .files = {{"../fw.bin", "\x02"}}}, .output = kBanner + Echo() + kPrompt, .after = {{"OutFile.fpa", PatchText("1:0200")}}, .unlike_on_windows = kNativeForm});
    // A folder with an input's name is not read: no patch, no message, and the folder stays empty.
    add({.name = "DirectoryAsInputIsSilent", .run = {.args = {"1", "dir.bin"}, .files = {{"dir.bin/", ""}}}, .output = kBanner + kPrompt, .after = {{"dir.bin/", ""}}});
    // Only a plain file is an input: a FIFO would hang the read, a device
    // would give no end or a wrong size.
    add({.name = "FifoAsInputIsSilent",
         .run = {.args = {"1", "pipe.bin"}, .prepare = [](const fs::path& dir) {
              ::mkfifo((dir / "pipe.bin").c_str(), 0644);
          }, .timeout_seconds = 20}, .output = kBanner + kPrompt, .after = {{"pipe.bin", "fifo"}}});
    // The link leads to an endless device, and the row expects it to be refused as an input
    // without being read. The timeout ends the run if it hangs instead.
    add({.name = "DeviceAsInputIsSilent",
         .run = {.args = {"1", "zero.bin"}, .prepare = [](const fs::path& dir) {
              fs::create_symlink("/dev/zero", dir / "zero.bin");
          }, .timeout_seconds = 20}, .output = kBanner + kPrompt, .after = {{"zero.bin", "-> /dev/zero"}}});
    // The patch is made in its own folder, whatever the current directory is.
    add({.name = "CurrentDirectoryOnAnotherFileSystem",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .cwd_on_other_file_system = true},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    // An earlier file at the patch name is overwritten with the new patch.
    add({.name = "EarlierPatchReplaced",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", "old"}})},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    // Only read access to the input is needed.
    add({.name = "ReadOnlyInputConverts",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
          .prepare = [](const fs::path& dir) { ::chmod((dir / "Test.bin").c_str(), 0444); }},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});

    // An earlier patch keeps what the user set on it.
    const Tree old_patch = With(kTestBin, {{"Test.fpa", "old"}});
    // old_patch and new_patch are shared by the rows below. old_patch is Test.bin with a
    // three-byte earlier patch; new_patch is the same folder after a successful run.
    const Tree new_patch = With(kTestBin, {{"Test.fpa", kTestPatch}});
    {
        // The tool runs as an unprivileged user after GiveToNobody. After the run, the patch must
        // still have mode 0600 and nobody as its owner.
        add_linux({.name = "EarlierPatchKeepsItsMode",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  ::chmod((dir / "Test.fpa").c_str(), 0600);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 // StatOf gives the patch's status after the run. The mask 07777 keeps only the
                 // permission and set-id bits, dropping the file type.
                 const struct stat info = StatOf(dir / "Test.fpa");
                 EXPECT_EQ(info.st_mode & 07777, 0600u);
                 EXPECT_EQ(info.st_uid, harness::kNobody);
             }});
        // The set-id bits of a user's own patch survive the new content,
        // shorter than the earlier one.
        add_linux({.name = "EarlierPatchKeepsItsSetIdBits",
             .run = {.args = {"03FC0000", "Test.bin"},
              .files = With(kTestBin, {{"Test.fpa", "earlier patch, longer than the new one: " + std::string(600, 'x')}}),
              .stdin_bytes = "\n",
              .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  // 06755 is set-user-ID, set-group-ID and rwxr-xr-x.
                  ASSERT_EQ(::chmod((dir / "Test.fpa").c_str(), 06755), 0);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 const struct stat info = StatOf(dir / "Test.fpa");
                 // All of these bits must survive, and the content must be exactly the new,
                 // shorter patch, with none of the earlier 600 x's left.
                 EXPECT_EQ(info.st_mode & 07777, 06755u);
                 EXPECT_EQ(info.st_uid, harness::kNobody);
                 EXPECT_EQ(info.st_gid, harness::kNobody);
             }});
        add_linux({.name = "EarlierPatchKeepsItsExtendedAttributes",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  // An extended attribute in the user namespace with a four-byte value. The
                  // assertion fails where the file system holds no such attributes.
                  ASSERT_EQ(::setxattr((dir / "Test.fpa").c_str(), "user.origin", "mine", 4, 0), 0);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 // Zero-filled and longer than the value, so the four bytes read stay NUL-ended
                 // for EXPECT_STREQ.
                 char value[16] = {};
                 // getxattr returns the value's length, 4, when the attribute came through the
                 // rewrite.
                 EXPECT_EQ(::getxattr((dir / "Test.fpa").c_str(), "user.origin", value, sizeof value), 4);
                 EXPECT_STREQ(value, "mine");
             }});
        // Mode 0444 refuses the unprivileged run. It must end with status 1 and leave "old" in
        // place.
        add_linux({.name = "ReadOnlyEarlierPatchRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  ::chmod((dir / "Test.fpa").c_str(), 0444);
              }, .as_unprivileged_user = true},
             .status = 1, .output = kBanner, .failure = "File access denied", .after = old_patch});
        // Root may write any file, as a plain open would; the mode stays.
        add_linux({.name = "ReadOnlyEarlierPatchReplacedByRoot",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  ::chmod((dir / "Test.fpa").c_str(), 0444);
              }}, .output = kBanner + Echo() + kPrompt, .after = new_patch, .verify = [](const fs::path& dir) {
                 // Root replaced the content, yet the mode is still 0444.
                 EXPECT_EQ(StatOf(dir / "Test.fpa").st_mode & 07777, 0444u);
             }, .root_only = true});
        // GiveToNobody is not called here; only Test.fpa is given to nobody. The row expects the
        // unprivileged run to write that file where it is.
        add_linux({.name = "WritablePatchInUnwritableFolderWrittenInPlace",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  ASSERT_EQ(::chown((dir / "Test.fpa").c_str(), harness::kNobody, harness::kNobody), 0);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch});
        // With no earlier patch and a folder the unprivileged user cannot write, the row expects
        // status 1 and no new file.
        add_linux({.name = "FreshPatchInUnwritableFolderRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .as_unprivileged_user = true},
             .status = 1, .output = kBanner, .failure = "File access denied", .after = kTestBin});
        // After GiveToNobody, Test.fpa goes back to root with mode 0666. The run as nobody is
        // expected to replace the content while owner 0 and mode 0666 stay as they were.
        add_linux({.name = "OwnerThatCannotBeKeptWrittenInPlace",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  ASSERT_EQ(::chown((dir / "Test.fpa").c_str(), 0, 0), 0);
                  ::chmod((dir / "Test.fpa").c_str(), 0666);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 const struct stat info = StatOf(dir / "Test.fpa");
                 EXPECT_EQ(info.st_uid, 0u);
                 EXPECT_EQ(info.st_mode & 07777, 0666u);
             }});
        const Tree linked = With(kTestBin, {{"patches/", ""}, {"patches/real.fpa", "old"}});
        add({.name = "SymbolicLinksToThePatchFollowed",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = linked, .prepare = [](const fs::path& dir) {
                  // Two links in a row: Test.fpa to step.fpa, and step.fpa to patches/real.fpa.
                  // The tree writes a link as "-> target"; the expected tree keeps both links and
                  // gives the new patch to real.fpa.
                  fs::create_symlink("patches/real.fpa", dir / "step.fpa");
                  fs::create_symlink("step.fpa", dir / "Test.fpa");
              }}, .output = kBanner + Echo() + kPrompt,
             .after = With(linked, {{"patches/real.fpa", kTestPatch}, {"step.fpa", "-> patches/real.fpa"},
                           {"Test.fpa", "-> step.fpa"}})});
        // The link leads to a file not made yet, in a folder that exists. The patch is expected at
        // patches/new.fpa, with the link unchanged.
        add({.name = "DanglingLinkGetsItsTarget",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"patches/", ""}}),
              .prepare = [](const fs::path& dir) { fs::create_symlink("patches/new.fpa", dir / "Test.fpa"); }}, .output = kBanner + Echo() + kPrompt,
             .after = With(kTestBin, {{"patches/", ""}, {"patches/new.fpa", kTestPatch}, {"Test.fpa", "-> patches/new.fpa"}})});
        // A failed run takes away the file the kernel made at a dangling
        // link's end, as it takes away everything else it made.
        {
            // The patch, not the console, passes the limit.
            const Tree input = {{"Test.bin", Image(1000)}, {"patches/", ""}};
            // A 1000-byte image gives a patch over 1000 bytes, since the code line alone has two
            // hex digits per byte. The size limit therefore stops the write with Disk full after
            // the echo. The expected tree keeps the link and has no patches/new.fpa.
            add_linux({.name = "DanglingLinksTargetGoesWithAFailedRun",
                 .run = {.args = {"03FC0000", "Test.bin"}, .files = input,
                  .prepare = [](const fs::path& dir) { fs::create_symlink("patches/new.fpa", dir / "Test.fpa"); },
                  .file_size_limit = 1000},
                 .status = 1, .output = kBanner + Echo(), .failure = "Disk full",
                 .after = With(input, {{"Test.fpa", "-> patches/new.fpa"}})});
        }
        // The kernel follows 40 links in a row, and no more: so does the tool.
        for (const int links : {40, 41}) {
            // The expected tree for a chain of `links` links ending at real.fpa.
            Tree chain = With(kTestBin, {{"real.fpa", "old"}});
            // Entries link1 to link(links-1) each point at the next one.
            for (int n = 1; n < links; ++n) chain["link" + std::to_string(n) + ".fpa"] = "-> link" + std::to_string(n + 1) + ".fpa";
            chain["link" + std::to_string(links) + ".fpa"] = "-> real.fpa";
            // link1 goes, because Test.fpa takes its place. For the first case that leaves
            // Test.fpa plus link2 to link40: 40 links in all.
            chain.erase("link1.fpa");
            chain["Test.fpa"] = "-> link2.fpa";
            // Makes on disk the same chain the expected tree describes. links is captured by
            // value, so the lambda stays valid after this loop turn ends.
            const auto make_chain = [links](const fs::path& dir) {
                fs::create_symlink("link2.fpa", dir / "Test.fpa");
                for (int n = 2; n < links; ++n) {
                    fs::create_symlink("link" + std::to_string(n + 1) + ".fpa", dir / ("link" + std::to_string(n) + ".fpa"));
                }
                fs::create_symlink("real.fpa", dir / ("link" + std::to_string(links) + ".fpa"));
            };
            // For 40 the patch is written through to real.fpa. For 41 the run is expected to fail
            // with Invalid filename, leaving the chain and "old" as they were.
            if (links == 40) {
                add_linux({.name = "FortyLinksToThePatchFollowed",
                     .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"real.fpa", "old"}}),
                      .stdin_bytes = "\n", .prepare = make_chain},
                     .output = kBanner + Echo() + kPrompt, .after = With(chain, {{"real.fpa", kTestPatch}})});
            } else {
                add_linux({.name = "FortyOneLinksRefused",
                     .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"real.fpa", "old"}}),
                      .prepare = make_chain},
                     .status = 1, .output = kBanner, .failure = "Invalid filename", .after = chain});
            }
        }
        // Only a plain file is replaced: never a device a link leads to, nor
        // a FIFO, a socket or a device at the patch name itself. The device is
        // the test's own, with the numbers of the null device.
        add_linux({.name = "LinkToADeviceRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"devices/", ""}}),
              .prepare = [](const fs::path& dir) {
                  // The device lies in devices/ and Test.fpa links to it; the row expects status 1
                  // and the node untouched.
                  MakeNullDevice(dir / "devices" / "null");
                  fs::create_symlink("devices/null", dir / "Test.fpa");
              }},
             .status = 1, .output = kBanner, .failure = "File access denied",
             .after = With(kTestBin, {{"devices/", ""}, {"devices/null", "char device"}, {"Test.fpa", "-> devices/null"}})});
        // Here the device node sits at the patch name itself.
        add_linux({.name = "DeviceAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { MakeNullDevice(dir / "Test.fpa"); }},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "char device"}})});
        // Opening a FIFO for writing would wait for a reader, so the timeout bounds the run if it
        // is opened.
        add_linux({.name = "FifoAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "Test.fpa").c_str(), 0666), 0); },
              .timeout_seconds = 20},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "fifo"}})});
        // MakeSocket leaves a bound socket file at Test.fpa; the row expects it to be refused and
        // left in place.
        add_linux({.name = "SocketAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { MakeSocket(dir / "Test.fpa"); }, .timeout_seconds = 20},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "socket"}})});
        // The link's folder does not exist, so no file can be made at its end. The expected
        // failure is Invalid filename, not access denied.
        add_linux({.name = "DanglingLinkIntoMissingFolderRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { fs::create_symlink("missing/new.fpa", dir / "Test.fpa"); }},
             .status = 1, .output = kBanner, .failure = "Invalid filename",
                   .after = With(kTestBin, {{"Test.fpa", "-> missing/new.fpa"}})});
        // A link to a folder leads to no plain file; it is expected to be refused, with the folder
        // left empty.
        add_linux({.name = "LinkToAFolderRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"patches/", ""}}),
              .prepare = [](const fs::path& dir) { fs::create_symlink("patches", dir / "Test.fpa"); }},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"patches/", ""}, {"Test.fpa", "-> patches"}})});
    }
    {
        // The read-only attribute refuses the patch to every user.
        add_windows({.name = "ReadOnlyAttributeRefusesEveryone",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch,
              .prepare = [](const fs::path& dir) { ::chmod((dir / "Test.fpa").c_str(), 0444); }},
             .status = 1, .output = kBanner, .failure = "File access denied", .after = old_patch});
        // A device answers to its name in every folder: "nul.d\fw.bin" would
        // make the patch NUL.fpa, which is the device, not a file.
        add_windows({.name = "DeviceNameAtThePatchNameRefused",
             .run = {.args = {"0", "nul.d\\fw.bin"}, .files = {{"nul.d/fw.bin", "\x01"}}},
             .status = 1, .output = kBanner, .failure = "File access denied",
             .after = {{"nul.d/", ""}, {"nul.d/fw.bin", "\x01"}}});
    }
    // Both names are the same file, so writing in place gives other.fpa the new patch as well. The
    // earlier 1000 x's are longer than the patch, and none of them may remain.
    add({.name = "HardLinkedPatchWrittenInPlace",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(old_patch, {{"Test.fpa", std::string(1000, 'x')}}),
          .prepare = [](const fs::path& dir) { fs::create_hard_link(dir / "Test.fpa", dir / "other.fpa"); }}, .output = kBanner + Echo() + kPrompt, .after = With(new_patch, {{"other.fpa", kTestPatch}})});

    // The input is never replaced.
    add({.name = "PatchNameIsInputRefused", .run = {.args = {"0", "Test.fpa"}, .files = {{"Test.fpa", "keep"}}},
         .status = 1, .output = kBanner, .failure = "File access denied", .after = {{"Test.fpa", "keep"}}});
    // Test.fpa is a second name of the input itself, so writing the patch there would destroy the
    // input. The row expects a refusal, with both names still holding Test.bin's bytes.
    add({.name = "HardLinkToInputRefused",
         .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .prepare = [](const fs::path& dir) {
              fs::create_hard_link(dir / "Test.bin", dir / "Test.fpa");
          }},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa", kTestBin.at("Test.bin")}})});
    // The same case through a symbolic link: the link stays and Test.bin is unchanged.
    add({.name = "SymbolicLinkToInputRefused",
         .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .prepare = [](const fs::path& dir) {
              fs::create_symlink("Test.bin", dir / "Test.fpa");
          }},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa", "-> Test.bin"}})});
    // A folder at the patch name is refused and left as it is.
    add({.name = "FolderWherePatchGoesRefused",
         .run = {.args = {"0", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa/", ""}})},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa/", ""}})});

    // Failures of the console and of writing.
    add({.name = "StdoutOnFullDevice", .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .stdout_to = StdoutTo::DevFull},
         .status = 1, .output = "", .failure = "Disk full", .after = kTestBin});
    // With the pipe's reader gone, no output arrives. The failure text is a pattern because each
    // system reports its own error number.
    add({.name = "StdoutReaderGone", .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .stdout_to = StdoutTo::ClosedPipe},
         .status = 1, .output = "", .failure = "I/O error [0-9]+", .after = kTestBin});  // each system's own number
    {
        // A 300000-byte image gives a patch far over the 200000-byte limit. The expected tree
        // keeps "earlier patch" as it was, and the failure text depends on the build.
        const Tree files = {{"big.bin", Image(300000)}, {"big.fpa", "earlier patch"}};
        // Wine reports the limit as a general failure, not as a full disk.
        add({.name = "FileSizeLimitKeepsEarlierPatch",
             .run = {.args = {"0", "big.bin"}, .files = files, .file_size_limit = 200000},
             .status = 1, .output = kBanner + Echo(),
             .failure = kWindows ? "I/O error [0-9]+" : "Disk full", .after = files,
             .unlike_on_windows = "Wine reports the limit as a general failure"});
    }
    // Reading stops short of the claimed size. The row expects a failure after the echo, with the
    // link left as it was.
    add({.name = "InputShorterThanItsSize",
         .run = {.args = {"0", "Test.bin"}, .prepare = [](const fs::path& dir) {
              // Kernel attribute files claim a whole page but deliver a few bytes.
              fs::create_symlink("/sys/devices/system/cpu/online", dir / "Test.bin");
          }},
         .status = 1, .output = kBanner + Echo(), .failure = "Read beyond end of file",
         .after = {{"Test.bin", "-> /sys/devices/system/cpu/online"}}});
    // Awkward surroundings.
    {
        // A folder in Config.ini's place counts as no configuration: defaults, the prompt, and a
        // patch.
        const Tree files = With(kTestBin, {{"Config.ini/", ""}});
        add({.name = "ConfigIsAFolder", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{"Test.fpa", kTestPatch}})});
    }
    // No timeout is set, so the row expects the run to finish on its own with the defaults,
    // leaving the FIFO in place.
    add({.name = "ConfigIsAFifoAndDoesNotHang",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .prepare = [](const fs::path& dir) {
              ::mkfifo((dir / "Config.ini").c_str(), 0644);
          }}, .output = kBanner + Echo() + kPrompt,
         .after = With(kTestBin, {{"Config.ini", "fifo"}, {"Test.fpa", kTestPatch}})});
    // A link to a device that never ends (a node of the test's own with the
    // numbers of /dev/zero): only a plain file is read, so the run does not
    // read it for ever, and gives the defaults.
    add_linux({.name = "ConfigIsALinkToAnEndlessDevice",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"devices/", ""}}),
          .prepare = [](const fs::path& dir) {
              // As in MakeNullDevice, the row is reported through harness::Unavailable where no
              // device node can be made.
              if (::mknod((dir / "devices" / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
                  throw harness::Unavailable("no device node can be made here (mknod needs root)");
              }
              // Config.ini is only a link; what would be read through it is the device.
              fs::create_symlink("devices/zero", dir / "Config.ini");
          }, .timeout_seconds = 20},
         .output = kBanner + Echo() + kPrompt,
         .after = With(kTestBin, {{"devices/", ""}, {"devices/zero", "char device"}, {"Config.ini", "-> devices/zero"},
                                  {"Test.fpa", kTestPatch}})});
    // The prompt is printed although standard input is closed, giving the same output as with no
    // arguments.
    add({.name = "NoStandardInputAtThePrompt", .run = {.args = {}, .close_stdin = true},
         .output = kBanner + kPrompt});
    // Under Wine the folder's name must survive the ANSI code page: no stray bytes.
    add({.name = "ProgramFolderWithSpacesAndNonAsciiBytes",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
          .program_folder = kWindows ? "my tools \xC3\xA9" : "my tools \xC3\xA9\xFF"},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    // 300 n's plus ".bin" is longer than the usual per-name limit, so no input is found and the
    // run stays silent.
    add({.name = "InputNameTooLongIsSilent", .run = {.args = {"0", std::string(300, 'n') + ".bin"}},
         .output = kBanner + kPrompt});
    {
        // The input's name fits; with ".fpa" added the patch name does not.
        const Tree files = {{std::string(255, 'n'), "\x05"}};
        // 255 characters with no dot, so the whole name is kept and ".fpa" makes it 259. The row
        // expects status 1 with Invalid filename, and the input untouched.
        add({.name = "PatchNameTooLongFails", .run = {.args = {"0", std::string(255, 'n')}, .files = files},
             .status = 1, .output = kBanner, .failure = "Invalid filename", .after = files});
    }
    {
        // Bytes 1 to 255, 255 in all. 0 is left out because an argument ends at a NUL.
        std::string every_byte;
        for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
        // Wine hands a Windows program its arguments through the ANSI code
        // page, so there only the ASCII bytes of an argument arrive as typed.
        const std::string start_adr = kWindows ? every_byte.substr(0, 0x7F) : every_byte;
        // Line ends cannot stand inside an INI value, nor blanks and quotes at its ends.
        std::string value = "<";
        // Drops CR and LF, leaving 253 bytes. The angle brackets around them keep blanks and
        // quotes away from the value's ends, making the value 255 bytes.
        for (const char c : every_byte) {
            if (c != '\r' && c != '\n') value += c;
        }
        value += ">";
        // The same value goes into all three header fields.
        const Header h{value, value, value};
        const Tree files = {{"fw.bin", "\x10"},
                            {"Config.ini", "[MAIN]\r\nSW_Ver=" + value + "\r\nDescription=" + value +
                                               "\r\nAuthor=" + value + "\r\nEnter=0\r\n"}};
        // The start address enters the code line as it arrived, before ":1000", which is the
        // single byte 0x10 and its pad.
        add({.name = "EveryByteValueCarriedThrough", .run = {.args = {start_adr, "fw.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"fw.fpa", PatchText(start_adr + ":1000", h)}})});
    }
    // Both builds read the same Config.ini in UTF-16, with a NUL ending a value.
    for (const bool little : {true, false}) {
        // The same header for both byte orders, so the two rows differ only in Config.ini's
        // encoding.
        const Header h{"2.0", "wide", "Someone"};
        const Tree files = With(kTestBin, {{"Config.ini", Utf16("[MAIN]\r\nSW_Ver=2.0\r\nDescription=wide\r\n"
                                                                "Author=Someone\r\nEnter=0\r\n", little)}});
        add({.name = little ? "ConfigInUtf16LittleEndian" : "ConfigInUtf16BigEndian",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h),
             .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // Only SW_Ver is set, so the description and author are the defaults. ' "v2" ' loses its
        // blanks and quotes to give v2.
        const Header h{"v2", "Test", "Vorendix by Kemrod"};
        const Tree files = {{"Test.bin", "\x45"}, {"Config.ini", Utf16("[MAIN]\r\nSW_Ver= \"v2\" \r\nEnter=0\r\n", true)}};
        add({.name = "ConfigInUtf16BlanksAndQuotes", .run = {.args = {"1", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("1:4500", h)}})});
    }
    {
        // "Custom SW" is the default SW_Ver. Author "a \0b" ends at the NUL, and the blank before
        // the NUL is kept, giving "a ".
        const Header h{"Custom SW", "Test", "a "};
        // The s suffix makes a std::string whose length counts the embedded NUL; a plain literal
        // would stop there.
        const Tree files = {{"Test.bin", "\x47"}, {"Config.ini", "[MAIN]\r\nAuthor=a \0b\r\nEnter=0\r\n"s}};
        add({.name = "BlankBeforeANulKept", .run = {.args = {"1", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("1:4700", h)}})});
    }
    {
        // "1.0\0beta" is read as "1.0", and a Description holding only a NUL is empty rather than
        // the default.
        const Header h{"1.0", "", "Me"};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver=1.0\0beta\r\n"
                                                          "Description=\0\r\nAuthor=Me\r\nEnter=0\r\n"s}});
        add({.name = "NulEndsAConfigValue", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    // Config.ini is read as the Windows reader reads it, on both builds.
    {
        // SW_Ver loses its vertical tab, tab, blanks and Ctrl-Z at the ends but keeps the double
        // blank inside. "" gives an empty description, 'x' loses its single quotes, and the first
        // Author wins over the second.
        const Header h{"Jane  Doe", "", "x"};
        // The form feed before "[MAIN]" and the Ctrl-Z after it still leave the section found.
        // "Enter=0\x1A" still means no prompt.
        const Tree files = With(kTestBin, {{"Config.ini", "\f[MAIN]\x1A\r\nSW_Ver=\v Jane  Doe \t\x1A \r\n"
                                                          "Description=\"\"\r\nAuthor='x'\r\nAuthor=no\r\n"
                                                          "Enter=0\x1A\r\n"}});
        add({.name = "ConfigBlanksQuotesAndCtrlZ", .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // SW_Ver is found although a NUL and "junk" follow its name. The description stays the
        // default "Test", so neither the bare Description line nor "Description=hidden" gives a
        // value. "Author \v=\fMe" gives Me.
        const Header h{"1.0", "Test", "Me"};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver\0junk=1.0\r\nDescription\r\n"
                                                          "Description=hidden\r\nAuthor \v=\fMe\r\nEnter=0"s}});
        // The last line, Enter=0, has no line end yet still takes effect: the output has no
        // prompt.
        add({.name = "ConfigKeyWithoutValueNulInANameNoFinalLineEnd", .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    // UTF-16: the characters at the edges of UTF-8's lengths, which Windows
    // gives in its code page; a last read that holds a single character.
    for (const bool little : {true, false}) {
        // Characters at the ends of UTF-8's one-, two- and three-byte ranges, and a surrogate pair
        // for the first four-byte character.
        const std::u16string edges = u"\x7F\x80\x7FF\x800\xFFFF\xD800\xDC00";
        // On Linux the header holds the UTF-8 form of the same characters, with the pair joined
        // into one four-byte sequence. On Windows 0x7F stays, and each of the six UTF-16 units
        // past ASCII becomes '?', the pair giving two.
        const Header h{kWindows ? "\x7F??????" : "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80",
                       "Test", "Vorendix by Kemrod"};
        // No line end follows Enter=0, so the file ends on the 0.
        const Tree files = With(kTestBin, {{"Config.ini", Utf16(u"[MAIN]\r\nSW_Ver=" + edges + u"\r\nEnter=0", little)}});
        add({.name = little ? "ConfigUtf16EdgesLittleEndian" : "ConfigUtf16EdgesBigEndian",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h),
             .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}}),
             .unlike_on_windows = "Windows gives the characters in its code page"});
    }
    {
        // 64 KiB and one character: the last read brings the "0" alone.
        const std::u16string text = u";" + std::u16string(32750, u'p') + u"\r\n[MAIN]\r\nEnter=0";
        // The text is 1 + 32750 + 2 + 6 + 2 + 7 = 32768 UTF-16 units, 65536 bytes, with "0" as the
        // last unit. With no arguments and Enter=0, the expected output is the banner alone.
        const Tree files = {{"Config.ini", Utf16(text, true)}};
        add({.name = "ConfigUtf16LastReadOneCharacter", .run = {.args = {}, .files = files},
             .output = kBanner, .after = files});
    }
    // Config.ini beside a program in a long folder, and through paths around
    // the classic limit of 260 characters.
    for (const auto& [name, length] : std::vector<std::pair<std::string, std::size_t>>{
             {"ConfigInAFolderOf300Characters", 300 + ConfigName().size()},
             {"ConfigThroughA259CharacterPath", 259},
             {"ConfigThroughA260CharacterPath", 260}}) {
        // The author is the path length, so each row's patch names the length it was built for.
        // For the first row on Linux that is 300 + 11 = 311.
        const Header h{"long", "folder", std::to_string(length)};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver=long\r\nDescription=folder\r\nAuthor=" +
                                                              std::to_string(length) + "\r\nEnter=0\r\n"}});
        // FolderForPath(length) chooses the program folder so that its Config.ini has a full path
        // of exactly that length.
        add({.name = name, .run = {.args = {"03FC0000", "Test.bin"}, .files = files, .program_folder = FolderForPath(length)}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // Descriptors run out just as Config.ini is to be opened: a failure, not the defaults.
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\nAuthor=Me\n"}});
        // With a limit of 5 descriptors, three of them the standard streams, the row expects
        // opening Config.ini to fail. The run should end with status 1 and Too many open files,
        // not the defaults.
        add_linux({.name = "ConfigOpenFailsForWantOfDescriptors",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = files, .open_files_limit = 5},
             .status = 1, .output = kBanner, .failure = "Too many open files", .after = files});
        // Started through a descriptor, the program still finds its folder.
        add_linux({.name = "StartedThroughADescriptor",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .started_through_descriptor = true}, .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
        // The running image's path, read where the name started says nothing,
        // is longer than the reading's first buffer.
        add_linux({.name = "StartedThroughADescriptorFromALongFolder",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .program_folder = std::string(120, 'p') + "/" + std::string(200, 'q'),
                     .started_through_descriptor = true}, .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    }
    // Without /proc, the program still finds its folder and replaces the
    // earlier patch, leaving nothing behind.
    add({.name = "ConvertsWithoutProc",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", "old"}}), .stdin_bytes = "\n",
          .hide_proc = true},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    // Started by a relative name from a folder since removed, without /proc:
    // the program's own path is not to be had, and that is reported.
    add({.name = "ProgramPathNotToBeHadIsReported",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .hide_proc = true,
          .started_from_deleted_folder = true},
         .status = 1, .output = kBanner, .failure = "File not found", .after = kTestBin});
    // A link to the program in another folder makes that folder the program's.
    add({.name = "StartedThroughALink",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .started_through_link = true},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    // Names beyond any code page, and paths beyond 260 characters.
    add({.name = "CyrillicProgramFolder",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .program_folder = "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3"}, .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    {
        const std::string name = "\xD0\xBF\xD0\xB0\xD1\x82\xD1\x87";  // "патч"
        const Tree files = {{name + ".bin", "\x42"}};
        // The patch name follows the input's, with .fpa in place of .bin.
        add({.name = "CyrillicInputFile", .run = {.args = {"1", name + ".bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{name + ".fpa", PatchText("1:4200")}})});
    }
    {
        // Three levels of 100 characters joined by two slashes: 302 characters.
        const std::string deep = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
        add({.name = "ProgramFolderBeyond260Characters",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .program_folder = deep},
             .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
        // The input's path is 302 + 9 = 311 characters. The expected tree lists each folder level,
        // and the patch sits beside the input in the deepest one.
        add({.name = "InputPathBeyond260Characters",
             .run = {.args = {"1", Native(deep + "/Test.bin")}, .files = {{deep + "/Test.bin", "\x43"}}},
             .output = kBanner + Echo() + kPrompt,
             .after = {{std::string(100, 'a') + "/", ""},
              {std::string(100, 'a') + "/" + std::string(100, 'b') + "/", ""},
              {deep + "/", ""},
              {deep + "/Test.bin", "\x43"},
              {deep + "/Test.fpa", PatchText("1:4300")}}, .unlike_on_windows = kNativeForm});
    }
    // Device names are no input files, on either build.
    for (const std::string device : {"NUL", "nul.bin", "AUX", "Con", "con.txt", "PRN", "COM1", "com1.bin", "lpt1.bin"}) {
        // Each name, with or without an extension and in any case, is expected to bring only the
        // banner and the prompt.
        add({.name = "DeviceName_" + device, .run = {.args = {"0", device}}, .output = kBanner + kPrompt});
    }
    return cases;
}

// Gives the reason a row cannot run against this tool here, or nothing when it can. The checks run
// in order, and the first that matches supplies the reason.
std::optional<std::string> WhyNot(const Case& c, const harness::Tool& tool) {
    if (c.builds == Builds::Linux && tool.IsWindows()) return "a row for the Linux builds only";
    if (c.builds == Builds::Windows && !tool.IsWindows()) return "a row for the Windows build only";
    // Switching to an unprivileged user and a root-only row both need the tests to run as root.
    if ((c.run.as_unprivileged_user || c.root_only) && ::geteuid() != 0) return "needs root";
    if (c.run.started_through_descriptor && tool.IsEmulated()) {
        return "under an emulator the descriptor would start the emulator, not the program";
    }
    // Hiding /proc needs root and is ruled out under Wine. With the address sanitizer, a hide_proc
    // row that passed both checks still gets the sanitizer's reason, because the return below then
    // ends the block.
    if (c.run.hide_proc) {
        if (::geteuid() != 0) return "hiding /proc needs root";
        if (tool.IsWindows()) return "Wine itself needs /proc";
#if defined(__SANITIZE_ADDRESS__)
        return "the sanitizers' run-time needs /proc";
#endif
    }
    // No reason applies, so the row runs.
    return std::nullopt;
}

// Turns a row's name into letters, digits and escapes: each other byte becomes "_" followed by its
// decimal value. "EnterIs_-1" becomes "EnterIs_95_451", and "EnterIs_" becomes "EnterIs_95".
std::string TestName(const std::string& name) {
    std::string test;
    for (const char ch : name) {
        // The cast stops bytes past 0x7F, such as those of a Cyrillic name, from reaching isalnum
        // as negative values, which it does not accept.
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            test += ch;
        } else {
            // Even an underscore is escaped, so every underscore in the result starts an escape.
            test += "_" + std::to_string(static_cast<unsigned char>(ch));
        }
    }
    return test;
}

}  // namespace end_to_end
