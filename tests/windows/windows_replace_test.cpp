// How the Windows build replaces a patch, run under Wine: what the user set
// on the earlier patch stays, another program holding it open does not stop
// the run, two runs making the same fresh patch at once both succeed, a link
// at the patch name stays, a full disk or a Ctrl-C at the commit leaves the
// earlier patch whole and nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

using fixtures::Hex;
using fixtures::Spit;
using fixtures::StatOf;

namespace fs = std::filesystem;
using harness::Tree;

using fixtures::PatchText;
using harness::WinePath;
const std::string kEcho = fixtures::Echo();

std::string Probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {VORENDIX_WINE, VORENDIX_FILE_PROBE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return harness::CommandOutput(command);
}

unsigned long AttributesOf(const fs::path& path) { return std::stoul(Probe({"attributes", WinePath(path)}), nullptr, 16); }

using fixtures::With;

const std::string kConfig = fixtures::ConfigText({{"Enter", "0"}}, fixtures::LastLine::Ended);
const Tree kInput = With(fixtures::kTestBin, {{"Config.ini", kConfig}});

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
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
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
    const int status = holder > 0 ? harness::Reap(holder) : 0;
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
    EXPECT_EQ(status, 0) << "the holder did not keep the file open throughout";
}

// The first run is held still after its header, with its temporary file
// made, while a second run makes the same patch; then the first finishes.
TEST(WindowsReplace, TwoRunsMakingTheSameFreshPatchBothSucceed) {
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 509);
    fs::path program_dir;
    std::string second;
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"big.bin", big}, {"Config.ini", kConfig}}};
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
    EXPECT_TRUE(outcome.program_dir.at("big.fpa") == PatchText("0:" + Hex(big))) << "not the complete patch";
}

// A link at the patch name is followed, as the plain create follows it: the
// file at its end gets the patch, a link to nothing gets its target made,
// and the link stays. Under Wine the link is the Unix one in the folder.
TEST(WindowsReplace, LinkAtThePatchNameIsFollowed) {
    struct Case {
        std::string name;
        Tree files;         // besides the input, before the run
        std::string link;   // what Test.fpa points to
        std::string target; // where the patch lands, relative to the program folder
    };
    const Case cases[] = {
        {"ToAnEarlierPatch", {{"real.fpa", "earlier"}}, "real.fpa", "real.fpa"},
        {"IntoAnotherFolder", {{"kept/", ""}, {"kept/real.fpa", "earlier"}}, "kept/real.fpa", "kept/real.fpa"},
        {"ToNothing", {}, "made.fpa", "made.fpa"},
        {"ToNothingInAnotherFolder", {{"kept/", ""}}, "kept/made.fpa", "kept/made.fpa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, c.files)};
        run.prepare = [&c](const fs::path& dir) { fs::create_symlink(c.link, dir / "Test.fpa"); };
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        Tree expected = With(kInput, c.files);
        expected["Test.fpa"] = "-> " + c.link;
        expected[c.target] = PatchText("03FC0000:1234");
        EXPECT_EQ(outcome.program_dir, expected);
    }
}

// Mounts a tmpfs of `size` on a folder, and gives what unmounts it.
std::function<std::function<void()>(const fs::path&)> SmallTmpfs(const std::string& size) {
    return [size](const fs::path& dir) -> std::function<void()> {
        const std::string options = "size=" + size;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            throw harness::Unavailable(std::string("no tmpfs can be mounted here: ") + std::strerror(errno));
        }
        return [dir] { ::umount2(dir.c_str(), MNT_DETACH); };
    };
}

// The earlier patch has a second name, so the new one is copied into it; the
// file system has room for the temporary file but not for the copy. The run
// ends before the copy starts, the earlier patch whole under both names.
TEST(WindowsReplace, FullDiskBeforeTheCopyLeavesTheEarlierPatchWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string input(1'200'000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 29 + i / 311);
    const std::string earlier(600'000, 'e');
    const std::size_t patch_size = 2 * input.size() + 200;
    harness::Run run{.args = {"0", "big.bin"},
                     .files = {{"big.bin", input}, {"Config.ini", kConfig}, {"big.fpa", earlier}}};
    run.mount_program_folder = SmallTmpfs("16m");
    run.prepare = [&](const fs::path& dir) {
        fs::create_hard_link(dir / "big.fpa", dir / "Link.fpa");
        // Room left: the temporary file and 800 KiB, where the copy adds 1.8 MB.
        struct statvfs room {};
        ASSERT_EQ(::statvfs(dir.c_str(), &room), 0);
        const std::size_t free = room.f_bavail * room.f_frsize;
        ASSERT_GT(free, patch_size + (800u << 10));
        Spit(dir / "filler", std::string(free - patch_size - (800u << 10), 'f'));
    };
    try {
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "Disk full"));
        ASSERT_EQ(outcome.program_dir.size(), 5u) << "a file was left behind or lost";
        EXPECT_TRUE(outcome.program_dir.at("big.fpa") == earlier) << "the earlier patch changed";
        EXPECT_TRUE(outcome.program_dir.at("Link.fpa") == earlier) << "the earlier patch changed";
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
}

