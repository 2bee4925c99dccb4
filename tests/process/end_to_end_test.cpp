// The tool run as a process, case by case. The table holds every case that a
// build of the tool must pass, whatever platform it was built for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

using fixtures::StatOf;
using fixtures::Hex;
using fixtures::GiveToNobody;

namespace fs = std::filesystem;
using harness::Run;
using harness::StdoutTo;
using harness::Tree;

const bool kWindows = harness::ToolUnderTest().IsWindows();

// A relative path in the form the build's own platform writes it.
std::string Native(std::string path) {
    if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

using harness::kBanner;
using harness::kPrompt;
using namespace std::string_literals;
using harness::Utf16;

struct Header {
    std::string sw_ver = "Custom SW";
    std::string description = "Test";
    std::string author = "Vorendix by Kemrod";
};

std::string Echo(const Header& h = {}) {
    return "SW_Ver=" + h.sw_ver + "\r\nDescription=" + h.description + "\r\nAuthor=" + h.author + "\r\n";
}

std::string PatchText(const std::string& code_line, const Header& h = {}) {
    return ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n" + Echo(h) +
           "[Patch_Code]\r\n" + code_line + "\r\n";
}

std::string Bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// A deterministic input of `n` bytes and its code text.
std::string Image(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}


// UTF-16 code units, lone surrogates included, with the byte-order mark.
std::string Utf16Units(const std::u16string& units, bool little) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : units) {
        const auto low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    return bytes;
}

// "/Config.ini", in the build's own form.
std::string ConfigName() { return Native("/Config.ini"); }

// A program folder whose Config.ini has a full path of `length` characters,
// as the build under test sees it ("Z:" in front under Wine).
std::string FolderForPath(std::size_t length) {
    const std::size_t root = (fs::temp_directory_path() / "vorendix-e2e-XXXXXX").string().size() + 1;
    std::size_t left = length - root - ConfigName().size() - (kWindows ? 2 : 0);
    std::string folder;
    for (; left > 100; left -= 100) folder += std::string(99, 'f') + "/";
    return folder + std::string(left, 'f');
}

Tree With(Tree tree, const Tree& more) {
    for (const auto& [path, bytes] : more) tree[path] = bytes;
    return tree;
}

// The builds a row applies to: every build has it listed, so that no build
// runs a row by a name it does not know, and the others skip it.
enum class Builds {
    All,
    Linux,    // needs what only Linux has here: owners, modes, links, devices, limits
    Windows,  // shows what only Windows does
};

struct Case {
    std::string name;
    Run run;
    int status = 0;
    std::string output;        // what standard output shows
    std::string failure;       // pattern of the report's second line without ".", empty when no report
    Tree after;                // the program folder afterwards, binary left out
    std::function<void(const fs::path& program_dir)> verify = {};  // further checks
    bool root_only = false;    // shows what root may do
    Builds builds = Builds::All;
};



// A device node with the numbers of the null device, the test's own.
void MakeNullDevice(const fs::path& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        throw harness::Unavailable("no device node can be made here (mknod needs root)");
    }
}

