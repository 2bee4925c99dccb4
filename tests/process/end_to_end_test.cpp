// The tool run as a process, case by case. The table (its rows in
// end_to_end_cases.cpp) holds every case that a build of the tool must
// pass, whatever platform it was built for; the tests after it need a
// conversation with the running tool or checks of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "end_to_end_cases.hpp"
#include "fixtures.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using end_to_end::Case;
using fixtures::Echo;
using fixtures::Header;
using fixtures::Image;
using fixtures::kTestBin;
using fixtures::kTestPatch;
using fixtures::PatchText;
using fixtures::With;
using harness::EndsWithin;
using harness::kBanner;
using harness::kPrompt;
using harness::StdoutTo;
using harness::Tree;

const bool kWindows = harness::ToolUnderTest().IsWindows();

class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, Run) {
    const Case& c = GetParam();
    if (const auto why = end_to_end::WhyNot(c, harness::ToolUnderTest())) GTEST_SKIP() << *why;
    std::optional<harness::Outcome> ran;
    try {
        ran.emplace(harness::Execute(c.run));
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
    const harness::Outcome& outcome = *ran;
    if (outcome.status == harness::kNoNamespace && c.status != harness::kNoNamespace) {
        GTEST_SKIP() << outcome.setup_failure;
    }
    EXPECT_EQ(outcome.status, c.status);
    if (c.run.stdout_to == StdoutTo::File) {
        EXPECT_EQ(outcome.stdout_bytes, c.output);
    }
    if (c.failure.empty()) {
        EXPECT_EQ(outcome.stderr_bytes, "");
    } else {
        EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, c.failure));
    }
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.program_dir, c.after);
    if (c.verify) c.verify(outcome.root / c.run.program_folder);
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(end_to_end::Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return end_to_end::TestName(info.param.name); });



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
        const int wait_status = harness::Reap(pid_);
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
    if (!std::regex_match(report, found, std::regex(fixtures::ReportPattern("[^\r\n]+", tool.ModuleName())))) {
        return "(no location)";
    }
    const unsigned long long address =
        std::stoull(found[1].str(), nullptr, 16) + (tool.IsWindows() ? 0x140000000ull : LinkAddress(tool));
    const auto places = harness::SourcePlacesAt(BinutilsPrefix(tool), tool.binary, {address});
    std::string names;
    for (const auto& place : places.count(address) ? places.at(address) : std::vector<harness::SourcePlace>{}) {
        names += place.function + "\n";
    }
    return names;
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
    const std::string start = fixtures::PatchStart(h) + "0:";
    ASSERT_EQ(fs::file_size(patch), start.size() + 2 * input + 2 + 2);  // the pad, the line end
    std::ifstream in(patch, std::ios::binary);
    std::string head(start.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, start);
}

}  // namespace
