// How the Windows build replaces a patch, run under Wine: what the user set
// on the earlier patch stays, another program holding it open does not stop
// the run, and two runs making the same fresh patch at once both succeed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

using fixtures::Hex;

namespace fs = std::filesystem;
using harness::Tree;

const std::string kEcho = "SW_Ver=Custom SW\r\nDescription=Test\r\nAuthor=Vorendix by Kemrod\r\n";

std::string Patch(const std::string& code_line) {
    return ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n" + kEcho + "[Patch_Code]\r\n" +
           code_line + "\r\n";
}


// A path as a Windows program under Wine names it.
std::string WinePath(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

std::string Probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {VORENDIX_WINE, VORENDIX_FILE_PROBE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return harness::CommandOutput(command);
}

unsigned long AttributesOf(const fs::path& path) { return std::stoul(Probe({"attributes", WinePath(path)}), nullptr, 16); }

const Tree kInput = {{"Test.bin", "\x12\x34"}, {"Config.ini", "[MAIN]\r\nEnter=0\r\n"}};

Tree With(Tree tree, const Tree& more) {
    for (const auto& [path, bytes] : more) tree[path] = bytes;
    return tree;
}

constexpr unsigned long kHiddenSystem = 0x2 | 0x4;  // FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM

TEST(WindowsReplace, HiddenAndSystemAttributesKept) {
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", "old"}})};
    run.prepare = [](const fs::path& dir) {
        Probe({"set-attributes", WinePath(dir / "Test.fpa"), "6"});
        ASSERT_EQ(AttributesOf(dir / "Test.fpa") & kHiddenSystem, kHiddenSystem) << "attributes not set";
    };
    const harness::Outcome outcome = harness::Execute(run);
    const unsigned long after = AttributesOf(outcome.root / "program" / "Test.fpa");
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", Patch("03FC0000:1234")}}));
    EXPECT_EQ(after & kHiddenSystem, kHiddenSystem) << std::hex << after;
}

// A program that reads the earlier patch with other readers and writers
// welcome, but not its deletion: a plain create would succeed, so the run
// does too, writing the patch in place, and leaves no file of its own.
TEST(WindowsReplace, EarlierPatchHeldOpenByAReaderIsReplacedInPlace) {
    pid_t holder = -1;
    int to_holder = -1;
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", std::string(5000, 'o')}})};
    run.prepare = [&](const fs::path& dir) {
        int input[2];
        int output[2];
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        const std::string path = WinePath(dir / "Test.fpa");
        holder = ::fork();
        if (holder == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            for (const int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
            ::execl(VORENDIX_WINE, VORENDIX_WINE, VORENDIX_FILE_PROBE, "hold", path.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        to_holder = input[1];
        EXPECT_EQ(harness::ReadUntil(output[0], "\n"), "held\r\n");
        ::close(output[0]);
    };
    const harness::Outcome outcome = harness::Execute(run);
    if (to_holder >= 0) ::close(to_holder);  // the holder lets go
    int status = 0;
    if (holder > 0) ::waitpid(holder, &status, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", Patch("03FC0000:1234")}}));
    EXPECT_EQ(status, 0) << "the holder did not keep the file open throughout";
}

// The first run is held still after its header, with its temporary file
// made, while a second run makes the same patch; then the first finishes.
TEST(WindowsReplace, TwoRunsMakingTheSameFreshPatchBothSucceed) {
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 509);
    fs::path program_dir;
    std::string second;
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"big.bin", big}, {"Config.ini", "[MAIN]\r\nEnter=0\r\n"}}};
    run.prepare = [&](const fs::path& dir) { program_dir = dir; };
    run.converse = [&](int, int from_stdout, int pid) {
        harness::ReadUntil(from_stdout, "Author=Vorendix by Kemrod\r\n");
        ::kill(pid, SIGSTOP);
        second = harness::CommandOutput({VORENDIX_WINE, (program_dir / "Vorendix.exe").string(), "0", "big.bin"});
        ::kill(pid, SIGCONT);
    };
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_TRUE(second.ends_with(kEcho)) << second;
    ASSERT_EQ(outcome.program_dir.size(), 3u) << "a file was left behind";
    EXPECT_TRUE(outcome.program_dir.at("big.fpa") == Patch("0:" + Hex(big))) << "not the complete patch";
}

// A device answers to its name in every folder: "nul.d\fw.bin" would make
// the patch NUL.fpa, which is the device, not a file.
TEST(WindowsReplace, DeviceAtThePatchNameRefused) {
    const harness::Run run{.args = {"0", "nul.d\\fw.bin"}, .files = {{"nul.d/fw.bin", "\x01"}}};
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.stderr_bytes.ends_with("\r\nFile access denied.\r\n\r\n")) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner);
    EXPECT_EQ(outcome.program_dir, (Tree{{"nul.d/", ""}, {"nul.d/fw.bin", "\x01"}}));
}

}  // namespace