// A socket file left where a server bound it.
void MakeSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Tree kTestBin = {{"Test.bin", Bytes({0x12, 0x34})}};
const std::string kTestPatch = PatchText("03FC0000:1234");

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](Case c) { cases.push_back(std::move(c)); };
    auto add_linux = [&](Case c) {
        c.builds = Builds::Linux;
        add(std::move(c));
    };
    auto add_windows = [&](Case c) {
        c.builds = Builds::Windows;
        add(std::move(c));
    };

    // Main paths.
    add({.name = "NoArguments", .run = {.args = {}}, .output = kBanner + kPrompt});
    add({.name = "OneArgumentOnly", .run = {.args = {"03FC0000"}}, .output = kBanner + kPrompt});
    add({.name = "ConvertsWithDefaults", .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .stdin_bytes = "\n"}, .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    {
        const Header h{"1.2.3", "a=b;c[d]", ""};
        const Tree files = With(kTestBin, {{"Config.ini",
            "[MAIN]\r\nSW_Ver=1.2.3\r\nDescription=a=b;c[d]\r\nAuthor=\r\nEnter=0\r\n"}});
        add({.name = "ConvertsWithConfigValues", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        const Tree files = With(kTestBin, {{"Config.ini", "[OTHER]\nSW_Ver=x\nEnter=0\n"}});
        add({.name = "OtherSectionIgnored", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{"Test.fpa", kTestPatch}})});
    }
    for (const auto& [value, prompt] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"2", false}, {"-1", false}, {"1", true}, {"01", true}, {"+1", true},
             {"$1", true}, {"0x1", true}, {"x1", true}, {"yes", true}, {"", true}}) {
        const Tree files = {{"Config.ini", "[MAIN]\nEnter=" + value + "\n"}};
        add({.name = "EnterIs_" + value, .run = {.args = {}, .files = files},
             .output = kBanner + (prompt ? kPrompt : ""), .after = files});
    }

    // Code line contents.
    const auto convert = [&](const std::string& name, const std::string& start, const std::string& input) {
        const Tree files = {{"fw.bin", input}, {"Config.ini", "[MAIN]\nEnter=0\n"}};
        add({.name = name, .run = {.args = {start, "fw.bin"}, .files = files}, .output = kBanner + Echo(),
             .after = With(files, {{"fw.fpa", PatchText(start + ":" + Hex(input))}})});
    };
    convert("EmptyInput", "03FC0000", "");
    convert("OneByteIsPadded", "03FC0000", Bytes({0x7F}));
    convert("ThreeBytesArePadded", "03FC0000", Bytes({0x01, 0xAB, 0xFF}));
    convert("StartAdrKeptAsTyped", "0x03fc", Bytes({0x00, 0x0A}));
    convert("EmptyStartAdr", "", Bytes({0xFF}));
    convert("OddInputOfTheOldBufferSize", "0", Image(131077));
    // Around the sizes where the input streams through in more than one piece.
    for (const std::size_t size : {(1u << 19) - 1, 1u << 19, (1u << 19) + 1, (1u << 20) + 1, 3u << 20}) {
        convert("LargeInput" + std::to_string(size), "0", Image(size));
    }

    // Where the input and the patch file are.
    add({.name = "InputOnlyInCurrentDirectoryIsSilent",
         .run = {.args = {"0", "Test.bin"}, .prepare = [](const fs::path& dir) {
              std::ofstream(dir.parent_path() / "elsewhere" / "Test.bin") << "x";
          }}, .output = kBanner + kPrompt});
    // An existing file named by its absolute path, with a drive letter on
    // Windows: one of the test's own, so that a tool that took the path as it
    // stands would put its patch beside it, not beside a file of the machine's.
    add({.name = "AbsoluteInputIsAppendedAndSilent",
         .run = {.args = {"0", harness::kRootMark + Native("/elsewhere/fw.bin")}, .prepare = [](const fs::path& dir) {
              std::ofstream(dir.parent_path() / "elsewhere" / "fw.bin") << "x";
          }}, .output = kBanner + kPrompt, .verify = [](const fs::path& dir) {
             EXPECT_FALSE(fs::exists(dir.parent_path() / "elsewhere" / "fw.fpa"));
         }});
    add({.name = "DriveLetterInputIsSilent", .run = {.args = {"0", "C:\\data\\fw.bin"}},
         .output = kBanner + kPrompt});
    add({.name = "InputInSubfolder", .run = {.args = {"1", Native("sub/Test.bin")}, .files = {{"sub/Test.bin", "\x01"}}}, .output = kBanner + Echo() + kPrompt,
         .after = {{"sub/", ""}, {"sub/Test.bin", "\x01"}, {"sub/Test.fpa", PatchText("1:0100")}}});
    add({.name = "DotInFolderNameEndsTheName",
         .run = {.args = {"1", Native("data.new/fw.bin")}, .files = {{"data.new/fw.bin", "\x03"}}},
         .output = kBanner + Echo() + kPrompt,
         .after = {{"data.new/", ""}, {"data.new/fw.bin", "\x03"}, {"data.fpa", PatchText("1:0300")}}});
    add({.name = "DotFolderGivesOutFile", .run = {.args = {"1", Native("./Test.bin")}, .files = {{"Test.bin", "\x04"}}}, .output = kBanner + Echo() + kPrompt, .after = {{"Test.bin", "\x04"}, {"OutFile.fpa", PatchText("1:0400")}}});
    add({.name = "InputInParentGivesOutFile", .run = {.args = {"1", Native("../fw.bin")}, .files = {{"../fw.bin", "\x02"}}}, .output = kBanner + Echo() + kPrompt, .after = {{"OutFile.fpa", PatchText("1:0200")}}});
    add({.name = "DirectoryAsInputIsSilent", .run = {.args = {"1", "dir.bin"}, .files = {{"dir.bin/", ""}}}, .output = kBanner + kPrompt, .after = {{"dir.bin/", ""}}});
    // Only a plain file is an input: a FIFO would hang the read, a device
    // would give no end or a wrong size.
    add({.name = "FifoAsInputIsSilent",
         .run = {.args = {"1", "pipe.bin"}, .prepare = [](const fs::path& dir) {
              ::mkfifo((dir / "pipe.bin").c_str(), 0644);
          }, .timeout_seconds = 20}, .output = kBanner + kPrompt, .after = {{"pipe.bin", "fifo"}}});
    add({.name = "DeviceAsInputIsSilent",
         .run = {.args = {"1", "zero.bin"}, .prepare = [](const fs::path& dir) {
              fs::create_symlink("/dev/zero", dir / "zero.bin");
          }, .timeout_seconds = 20}, .output = kBanner + kPrompt, .after = {{"zero.bin", "-> /dev/zero"}}});
    // The patch is made in its own folder, whatever the current directory is.
    add({.name = "CurrentDirectoryOnAnotherFileSystem",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .cwd_on_other_file_system = true},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    add({.name = "EarlierPatchReplaced",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", "old"}})},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    add({.name = "ReadOnlyInputConverts",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
          .prepare = [](const fs::path& dir) { ::chmod((dir / "Test.bin").c_str(), 0444); }},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});

    // An earlier patch keeps what the user set on it.
    const Tree old_patch = With(kTestBin, {{"Test.fpa", "old"}});
    const Tree new_patch = With(kTestBin, {{"Test.fpa", kTestPatch}});
    {
        add_linux({.name = "EarlierPatchKeepsItsMode",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  ::chmod((dir / "Test.fpa").c_str(), 0600);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 const struct stat info = StatOf(dir / "Test.fpa");
                 EXPECT_EQ(info.st_mode & 07777, 0600u);
                 EXPECT_EQ(info.st_uid, harness::kNobody);
             }});
        add_linux({.name = "EarlierPatchKeepsItsExtendedAttributes",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  GiveToNobody(dir);
                  ASSERT_EQ(::setxattr((dir / "Test.fpa").c_str(), "user.origin", "mine", 4, 0), 0);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch,
                   .verify = [](const fs::path& dir) {
                 char value[16] = {};
                 EXPECT_EQ(::getxattr((dir / "Test.fpa").c_str(), "user.origin", value, sizeof value), 4);
                 EXPECT_STREQ(value, "mine");
             }});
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
                 EXPECT_EQ(StatOf(dir / "Test.fpa").st_mode & 07777, 0444u);
             }, .root_only = true});
        add_linux({.name = "WritablePatchInUnwritableFolderWrittenInPlace",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = old_patch, .prepare = [](const fs::path& dir) {
                  ASSERT_EQ(::chown((dir / "Test.fpa").c_str(), harness::kNobody, harness::kNobody), 0);
              }, .as_unprivileged_user = true}, .output = kBanner + Echo() + kPrompt, .after = new_patch});
        add_linux({.name = "FreshPatchInUnwritableFolderRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .as_unprivileged_user = true},
             .status = 1, .output = kBanner, .failure = "File access denied", .after = kTestBin});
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
                  fs::create_symlink("patches/real.fpa", dir / "step.fpa");
                  fs::create_symlink("step.fpa", dir / "Test.fpa");
              }}, .output = kBanner + Echo() + kPrompt,
             .after = With(linked, {{"patches/real.fpa", kTestPatch}, {"step.fpa", "-> patches/real.fpa"},
                           {"Test.fpa", "-> step.fpa"}})});
        add({.name = "DanglingLinkGetsItsTarget",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"patches/", ""}}),
              .prepare = [](const fs::path& dir) { fs::create_symlink("patches/new.fpa", dir / "Test.fpa"); }}, .output = kBanner + Echo() + kPrompt,
             .after = With(kTestBin, {{"patches/", ""}, {"patches/new.fpa", kTestPatch}, {"Test.fpa", "-> patches/new.fpa"}})});
        // A failed run takes away the file the kernel made at a dangling
        // link's end, as it takes away everything else it made.
        {
            // The patch, not the console, passes the limit.
            const Tree input = {{"Test.bin", Image(1000)}, {"patches/", ""}};
            add_linux({.name = "DanglingLinksTargetGoesWithAFailedRun",
                 .run = {.args = {"03FC0000", "Test.bin"}, .files = input,
                  .prepare = [](const fs::path& dir) { fs::create_symlink("patches/new.fpa", dir / "Test.fpa"); },
                  .file_size_limit = 1000},
                 .status = 1, .output = kBanner + Echo(), .failure = "Disk full",
                 .after = With(input, {{"Test.fpa", "-> patches/new.fpa"}})});
        }
        // The kernel follows 40 links in a row, and no more: so does the tool.
        for (const int links : {40, 41}) {
            Tree chain = With(kTestBin, {{"real.fpa", "old"}});
            for (int n = 1; n < links; ++n) chain["link" + std::to_string(n) + ".fpa"] = "-> link" + std::to_string(n + 1) + ".fpa";
            chain["link" + std::to_string(links) + ".fpa"] = "-> real.fpa";
            chain.erase("link1.fpa");
            chain["Test.fpa"] = "-> link2.fpa";
            const auto make_chain = [links](const fs::path& dir) {
                fs::create_symlink("link2.fpa", dir / "Test.fpa");
                for (int n = 2; n < links; ++n) {
                    fs::create_symlink("link" + std::to_string(n + 1) + ".fpa", dir / ("link" + std::to_string(n) + ".fpa"));
                }
                fs::create_symlink("real.fpa", dir / ("link" + std::to_string(links) + ".fpa"));
            };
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
                  MakeNullDevice(dir / "devices" / "null");
                  fs::create_symlink("devices/null", dir / "Test.fpa");
              }},
             .status = 1, .output = kBanner, .failure = "File access denied",
             .after = With(kTestBin, {{"devices/", ""}, {"devices/null", "char device"}, {"Test.fpa", "-> devices/null"}})});
        add_linux({.name = "DeviceAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { MakeNullDevice(dir / "Test.fpa"); }},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "char device"}})});
        add_linux({.name = "FifoAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "Test.fpa").c_str(), 0666), 0); },
              .timeout_seconds = 20},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "fifo"}})});
        add_linux({.name = "SocketAtThePatchNameRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { MakeSocket(dir / "Test.fpa"); }, .timeout_seconds = 20},
             .status = 1, .output = kBanner, .failure = "File access denied",
                   .after = With(kTestBin, {{"Test.fpa", "socket"}})});
        add_linux({.name = "DanglingLinkIntoMissingFolderRefused",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
              .prepare = [](const fs::path& dir) { fs::create_symlink("missing/new.fpa", dir / "Test.fpa"); }},
             .status = 1, .output = kBanner, .failure = "Invalid filename",
                   .after = With(kTestBin, {{"Test.fpa", "-> missing/new.fpa"}})});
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
    }
    add({.name = "HardLinkedPatchWrittenInPlace",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = With(old_patch, {{"Test.fpa", std::string(1000, 'x')}}),
          .prepare = [](const fs::path& dir) { fs::create_hard_link(dir / "Test.fpa", dir / "other.fpa"); }}, .output = kBanner + Echo() + kPrompt, .after = With(new_patch, {{"other.fpa", kTestPatch}})});

    // The input is never replaced.
    add({.name = "PatchNameIsInputRefused", .run = {.args = {"0", "Test.fpa"}, .files = {{"Test.fpa", "keep"}}},
         .status = 1, .output = kBanner, .failure = "File access denied", .after = {{"Test.fpa", "keep"}}});
    add({.name = "HardLinkToInputRefused",
         .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .prepare = [](const fs::path& dir) {
              fs::create_hard_link(dir / "Test.bin", dir / "Test.fpa");
          }},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa", kTestBin.at("Test.bin")}})});
    add({.name = "SymbolicLinkToInputRefused",
         .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .prepare = [](const fs::path& dir) {
              fs::create_symlink("Test.bin", dir / "Test.fpa");
          }},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa", "-> Test.bin"}})});
    add({.name = "FolderWherePatchGoesRefused",
         .run = {.args = {"0", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa/", ""}})},
         .status = 1, .output = kBanner, .failure = "File access denied",
         .after = With(kTestBin, {{"Test.fpa/", ""}})});

    // Failures of the console and of writing.
    add({.name = "StdoutOnFullDevice", .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .stdout_to = StdoutTo::DevFull},
         .status = 1, .output = "", .failure = "Disk full", .after = kTestBin});
    add({.name = "StdoutReaderGone", .run = {.args = {"0", "Test.bin"}, .files = kTestBin, .stdout_to = StdoutTo::ClosedPipe},
         .status = 1, .output = "", .failure = "I/O error [0-9]+", .after = kTestBin});  // each system's own number
    {
        const Tree files = {{"big.bin", Image(300000)}, {"big.fpa", "earlier patch"}};
        // Wine reports the limit as a general failure, not as a full disk.
        add({.name = "FileSizeLimitKeepsEarlierPatch",
             .run = {.args = {"0", "big.bin"}, .files = files, .file_size_limit = 200000},
             .status = 1, .output = kBanner + Echo(),
             .failure = kWindows ? "I/O error [0-9]+" : "Disk full", .after = files});
    }
    add({.name = "InputShorterThanItsSize",
         .run = {.args = {"0", "Test.bin"}, .prepare = [](const fs::path& dir) {
              // Kernel attribute files claim a whole page but deliver a few bytes.
              fs::create_symlink("/sys/devices/system/cpu/online", dir / "Test.bin");
          }},
         .status = 1, .output = kBanner + Echo(), .failure = "Read beyond end of file",
         .after = {{"Test.bin", "-> /sys/devices/system/cpu/online"}}});
    // Awkward surroundings.
    {
        const Tree files = With(kTestBin, {{"Config.ini/", ""}});
        add({.name = "ConfigIsAFolder", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{"Test.fpa", kTestPatch}})});
    }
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
              if (::mknod((dir / "devices" / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
                  throw harness::Unavailable("no device node can be made here (mknod needs root)");
              }
              fs::create_symlink("devices/zero", dir / "Config.ini");
          }, .timeout_seconds = 20},
         .output = kBanner + Echo() + kPrompt,
         .after = With(kTestBin, {{"devices/", ""}, {"devices/zero", "char device"}, {"Config.ini", "-> devices/zero"},
                                  {"Test.fpa", kTestPatch}})});
    add({.name = "NoStandardInputAtThePrompt", .run = {.args = {}, .close_stdin = true},
         .output = kBanner + kPrompt});
    // Under Wine the folder's name must survive the ANSI code page: no stray bytes.
    add({.name = "ProgramFolderWithSpacesAndNonAsciiBytes",
         .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
          .program_folder = kWindows ? "my tools \xC3\xA9" : "my tools \xC3\xA9\xFF"},
         .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
    add({.name = "InputNameTooLongIsSilent", .run = {.args = {"0", std::string(300, 'n') + ".bin"}},
         .output = kBanner + kPrompt});
    {
        // The input's name fits; with ".fpa" added the patch name does not.
        const Tree files = {{std::string(255, 'n'), "\x05"}};
        add({.name = "PatchNameTooLongFails", .run = {.args = {"0", std::string(255, 'n')}, .files = files},
             .status = 1, .output = kBanner, .failure = "Invalid filename", .after = files});
    }
    {
        std::string every_byte;
        for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
        // Wine hands a Windows program its arguments through the ANSI code
        // page, so there only the ASCII bytes of an argument arrive as typed.
        const std::string start_adr = kWindows ? every_byte.substr(0, 0x7F) : every_byte;
        // Line ends cannot stand inside an INI value, nor blanks and quotes at its ends.
        std::string value = "<";
        for (const char c : every_byte) {
            if (c != '\r' && c != '\n') value += c;
        }
        value += ">";
        const Header h{value, value, value};
        const Tree files = {{"fw.bin", "\x10"},
                            {"Config.ini", "[MAIN]\r\nSW_Ver=" + value + "\r\nDescription=" + value +
                                               "\r\nAuthor=" + value + "\r\nEnter=0\r\n"}};
        add({.name = "EveryByteValueCarriedThrough", .run = {.args = {start_adr, "fw.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"fw.fpa", PatchText(start_adr + ":1000", h)}})});
    }
    // Both builds read the same Config.ini in UTF-16, with a NUL ending a value.
    for (const bool little : {true, false}) {
        const Header h{"2.0", "wide", "Someone"};
        const Tree files = With(kTestBin, {{"Config.ini", Utf16("[MAIN]\r\nSW_Ver=2.0\r\nDescription=wide\r\n"
                                                                "Author=Someone\r\nEnter=0\r\n", little)}});
        add({.name = little ? "ConfigInUtf16LittleEndian" : "ConfigInUtf16BigEndian",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h),
             .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        const Header h{"1.0", "", "Me"};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver=1.0\0beta\r\n"
                                                          "Description=\0\r\nAuthor=Me\r\nEnter=0\r\n"s}});
        add({.name = "NulEndsAConfigValue", .run = {.args = {"03FC0000", "Test.bin"}, .files = files},
             .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    // Config.ini is read as the Windows reader reads it, on both builds.
    {
        const Header h{"Jane  Doe", "", "x"};
        const Tree files = With(kTestBin, {{"Config.ini", "\f[MAIN]\x1A\r\nSW_Ver=\v Jane  Doe \t\x1A \r\n"
                                                          "Description=\"\"\r\nAuthor='x'\r\nAuthor=no\r\n"
                                                          "Enter=0\x1A\r\n"}});
        add({.name = "ConfigBlanksQuotesAndCtrlZ", .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        const Header h{"1.0", "Test", "Me"};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver\0junk=1.0\r\nDescription\r\n"
                                                          "Description=hidden\r\nAuthor \v=\fMe\r\nEnter=0"s}});
        add({.name = "ConfigKeyWithoutValueNulInANameNoFinalLineEnd", .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    // UTF-16: the characters at the edges of UTF-8's lengths, which Windows
    // gives in its code page; a last read that holds a single character.
    for (const bool little : {true, false}) {
        const std::u16string edges = u"\x7F\x80\x7FF\x800\xFFFF\xD800\xDC00";
        const Header h{kWindows ? "\x7F??????" : "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80",
                       "Test", "Vorendix by Kemrod"};
        const Tree files = With(kTestBin, {{"Config.ini", Utf16Units(u"[MAIN]\r\nSW_Ver=" + edges + u"\r\nEnter=0", little)}});
        add({.name = little ? "ConfigUtf16EdgesLittleEndian" : "ConfigUtf16EdgesBigEndian",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = files}, .output = kBanner + Echo(h),
             .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // 64 KiB and one character: the last read brings the "0" alone.
        const std::u16string text = u";" + std::u16string(32750, u'p') + u"\r\n[MAIN]\r\nEnter=0";
        const Tree files = {{"Config.ini", Utf16Units(text, true)}};
        add({.name = "ConfigUtf16LastReadOneCharacter", .run = {.args = {}, .files = files},
             .output = kBanner, .after = files});
    }
    // Config.ini beside a program in a long folder, and through paths around
    // the classic limit of 260 characters.
    for (const auto& [name, length] : std::vector<std::pair<std::string, std::size_t>>{
             {"ConfigInAFolderOf300Characters", 300 + ConfigName().size()},
             {"ConfigThroughA259CharacterPath", 259},
             {"ConfigThroughA260CharacterPath", 260}}) {
        const Header h{"long", "folder", std::to_string(length)};
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\r\nSW_Ver=long\r\nDescription=folder\r\nAuthor=" +
                                                              std::to_string(length) + "\r\nEnter=0\r\n"}});
        add({.name = name, .run = {.args = {"03FC0000", "Test.bin"}, .files = files, .program_folder = FolderForPath(length)}, .output = kBanner + Echo(h), .after = With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}})});
    }
    {
        // Descriptors run out just as Config.ini is to be opened: a failure, not the defaults.
        const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\nAuthor=Me\n"}});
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
        add({.name = "CyrillicInputFile", .run = {.args = {"1", name + ".bin"}, .files = files},
             .output = kBanner + Echo() + kPrompt, .after = With(files, {{name + ".fpa", PatchText("1:4200")}})});
    }
    {
        const std::string deep = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
        add({.name = "ProgramFolderBeyond260Characters",
             .run = {.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .program_folder = deep},
             .output = kBanner + Echo() + kPrompt, .after = With(kTestBin, {{"Test.fpa", kTestPatch}})});
        add({.name = "InputPathBeyond260Characters",
             .run = {.args = {"1", Native(deep + "/Test.bin")}, .files = {{deep + "/Test.bin", "\x43"}}},
             .output = kBanner + Echo() + kPrompt,
             .after = {{std::string(100, 'a') + "/", ""},
              {std::string(100, 'a') + "/" + std::string(100, 'b') + "/", ""},
              {deep + "/", ""},
              {deep + "/Test.bin", "\x43"},
              {deep + "/Test.fpa", PatchText("1:4300")}}});
    }
    // Device names are no input files, on either build.
    for (const std::string device : {"NUL", "nul.bin", "AUX", "Con", "con.txt", "PRN", "COM1", "lpt1.bin"}) {
        add({.name = "DeviceName_" + device, .run = {.args = {"0", device}}, .output = kBanner + kPrompt});
    }
    return cases;
}

class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, Run) {
    const Case& c = GetParam();
    if (c.builds == Builds::Linux && kWindows) GTEST_SKIP() << "a row for the Linux builds only";
    if (c.builds == Builds::Windows && !kWindows) GTEST_SKIP() << "a row for the Windows build only";
    if ((c.run.as_unprivileged_user || c.root_only) && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (c.run.started_through_descriptor && harness::ToolUnderTest().IsEmulated()) {
        GTEST_SKIP() << "under an emulator the descriptor would start the emulator, not the program";
    }
    std::optional<harness::Outcome> ran;
    try {
        ran.emplace(harness::Execute(c.run));
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
    const harness::Outcome& outcome = *ran;
    EXPECT_EQ(outcome.status, c.status);
    if (c.run.stdout_to == StdoutTo::File) {
        EXPECT_EQ(outcome.stdout_bytes, c.output);
    }
    if (c.failure.empty()) {
        EXPECT_EQ(outcome.stderr_bytes, "");
    } else {
        const std::regex report("Exception EInOutError in module " + harness::ToolUnderTest().ModuleName() +
                                " at [0-9A-F]{8}\\.\r\n" + c.failure + "\\.\r\n\r\n");
        EXPECT_TRUE(std::regex_match(outcome.stderr_bytes, report)) << outcome.stderr_bytes;
    }
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.program_dir, c.after);
    if (c.verify) c.verify(outcome.root / c.run.program_folder);
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Keeps names apart that differ only in punctuation ("-1", "+1").
                             std::string name;
                             for (const char ch : info.param.name) {
                                 if (std::isalnum(static_cast<unsigned char>(ch))) {
                                     name += ch;
                                 } else {
                                     name += "_" + std::to_string(static_cast<unsigned char>(ch));
                                 }
                             }
                             return name;
                         });

}  // namespace