harness::Tool SeamBuild() { return {VORENDIX_SEAM_BINARY, {VORENDIX_WINE}}; }

// A compressed or encrypted earlier patch would lose that with the move, so
// the new patch goes into the same file. Wine has neither attribute: the
// test build's seam shows them on every file.
TEST(WindowsReplace, CompressedOrEncryptedEarlierPatchIsWrittenInPlace) {
    for (const std::string attribute : {"800", "4000"}) {  // FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_ENCRYPTED
        SCOPED_TRACE(attribute);
        ino_t before = 0;
        harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", "old"}})};
        run.environment = {{"VORENDIX_ATTRIBUTES", attribute}};
        run.prepare = [&before](const fs::path& dir) { before = StatOf(dir / "Test.fpa").st_ino; };
        const harness::Outcome outcome = harness::Execute(run, SeamBuild());
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
        EXPECT_EQ(StatOf(outcome.root / "program" / "Test.fpa").st_ino, before) << "not the same file";
    }
}

// The calls a run of the test build makes, one "Name<TAB>detail<TAB>file" a line.
std::vector<std::string> CallsOf(harness::Run run) {
    const harness::ScratchDir scratch("vorendix-log");
    run.environment.push_back({"VORENDIX_FAULT_LOG", WinePath(scratch.path() / "calls")});
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    std::vector<std::string> calls;
    std::istringstream lines(fixtures::Slurp(scratch.path() / "calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

// The numbers, among the calls of their kind, of the calls that start with
// `call` and concern a file whose name holds `file`.
std::vector<long> Numbers(const std::vector<std::string>& calls, const std::string& call, const std::string& file = "") {
    const std::string kind = call.substr(0, call.find('\t') + 1);
    std::vector<long> numbers;
    long k = 0;
    for (const std::string& line : calls) {
        if (!line.starts_with(kind)) continue;
        ++k;
        if (line.starts_with(call) && line.substr(line.rfind('\t')).find(file) != std::string::npos) numbers.push_back(k);
    }
    return numbers;
}


// A temporary name someone else took meanwhile is passed over for another
// fresh one. Wine's names are never taken: the seam answers the first two
// tries as a taken name would (ERROR_FILE_EXISTS).
TEST(WindowsReplace, TemporaryNameTakenIsPassedOver) {
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", "old"}})};
    const std::vector<long> created = Numbers(CallsOf(run), "CreateFileW\tnew\t");
    ASSERT_EQ(created.size(), 1u) << "not one temporary file";
    const std::string taken = std::to_string(created.front());
    const std::string next = std::to_string(created.front() + 1);
    run.environment = {{"VORENDIX_FAULT", "CreateFileW:" + taken + ":80,CreateFileW:" + next + ":80"}};
    std::set<std::string> names;
    for (const std::string& call : CallsOf(run)) {
        if (call.starts_with("CreateFileW\tnew\t")) names.insert(call.substr(call.rfind('\t') + 1));
    }
    EXPECT_EQ(names.size(), 3u) << "not a fresh name for each try";
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
}

// A security descriptor longer than the first buffer it is read into (512
// bytes), as on a machine in a domain, is read whole and given to the new
// patch, which is then moved into place; one that could not be read would
// send the patch in by a copy into the same file. Wine's descriptors are
// short: the test build's seam asks for more room.
TEST(WindowsReplace, LongSecurityDescriptorIsReadWhole) {
    ino_t before = 0;
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", "old"}})};
    run.environment = {{"VORENDIX_SECURITY_SIZE", "4096"}};
    run.prepare = [&before](const fs::path& dir) { before = StatOf(dir / "Test.fpa").st_ino; };
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
    EXPECT_NE(StatOf(outcome.root / "program" / "Test.fpa").st_ino, before) << "not moved into place";
}

// The folder takes no new file beside a writable earlier patch: the new one
// is written in the temporary folder and copied in at the end, so a disk that
// fills part-way through the conversion leaves the earlier patch as it was,
// where a plain write would have cut it at the start. The seam refuses the
// file beside the patch and names the test's own temporary folder.
TEST(WindowsReplace, FolderTakingNoNewFileCopiesFromTheTemporaryFolder) {
    std::string input(2u << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
    const std::string earlier(5000, 'o');
    const Tree files = {{"big.bin", input}, {"Config.ini", kConfig}, {"big.fpa", earlier}};
    const harness::ScratchDir temp("vorendix-temp");
    harness::Run plain{.args = {"0", "big.bin"}, .files = files};
    plain.environment = {{"VORENDIX_TEMP", WinePath(temp.path())}};
    const std::vector<std::string> calls = CallsOf(plain);
    const std::vector<long> created = Numbers(calls, "CreateFileW\tnew\t");
    ASSERT_EQ(created.size(), 1u) << "not one temporary file beside the patch";
    const std::vector<long> written = Numbers(calls, "WriteFile\t", "\\.vorendix-");
    ASSERT_GE(written.size(), 2u) << "the patch not written in pieces";
    const std::string refused = "CreateFileW:" + std::to_string(created.front()) + ":5";
    for (const bool disk_fills : {false, true}) {
        SCOPED_TRACE(disk_fills ? "the disk fills" : "room enough");
        ino_t before = 0;
        harness::Run run = plain;
        run.environment.push_back(
            {"VORENDIX_FAULT", refused + (disk_fills ? ",WriteFile:" + std::to_string(written.back()) + ":112" : "")});
        run.prepare = [&before](const fs::path& dir) { before = StatOf(dir / "big.fpa").st_ino; };
        const harness::Outcome outcome = harness::Execute(run, SeamBuild());
        EXPECT_TRUE(fs::is_empty(temp.path())) << "a temporary file was left behind";
        if (disk_fills) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "Disk full", "Vorendix.exe"));
            ASSERT_EQ(outcome.program_dir.size(), 3u) << "a file was left behind or lost";
            EXPECT_TRUE(outcome.program_dir.at("big.fpa") == earlier) << "the earlier patch changed";
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
            ASSERT_EQ(outcome.program_dir.size(), 3u) << "a file was left behind or lost";
            EXPECT_TRUE(outcome.program_dir.at("big.fpa") == PatchText("0:" + Hex(input))) << "not the complete patch";
            EXPECT_EQ(StatOf(outcome.root / "program" / "big.fpa").st_ino, before) << "not copied into the earlier patch";
        }
    }
}

// A folder past 260 characters.
const std::string kDeepFolder = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');

// Started from a folder past 260 characters, a program gets its own path from
// Windows in the long form (\\?\ in front), where Wine gives the plain one:
// the test build's seam gives the long form. The program still finds its
// folder, and the input and patch in it.
TEST(WindowsReplace, ProgramPathInItsLongFormNamesItsFolder) {
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = kInput, .program_folder = kDeepFolder};
    run.environment = {{"VORENDIX_LONG_MODULE", "1"}};
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + kEcho);
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
}

