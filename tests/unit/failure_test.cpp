#include "failure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <set>
#include <string>

#include "paths.hpp"

namespace {

using vorendix::Failure;
using vorendix::FailureKind;

TEST(FailureText, NamesEachKind) {
    const struct { FailureKind kind; const char* text; } cases[] = {
        {FailureKind::FileNotFound, "File not found"},
        {FailureKind::InvalidFilename, "Invalid filename"},
        {FailureKind::TooManyOpenFiles, "Too many open files"},
        {FailureKind::AccessDenied, "File access denied"},
        {FailureKind::ReadBeyondEnd, "Read beyond end of file"},
        {FailureKind::DiskFull, "Disk full"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorendix::FailureText({c.kind, 0, 0}), c.text);
}

TEST(FailureText, AnyOtherSystemErrorKeepsItsNumber) {
    // EIO is 5 on Linux, the table's code for access denied: it must not read so.
    for (const int number : {3, 4, 5, 100, 101, 106, 32, 1784}) {
        EXPECT_EQ(vorendix::FailureText({FailureKind::SystemError, number, 0}), "I/O error " + std::to_string(number));
    }
}

// This build's system's error numbers, sorted into the table's rows.
TEST(KindOfSystemError, SortsThisSystemsNumbers) {
    const struct { int error; FailureKind kind; } cases[] = {
#ifdef _WIN32
        {2, FailureKind::FileNotFound},    {3, FailureKind::InvalidFilename}, {4, FailureKind::TooManyOpenFiles},
        {5, FailureKind::AccessDenied},    {38, FailureKind::ReadBeyondEnd},  {39, FailureKind::DiskFull},
        {112, FailureKind::DiskFull},      {32, FailureKind::SystemError},    {8, FailureKind::SystemError},
        {100, FailureKind::SystemError},   {101, FailureKind::SystemError},
#else
        {ENOENT, FailureKind::FileNotFound},       {ENOTDIR, FailureKind::InvalidFilename},
        {ENAMETOOLONG, FailureKind::InvalidFilename}, {ELOOP, FailureKind::InvalidFilename},
        {EMFILE, FailureKind::TooManyOpenFiles},   {ENFILE, FailureKind::TooManyOpenFiles},
        {EACCES, FailureKind::AccessDenied},       {EPERM, FailureKind::AccessDenied},
        {EROFS, FailureKind::AccessDenied},        {EISDIR, FailureKind::AccessDenied},
        {ETXTBSY, FailureKind::AccessDenied},      {ENOSPC, FailureKind::DiskFull},
        {EDQUOT, FailureKind::DiskFull},           {EFBIG, FailureKind::DiskFull},
        {EIO, FailureKind::SystemError},           {ENOMEM, FailureKind::SystemError},
        {EPIPE, FailureKind::SystemError},         {ENXIO, FailureKind::SystemError},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(vorendix::KindOfSystemError(c.error), c.kind) << c.error;
}

TEST(FailureReport, HasThreeCrLfLines) {
    EXPECT_EQ(vorendix::FailureReport({FailureKind::DiskFull, 0, 0x1A2B}, "Vorendix"),
              "Exception EInOutError in module Vorendix at 00001A2B.\r\nDisk full.\r\n\r\n");
    EXPECT_EQ(vorendix::FailureReport(vorendix::SystemFailure(1784, 0xFFFFFFFF), "Vorendix.exe"),
              "Exception EInOutError in module Vorendix.exe at FFFFFFFF.\r\nI/O error 1784.\r\n\r\n");
}

TEST(Paths, FolderAndFileName) {
    EXPECT_EQ(vorendix::FolderPart("/opt/tool/Vorendix"), "/opt/tool/");
    EXPECT_EQ(vorendix::FileNamePart("/opt/tool/Vorendix"), "Vorendix");
    EXPECT_EQ(vorendix::FileNamePart("Vorendix"), "Vorendix");
    EXPECT_EQ(vorendix::FolderPart("Vorendix"), "");
#ifdef _WIN32
    EXPECT_EQ(vorendix::FolderPart("C:Vorendix.exe"), "C:");
    EXPECT_EQ(vorendix::FolderPart("C:\\tools\\Vorendix.exe"), "C:\\tools\\");
#else
    EXPECT_EQ(vorendix::FolderPart("a\\b"), "");  // a backslash is a name's own character here
#endif
}

// Each random byte picks one of 62 letters and digits, so a name made in
// advance is a guess among 62^12; the name stays short and safe on every
// file system.
TEST(Paths, TemporaryNamesSpreadOverLettersAndDigits) {
    std::array<unsigned char, vorendix::kTemporaryNameRandomBytes> random{};
    EXPECT_EQ(vorendix::TemporaryName(random), ".vorendix-aaaaaaaaaaaa.tmp");
    std::set<char> seen;
    for (int value = 0; value < 256; ++value) {
        random.fill(static_cast<unsigned char>(value));
        const std::string name = vorendix::TemporaryName(random);
        ASSERT_EQ(name.size(), 26u);
        seen.insert(name[10]);
    }
    EXPECT_EQ(seen.size(), 62u);
    for (const char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    random = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 61};
    EXPECT_EQ(vorendix::TemporaryName(random), ".vorendix-abcdefghijk9.tmp");
}

// Where the system gives no random bytes, a seed from the clock and the
// process stirs every byte: nearby seeds (two runs a tick apart) give names
// that differ, not one name for many seeds.
TEST(Paths, TemporaryNamesFromNearbySeedsDiffer) {
    std::set<std::string> names;
    for (std::uint64_t seed = 0; seed < 1000; ++seed) names.insert(vorendix::TemporaryNameFromSeed(seed));
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_EQ(vorendix::TemporaryNameFromSeed(42), vorendix::TemporaryNameFromSeed(42));
    std::set<char> letters;
    for (const std::string& name : names) letters.insert(name.begin() + 10, name.end() - 4);
    EXPECT_EQ(letters.size(), 62u) << "not spread over the letters and digits";
}

// Windows takes a path past 260 characters whole only in its long form, and
// gives the program's own path in that form when it was started from one.
// A share's path is tried here alone: Wine has no share to run the program on.
TEST(Paths, LongFormOfAWindowsPath) {
    const struct {
        std::wstring plain, long_form;
    } cases[] = {
        {L"C:\\tools\\Vorendix.exe", L"\\\\?\\C:\\tools\\Vorendix.exe"},
        {L"\\\\server\\share\\tools\\Test.fpa", L"\\\\?\\UNC\\server\\share\\tools\\Test.fpa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorendix::LongPathForm(c.plain), c.long_form);
        EXPECT_EQ(vorendix::LongPathForm(c.long_form), c.long_form) << "made long twice";
        EXPECT_EQ(vorendix::PlainPathForm(c.long_form), c.plain);
        EXPECT_EQ(vorendix::PlainPathForm(c.plain), c.plain);
    }
}

TEST(Paths, DescriptorFoldersSayNothingOfThePlace) {
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/", "/proc/1/fd/", "/proc/4194304/fd/"}) {
        EXPECT_TRUE(vorendix::IsDescriptorFolder(folder)) << folder;
    }
    for (const char* folder : {"/dev/fd", "/dev/", "/proc/fd/", "/proc//fd/", "/proc/12a/fd/", "/proc/self/",
                               "/proc/self/fdinfo/", "/opt/proc/1/fd/", "/proc/self/fd/x/", ""}) {
        EXPECT_FALSE(vorendix::IsDescriptorFolder(folder)) << folder;
    }
}

TEST(Paths, DeviceNamesInAnyCaseWithAnyExtension) {
    for (const char* name : {"NUL", "nul.bin", "Con", "con.txt", "AUX", "PRN", "COM1", "lpt9.x.y", "CONIN$",
                             "conout$", "sub/NUL", "NUL .txt"}) {
        EXPECT_TRUE(vorendix::IsDeviceName(name)) << name;
    }
    for (const char* name : {"NULL", "nul_", "COM", "COM10", "LPTX", "Test.bin", "CONSOLE", "", "x.NUL"}) {
        EXPECT_FALSE(vorendix::IsDeviceName(name)) << name;
    }
}

}  // namespace