namespace {


// The prefix of the binutils for the build's processor.
std::string BinutilsPrefix(const harness::Tool& tool) {
    if (tool.IsWindows()) return "x86_64-w64-mingw32-";
    std::ifstream in(tool.binary, std::ios::binary);
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    switch (header[18] | header[19] << 8) {  // e_machine
        case 183: return "aarch64-linux-gnu-";
        case 40: return "arm-linux-gnueabihf-";
        default: return "";
    }
}

// The address a Linux build is linked at: 0 for a position-independent
// program, 0x10000 for the 32-bit ARM one, which is not.
unsigned long long LinkAddress(const harness::Tool& tool) {
    const std::string symbols = harness::CommandOutput({BinutilsPrefix(tool) + "nm", tool.binary.string()});
    std::smatch found;
    if (!std::regex_search(symbols, found, std::regex("([0-9a-f]+) . __executable_start\n"))) return 0;
    return std::stoull(found[1].str(), nullptr, 16);
}

// True when the process `pid` has ended within `ms` milliseconds; it is
// left for the harness to reap.
bool EndsWithin(int pid, int ms) {
    for (int waited_ms = 0; waited_ms < ms; waited_ms += 10) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        ::usleep(10 * 1000);
    }
    return false;
}

// At the prompt the tool waits for one line, on a terminal-like input that
// stays open, blocking or not, and ends at its line end.
TEST(ExitPrompt, WaitsForOneLineAndEndsAtItsLineEnd) {
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking input" : "blocking input");
        std::string shown;
        bool waited = false;
        bool ended = false;
        harness::Run run{.args = {}, .converse = [&](int to_stdin, int from_stdout, int pid) {
            shown = harness::ReadUntil(from_stdout, kPrompt);
            waited = !EndsWithin(pid, 200);
            EXPECT_EQ(::write(to_stdin, "\n", 1), 1);
            ended = EndsWithin(pid, 10000);  // with the input still open
        }, .nonblocking_stdin = nonblocking};
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(shown, kBanner + kPrompt);
        EXPECT_TRUE(waited) << "the tool ended without waiting for Enter";
        EXPECT_TRUE(ended) << "the tool still waited after the line end";
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    }
}