// In a folder past 260 characters every path is made whole before it goes to
// the system in its long form. Where that fails for the temporary file's
// name at the move (either of the two calls: the size, then the path), the
// run ends with its report, the earlier patch whole and nothing left behind.
TEST(WindowsReplace, LongPathMoveWhoseTemporaryNameCannotBeMadeWhole) {
    const Tree files = With(kInput, {{"Test.fpa", "old"}});
    const harness::Run plain{.args = {"03FC0000", "Test.bin"}, .files = files, .program_folder = kDeepFolder};
    const std::vector<std::string> calls = CallsOf(plain);
    // The temporary file's: two when it is made, the last two at the move.
    const std::vector<long> temporary = Numbers(calls, "GetFullPathNameW\t", "\\.vorendix-");
    ASSERT_GE(temporary.size(), 4u) << "the temporary file's name not made whole at its making and at the move";
    for (const long at_move : {temporary.end()[-2], temporary.end()[-1]}) {
        SCOPED_TRACE("GetFullPathNameW:" + std::to_string(at_move));
        harness::Run run = plain;
        run.environment = {{"VORENDIX_FAULT", "GetFullPathNameW:" + std::to_string(at_move) + ":8"}};
        const harness::Outcome outcome = harness::Execute(run, SeamBuild());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "I/O error 8", "Vorendix.exe"));
        EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + kEcho);
        EXPECT_EQ(outcome.program_dir, files);
    }
}

// Ctrl-C just after the temporary file's mark to vanish is taken back, before
// the move: the interrupt waits until the move is done, so the new patch is
// in place and no temporary file is left.
TEST(WindowsReplace, CtrlCAtTheMoveLeavesNoTemporaryFile) {
    const harness::Run plain{.args = {"03FC0000", "Test.bin"}, .files = With(kInput, {{"Test.fpa", "old"}})};
    // The number of the call that clears the mark: the last one before the move.
    long k = 0;
    long clear = 0;
    for (const std::string& call : CallsOf(plain)) {
        if (call.starts_with("SetFileInformationByHandle\t")) ++k;
        if (call.starts_with("SetFileInformationByHandle\tdisposition\t")) clear = k;
        if (call.starts_with("MoveFileExW\t")) break;
    }
    ASSERT_GT(clear, 0) << "no mark taken back before a move";
    const harness::ScratchDir scratch("vorendix-gate");
    const fs::path gate = scratch.path() / "gate";
    bool paused = false;
    harness::Run run = plain;
    run.environment = {{"VORENDIX_PAUSE", "SetFileInformationByHandle:" + std::to_string(clear)},
                       {"VORENDIX_PAUSE_GATE", WinePath(gate)}};
    run.converse = [&](int, int from_stdout, int pid) {
        for (int waited = 0; waited < 3000 && !fs::exists(gate); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        paused = fs::exists(gate);
        ::kill(pid, SIGINT);
        // Time for the interrupt to be handled, as it would be at once.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        fs::remove(gate);
        harness::ReadAll(from_stdout);
    };
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_TRUE(paused) << "the run never reached the move";
    EXPECT_EQ(outcome.program_dir, With(kInput, {{"Test.fpa", PatchText("03FC0000:1234")}}));
}

}  // namespace
