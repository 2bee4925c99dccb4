// An input of 4 GiB + 3 bytes: file offsets and sizes past 2^31 and 2^32,
// and their places in the code line, where a 32-bit build goes wrong first.
// The input is sparse; the patch (8 GiB) is checked by seeking, never read
// whole, and goes with the input when the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = (std::uint64_t{1} << 32) + 3;

struct Marker {
    std::uint64_t offset;
    unsigned char byte;
    const char* digits;
};
// Every other byte is zero.
constexpr Marker kMarkers[] = {
    {0, 0x5A, "5A"},
    {(std::uint64_t{1} << 31) - 1, 0xA5, "A5"},
    {std::uint64_t{1} << 31, 0x3C, "3C"},
    {std::uint64_t{1} << 32, 0xC3, "C3"},
    {kSize - 1, 0x7E, "7E"},
};

const std::string kConfig = fixtures::ConfigText({{"Enter", "0"}}, fixtures::LastLine::Ended);
// The patch up to its code line, and the console's echo, with the defaults.
const std::string kHeader = fixtures::PatchStart();
const std::string kEcho = fixtures::Echo();

// The sparse input: zeros but for the markers.
void MakeInput(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const Marker& marker : kMarkers) {
        ASSERT_EQ(::pwrite(fd, &marker.byte, 1, static_cast<off_t>(marker.offset)), 1);
    }
    ASSERT_EQ(::close(fd), 0);
}

// Room in TMPDIR for `bytes`.
bool HasRoom(std::uint64_t bytes) {
    struct statvfs info {};
    if (::statvfs(fs::temp_directory_path().c_str(), &info) != 0) return false;
    return std::uint64_t{info.f_bavail} * info.f_frsize > bytes;
}

std::string ReadAt(std::ifstream& in, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return in ? bytes : "(nothing at " + std::to_string(offset) + ")";
}

TEST(LargeInput, ConvertsPast4GiB) {
    const std::uint64_t code_length = 2 * (kSize + 1);  // odd: a zero byte completes the last pair
    if (!HasRoom(code_length + (std::uint64_t{1} << 30))) {
        GTEST_SKIP() << "needs 9 GiB free in " << fs::temp_directory_path() << " for the patch";
    }
    const harness::Run run{.args = {"03FC0000", "big.bin"},
                           .files = {{"Config.ini", kConfig}},
                           .prepare = [](const fs::path& dir) { MakeInput(dir / "big.bin"); },
                           .timeout_seconds = 900,
                           .read_program_dir = false};
    const harness::Outcome outcome = harness::Execute(run);
    ASSERT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + kEcho);

    const fs::path patch = outcome.root / run.program_folder / "big.fpa";
    const std::uint64_t code_start = kHeader.size() + std::string("03FC0000:").size();
    EXPECT_EQ(fs::file_size(patch), code_start + code_length + 2);
    std::ifstream in(patch, std::ios::binary);
    EXPECT_EQ(ReadAt(in, 0, code_start), kHeader + "03FC0000:");
    for (const Marker& marker : kMarkers) {
        EXPECT_EQ(ReadAt(in, code_start + 2 * marker.offset, 2), marker.digits) << "byte " << marker.offset;
    }
    // A zero byte between the markers, and the pad after the last one.
    EXPECT_EQ(ReadAt(in, code_start + 2 * (std::uint64_t{3} << 30), 2), "00");
    EXPECT_EQ(ReadAt(in, code_start + code_length - 4, 6), "7E00\r\n");
}

// A file-size limit met while the patch of a large input is written.
TEST(LargeInput, FileSizeLimitIsADiskFull) {
    const harness::Run run{.args = {"0", "big.bin"},
                           .files = {{"Config.ini", kConfig}, {"big.fpa", "earlier patch"}},
                           .prepare = [](const fs::path& dir) { MakeInput(dir / "big.bin"); },
                           .file_size_limit = 64L << 20,
                           .timeout_seconds = 300,
                           .read_program_dir = false};
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + kEcho);
    EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "Disk full"));
    // The earlier patch as it was, and nothing else left behind.
    const fs::path dir = outcome.root / run.program_folder;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string program = harness::ToolUnderTest().binary.filename().string();
    std::vector<std::string> expected = {"Config.ini", program, "big.bin", "big.fpa"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(fixtures::Slurp(dir / "big.fpa"), "earlier patch");
    EXPECT_TRUE(outcome.temp_dir.empty());
}

// Opens the FIFO at `path` for writing once the process `pid` opens it for
// reading; -1 when the process ends first.
int OpenWhenRead(const fs::path& path, int pid) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
            return fd;
        }
        if (errno != ENXIO || harness::EndsWithin(pid, 0)) return -1;
        ::usleep(10 * 1000);
    }
}

bool WriteAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// VorendixCheck compares the input above with its patch of 8 GiB, which
// streams to it through a FIFO as it is made (so it needs no room on the
// disk): its counts and offsets past 2^31 and 2^32 on a 32-bit build.
TEST(LargeInput, CheckComparesAPatchPast8GiB) {
    const harness::Tool check = harness::CheckToolOf(harness::ToolUnderTest());
    fs::path fifo;
    std::string answer;
    std::uint64_t streamed = 0;
    const harness::Run run{
        .args = {"big.fpa", "big.bin"},
        .prepare = [&](const fs::path& dir) {
            const fs::path here = dir.parent_path() / "elsewhere";
            MakeInput(here / "big.bin");
            fifo = here / "big.fpa";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        },
        .converse = [&](int, int from_stdout, int pid) {
            const int fd = OpenWhenRead(fifo, pid);
            ASSERT_GE(fd, 0) << "the check never opened the patch";
            const std::string head = kHeader + "03FC0000:";
            bool written = WriteAll(fd, head.data(), head.size());
            // The digits a megabyte at a time: "00" but for the markers and
            // the pad that completes the odd count.
            constexpr std::uint64_t kBlock = 1 << 19;  // bytes of the image per block
            std::string digits(2 * kBlock, '0');
            for (std::uint64_t offset = 0; written && offset < kSize + 1; offset += kBlock) {
                const std::uint64_t count = std::min(kBlock, kSize + 1 - offset);
                std::fill(digits.begin(), digits.end(), '0');
                for (const Marker& marker : kMarkers) {
                    if (marker.offset >= offset && marker.offset < offset + count) {
                        std::memcpy(&digits[2 * (marker.offset - offset)], marker.digits, 2);
                    }
                }
                written = WriteAll(fd, digits.data(), 2 * count);
                streamed += 2 * count;
            }
            written = written && WriteAll(fd, "\r\n", 2);
            ::close(fd);
            EXPECT_TRUE(written) << "the check stopped reading after " << streamed << " digits";
            answer = harness::ReadAll(from_stdout);
        },
        .timeout_seconds = 900,
        .read_program_dir = false};
    const harness::Outcome outcome = harness::Execute(run, check);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(streamed, 2 * (kSize + 1));
    EXPECT_EQ(answer, "Same image: " + std::to_string(kSize) + " bytes and the pad byte 00\n");
}

}  // namespace