// A program that holds a write lease on a file, as an editor or a file
// server may, in a child process: it lets go a moment after the kernel asks
// for the file on behalf of someone who opens it, and ends with status 0
// then; with 1 when the lease cannot be had, 2 when nobody asked within
// the bound, 3 when the kernel asked for something else.
class LeaseHolder {
public:
    explicit LeaseHolder(const fs::path& file) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        sigset_t asked;
        sigemptyset(&asked);
        sigaddset(&asked, SIGIO);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::sigprocmask(SIG_BLOCK, &asked, nullptr);  // taken by sigtimedwait, not delivered
            // A write lease wants the holder's read-only descriptor and no other.
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
                const int error = errno;
                (void)!::write(ready[1], &error, sizeof error);
                ::_exit(1);
            }
            const int none = 0;
            (void)!::write(ready[1], &none, sizeof none);
            const timespec bound{30, 0};
            if (::sigtimedwait(&asked, nullptr, &bound) != SIGIO) ::_exit(2);
            // Asked to go down to a read lease: a reader is waiting.
            if (::fcntl(fd, F_GETLEASE) != F_RDLCK) ::_exit(3);
            ::usleep(300 * 1000);  // the holder takes its time, as after saving
            ::_exit(::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 3);
        }
        ::close(ready[1]);
        int error = -1;
        if (::read(ready[0], &error, sizeof error) != sizeof error) error = -1;
        ::close(ready[0]);
        if (error != 0) {
            Status();
            throw harness::Unavailable(std::string("no write lease can be had here: ") +
                                       (error > 0 ? std::strerror(error) : "the holder did not start"));
        }
    }
    LeaseHolder(const LeaseHolder&) = delete;
    ~LeaseHolder() { Status(); }

    // The holder's exit status, once it has ended (killed after a bound).
    int Status() {
        if (pid_ <= 0) return status_;
        bool timed_out = !EndsWithin(pid_, 5000);
        if (timed_out) ::kill(pid_, SIGKILL);
        int wait_status = 0;
        while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = timed_out ? -1 : WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Another program holds a write lease on Config.ini: every lookup waits for
// it to let go, as a plain read does, and takes the file's own values, with
// /proc and without it.
TEST(ConfigLookup, WaitsForALeaseHolderToLetGo) {
    if (kWindows) GTEST_SKIP() << "a lease is the Linux kernel's; Windows has its own sharing rules";
    const Header h{"mine", "all mine", "Me"};
    const Tree files = With(kTestBin, {{"Config.ini", "[MAIN]\nSW_Ver=mine\nDescription=all mine\nAuthor=Me\nEnter=0\n"}});
    for (const bool hide_proc : {false, true}) {
        SCOPED_TRACE(hide_proc ? "without /proc" : "with /proc");
        if (hide_proc && ::geteuid() != 0) {
            std::printf("without /proc: skipped, hiding /proc needs root\n");
            continue;
        }
#if defined(__SANITIZE_ADDRESS__)
        if (hide_proc) continue;  // the sanitizers' run-time needs /proc
#endif
        std::optional<LeaseHolder> holder;
        const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = files,
                               .prepare = [&](const fs::path& dir) { holder.emplace(dir / "Config.ini"); },
                               .hide_proc = hide_proc};
        std::optional<harness::Outcome> ran;
        try {
            ran.emplace(harness::Execute(run));
        } catch (const harness::Unavailable& why) {
            GTEST_SKIP() << why.what();
        }
        const harness::Outcome& outcome = *ran;
        if (outcome.status == harness::kNoNamespace) {
            std::printf("without /proc: skipped, %s\n", outcome.setup_failure.c_str());
            continue;
        }
        EXPECT_EQ(holder->Status(), 0) << "the holder was not asked to let go (2), or was asked wrongly (3)";
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.stdout_bytes, kBanner + Echo(h));
        EXPECT_EQ(outcome.program_dir, With(files, {{"Test.fpa", PatchText("03FC0000:1234", h)}}));
        EXPECT_FALSE(outcome.timed_out);
    }
}

