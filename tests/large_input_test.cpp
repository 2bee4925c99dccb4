// An input of 4 GiB + 3 bytes: file offsets and sizes past 2^31 and 2^32,
// and their places in the code line, where a 32-bit build goes wrong first.
// The input is sparse; the patch (8 GiB) is checked by seeking, never read
// whole, and goes with the input when the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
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

const std::string kConfig = "[MAIN]\r\nEnter=0\r\n";
// The patch up to its code line, and the console's echo, with the defaults.
const std::string kHeader = fixtures::PatchText("").substr(0, fixtures::PatchText("").size() - 2);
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
    const std::regex report("Exception EInOutError in module " + harness::ToolUnderTest().ModuleName() +
                            " at [0-9A-F]{8}\\.\r\nDisk full\\.\r\n\r\n");
    EXPECT_TRUE(std::regex_match(outcome.stderr_bytes, report)) << outcome.stderr_bytes;
    // The earlier patch as it was, and nothing else left behind.
    const fs::path dir = outcome.root / run.program_folder;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string program = harness::ToolUnderTest().binary.filename().string();
    std::vector<std::string> expected = {"Config.ini", program, "big.bin", "big.fpa"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    std::ifstream in(dir / "big.fpa", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier patch");
    EXPECT_TRUE(outcome.temp_dir.empty());
}

}  // namespace