// A standard output left non-blocking and full for a moment: each write
// waits for room, as the prompt's read waits for its line, and the run goes on.
TEST(Console, WaitsForRoomOnAFullNonBlockingOutput) {
    std::string shown;
    bool waited = false;
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = kTestBin,
                     .converse = [&](int to_stdin, int from_stdout, int pid) {
                         waited = !EndsWithin(pid, 300);  // it cannot finish while nothing is read
                         shown = harness::ReadUntil(from_stdout, kPrompt);
                         EXPECT_EQ(::write(to_stdin, "\n", 1), 1);
                     },
                     .full_nonblocking_stdout = true};
    const harness::Outcome outcome = harness::Execute(run);
    shown.erase(0, shown.find_first_not_of(harness::kFiller));
    EXPECT_EQ(shown, kBanner + Echo() + kPrompt);
    EXPECT_TRUE(waited) << "the tool ended while its output was full";
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
}

// The function that addr2line names for a report's code location, by the
// recipe in the README: the location added to the address the build is
// linked at (the image base for the Windows build).
std::string FunctionAt(const harness::Tool& tool, const std::string& report) {
    std::smatch found;
    if (!std::regex_search(report, found, std::regex(" at ([0-9A-F]{8})\\."))) return "(no location)";
    unsigned long long address = std::stoull(found[1].str(), nullptr, 16);
    address += tool.IsWindows() ? 0x140000000ull : LinkAddress(tool);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llX", address);
    return harness::CommandOutput(
        {BinutilsPrefix(tool) + "addr2line", "-f", "-C", "-i", "-e", tool.binary.string(), hex});
}

TEST(FailureReport, CodeLocationNamesTheStepThatFailed) {
    const harness::Tool tool = harness::ToolUnderTest();
    const struct {
        const char* function;
        harness::Run run;
    } cases[] = {
        {"WriteStdout", {.args = {}, .stdout_to = StdoutTo::DevFull}},
        {"ReplacementFile::State::Write",
         {.args = {"0", "big.bin"}, .files = {{"big.bin", Image(300000)}}, .file_size_limit = 200000}},
        {"InputFile::ReadExactly",
         {.args = {"0", "Test.bin"}, .prepare = [](const fs::path& dir) {
              fs::create_symlink("/sys/devices/system/cpu/online", dir / "Test.bin");
          }}},
    };
    for (const auto& c : cases) {
        const harness::Outcome outcome = harness::Execute(c.run, tool);
        EXPECT_EQ(outcome.status, 1) << c.function;
        const std::string names = FunctionAt(tool, outcome.stderr_bytes);
        EXPECT_NE(names.find(c.function), std::string::npos) << outcome.stderr_bytes << names;
    }
}

// Memory stays flat: an input of 32 MiB and a Config.ini of 20 MB, whose
// value lies at its end, convert in 16 MiB of address space, half what
// either would take if held whole.
TEST(Memory, StaysFlatUnderAnAddressSpaceLimit) {
    const harness::Tool tool = harness::ToolUnderTest();
    if (tool.IsWindows() || tool.IsEmulated()) GTEST_SKIP() << "the emulator itself needs far more address space";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time reserves far more address space";
#endif
    const std::size_t input = (32u << 20) + 1;
    const std::string config = "[MAIN]\r\n;" + std::string(20000000, ';') + "\r\nSW_Ver=far\r\nEnter=0\r\n";
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"big.bin", std::string(input, '\0')}, {"Config.ini", config}},
                     .address_space_limit = 16l << 20, .read_program_dir = false};
    const harness::Outcome outcome = harness::Execute(run, tool);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    const Header h{"far", "Test", "Vorendix by Kemrod"};
    EXPECT_EQ(outcome.stdout_bytes, kBanner + Echo(h));
    const fs::path patch = outcome.root / "program" / "big.fpa";
    const std::string start = PatchText("0:", h).substr(0, PatchText("0:", h).size() - 2);
    ASSERT_EQ(fs::file_size(patch), start.size() + 2 * input + 2 + 2);  // the pad, the line end
    std::ifstream in(patch, std::ios::binary);
    std::string head(start.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, start);
}

// Without /proc, the program still finds its folder and leaves nothing behind.
TEST(ProcessEnd, ConvertsWithoutProc) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
    if (kWindows) GTEST_SKIP() << "Wine itself needs /proc";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time needs /proc";
#endif
    const harness::Run run{.args = {"03FC0000", "Test.bin"},
                           .files = {{"Test.bin", "\x12\x34"}, {"Test.fpa", "old"}},
                           .stdin_bytes = "\n",
                           .hide_proc = true};
    const harness::Outcome outcome = harness::Execute(run);
    if (outcome.status == harness::kNoNamespace) GTEST_SKIP() << outcome.setup_failure;
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, kBanner + Echo() + kPrompt);
    EXPECT_EQ(outcome.program_dir, (Tree{{"Test.bin", "\x12\x34"}, {"Test.fpa", kTestPatch}}));
}

// Started by a relative name from a folder since removed, without /proc:
// the program's own path is not to be had, and that is reported.
TEST(ProcessEnd, ProgramPathNotToBeHadIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
    if (kWindows) GTEST_SKIP() << "Wine itself needs /proc";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time needs /proc";
#endif
    const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = kTestBin, .hide_proc = true,
                           .started_from_deleted_folder = true};
    const harness::Outcome outcome = harness::Execute(run);
    if (outcome.status == harness::kNoNamespace) GTEST_SKIP() << "no mount namespace to be had here";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_bytes, kBanner);
    const std::regex report("Exception EInOutError in module Vorendix at [0-9A-F]{8}\\.\r\nFile not found\\.\r\n\r\n");
    EXPECT_TRUE(std::regex_match(outcome.stderr_bytes, report)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.program_dir, kTestBin);
}




}  // namespace
