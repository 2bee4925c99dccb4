// The INI reader of the POSIX build against the platform's own reader, run
// under Wine over a corpus of awkward files and over generated ones. Every
// lookup must agree, except the deliberate differences listed below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/profile_text.hpp"
#include "fixtures.hpp"
#include "harness.hpp"
#include "ini_generator.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::With;
using harness::WinePath;

const std::vector<std::pair<std::string, std::string>> kLookups = {
    {"MAIN", "A"}, {"MAIN", "a"}, {"main", "B"}, {"MAIN", "C"}, {"MAIN", "D"},
    {"Second", "A"}, {"Third", "B"}, {"MAIN", "E"}, {"MAIN", ""},
    {"MAIN", "S"}, {"MAIN", "SW_Ver"}, {"MAIN", "Enter"}, {"MAIN]", "A"}, {"MA]IN", "C"}, {"Second]x", "A"},
};

// The one difference the two readers keep on purpose: a value of exactly
// 2047 characters between quotes loses its last character to the system
// reader's buffer (which must hold the closing quote too).
bool DeliberateDifference(const std::optional<std::string>& ours, const std::string& platform_answer);

std::string Describe(const std::optional<std::string>& value) {
    if (!value) return "absent";
    return "value " + fixtures::Digits(*value);
}

bool DeliberateDifference(const std::optional<std::string>& ours, const std::string& platform_answer) {
    return ours && ours->size() == vorendix::config::kProfileValueMax &&
           platform_answer == Describe(ours->substr(0, ours->size() - 1));
}

TEST(ProfileReader, AgreesWithThePlatformReader) {
    const harness::Tool tool = harness::ToolUnderTest();
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(VORENDIX_CORPUS)) {
        const fs::path file = entry.path();
        const std::string text = fixtures::Slurp(file);

        std::vector<std::string> words = tool.emulator;
        words.push_back(VORENDIX_PROBE);
        words.push_back(WinePath(file));
        for (const auto& [section, key] : kLookups) {
            words.push_back(section);
            words.push_back(key);
        }
        // The probe answers every lookup; a Wine start that gives nothing
        // at all (a passing hiccup of its server) is tried once more.
        std::string output = harness::CommandOutput(words);
        if (output.empty()) output = harness::CommandOutput(words);
        std::istringstream answers(output);
        for (const auto& [section, key] : kLookups) {
            std::string platform_answer;
            std::getline(answers, platform_answer);
            if (!platform_answer.empty() && platform_answer.back() == '\r') platform_answer.pop_back();
            const std::string ours = Describe(vorendix::config::FindProfileValue(text, section, key));
            const std::string where = file.stem().string() + ":" + section + ":" + key;
            if (DeliberateDifference(vorendix::config::FindProfileValue(text, section, key), platform_answer)) continue;
            EXPECT_EQ(ours, platform_answer) << where;
            ++compared;
        }
    }
    std::printf("compared %d lookups\n", compared);
    EXPECT_GT(compared, 100);
}

// The probe's answers for each file of a list, in order, one line a lookup.
std::vector<std::string> ProbeAnswers(const std::vector<fs::path>& files,
                                      const std::vector<std::pair<std::string, std::string>>& lookups,
                                      const fs::path& list_path) {
    std::ofstream list(list_path);
    for (const fs::path& file : files) list << WinePath(file) << "\n";
    list.close();
    std::vector<std::string> words = harness::ToolUnderTest().emulator;
    words.push_back(VORENDIX_PROBE);
    words.push_back("@" + WinePath(list_path));
    for (const auto& [section, key] : lookups) {
        words.push_back(section);
        words.push_back(key);
    }
    std::string output = harness::CommandOutput(words);
    if (output.empty()) output = harness::CommandOutput(words);  // a Wine start that gave nothing, once more
    std::istringstream lines(output);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        answers.push_back(line);
    }
    return answers;
}

// Beyond the system reader's reach (a path of 260 characters or more) the
// build reads Config.ini by the same rules itself: every corpus file copied
// into a deep folder gives what the system reader gives for it, non-ASCII
// text of every encoding converted to the code page alike.
TEST(ProfileReader, LongPathsGiveWhatTheSystemReaderGives) {
    std::vector<std::pair<std::string, std::string>> lookups = kLookups;
    lookups.push_back({"Second", "C"});  // non-ASCII in the UTF-16 and the marked UTF-8 files
    const harness::ScratchDir scratch("vorendix-ini");
    const fs::path deep = scratch.path() / std::string(120, 'd') / std::string(120, 'e');
    fs::create_directories(deep);
    std::vector<fs::path> short_paths, long_paths;
    for (const auto& entry : fs::directory_iterator(VORENDIX_CORPUS)) {
        short_paths.push_back(entry.path());
        long_paths.push_back(deep / entry.path().filename());
        fs::copy_file(entry.path(), long_paths.back());
        ASSERT_GE(WinePath(long_paths.back()).size(), 260u);
    }
    const std::vector<std::string> system = ProbeAnswers(short_paths, lookups, scratch.path() / "short");
    const std::vector<std::string> own = ProbeAnswers(long_paths, lookups, scratch.path() / "long");
    ASSERT_EQ(system.size(), short_paths.size() * lookups.size());
    ASSERT_EQ(own.size(), system.size());
    for (std::size_t at = 0; at < system.size(); ++at) {
        const std::string& where = short_paths[at / lookups.size()].stem().string();
        const auto& [section, key] = lookups[at % lookups.size()];
        EXPECT_EQ(own[at], system[at]) << where << ":" << section << ":" << key;
    }
}

// Generated ASCII files, a batch of them in one run of the platform's
// reader. VORENDIX_INI_SEED and VORENDIX_INI_FILES choose another run.
TEST(ProfileReader, GeneratedFilesAgreeWithThePlatformReader) {
    const std::uint64_t seed = inigen::FromEnvironment("VORENDIX_INI_SEED", 1);
    const std::uint64_t count = inigen::FromEnvironment("VORENDIX_INI_FILES", 2000);
    const harness::ScratchDir scratch("vorendix-ini");
    inigen::Generator generator(seed);
    std::vector<std::string> files;
    std::ofstream list(scratch.path() / "list");
    for (std::uint64_t n = 0; n < count; ++n) {
        files.push_back(generator.AsciiFile());
        const fs::path path = scratch.path() / (std::to_string(n) + ".ini");
        std::ofstream(path, std::ios::binary) << files.back();
        list << WinePath(path) << "\n";
    }
    list.close();

    std::vector<std::string> words = harness::ToolUnderTest().emulator;
    words.push_back(VORENDIX_PROBE);
    words.push_back("@" + WinePath(scratch.path() / "list"));
    for (const auto& [section, key] : inigen::kLookups) {
        words.push_back(section);
        words.push_back(key);
    }
    std::string output = harness::CommandOutput(words);
    if (output.empty()) output = harness::CommandOutput(words);  // a Wine start that gave nothing, once more
    std::istringstream answers(output);
    int disagreements = 0;
    std::uint64_t compared = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        for (const auto& [section, key] : inigen::kLookups) {
            std::string platform_answer;
            std::getline(answers, platform_answer);
            if (!platform_answer.empty() && platform_answer.back() == '\r') platform_answer.pop_back();
            const std::optional<std::string> ours = vorendix::config::FindProfileValue(files[n], section, key);
            if (DeliberateDifference(ours, platform_answer)) continue;
            ++compared;
            if (Describe(ours) == platform_answer || disagreements >= 3) continue;
            ++disagreements;
            ADD_FAILURE() << "seed " << seed << ", file " << n << ", [" << section << "] " << key << ": "
                          << Describe(ours) << " where the platform reader gives " << platform_answer
                          << "\nfile:\n" << inigen::Escaped(files[n]);
        }
    }
    EXPECT_GT(compared, count * inigen::kLookups.size() * 9 / 10) << "the platform reader's answers ran short";
}

// A Config.ini whose path is too long for the system's reader is read where
// it lies, with no copy anywhere: a temporary folder with no room left
// changes nothing.
TEST(ConfigLookup, LongPathReadWithNoRoomInTheTemporaryFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full file system of the test's own needs root to mount";
    const harness::ScratchDir scratch("vorendix-full");
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);
    if (::mount("vorendix-full", temp.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{temp};
    {
        const int filler = ::open((temp / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }

    // 300 characters to Config.ini ("Z:" and the run's own folder in front),
    // which is larger than any room left.
    const std::size_t root = WinePath(fs::temp_directory_path() / "vorendix-e2e-XXXXXX").size();
    ASSERT_LT(root, 200u) << "TMPDIR too long for this test";
    std::size_t to_fill = 300 - root - 1 - std::string("/Config.ini").size();
    std::string folder;
    for (; to_fill > 100; to_fill -= 100) folder += std::string(99, 'f') + "/";
    folder += std::string(to_fill, 'f');
    const std::string config = "[MAIN]\r\n;" + std::string(100000, 'c') +
                               "\r\nSW_Ver=long\r\nDescription=no room\r\nAuthor=Me\r\nEnter=0\r\n";
    const std::string windows_temp = WinePath(temp);
    // The test build, as its seam can name the temporary folder; its reading
    // of Config.ini is the shipped program's.
    const harness::Tool tool{harness::ToolUnderTest().binary.parent_path() / "seam/Vorendix.exe",
                             {VORENDIX_WINE}};
    const harness::Run run{.args = {"03FC0000", "Test.bin"},
                           .files = With(fixtures::kTestBin, {{"Config.ini", config}}),
                           .environment = {{"VORENDIX_TEMP", windows_temp}},
                           .program_folder = folder};
    const harness::Outcome outcome = harness::Execute(run, tool);
    const std::size_t config_path = WinePath(outcome.root / folder / "Config.ini").size();
    EXPECT_EQ(config_path, 300u);
    const std::string header = fixtures::Echo({"long", "no room", "Me"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_EQ(outcome.stdout_bytes, harness::kBanner + header);
    EXPECT_EQ(outcome.program_dir.count("Test.fpa") ? outcome.program_dir.at("Test.fpa") : "",
              ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n" + header +
                  "[Patch_Code]\r\n03FC0000:1234\r\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"filler"}) << "a copy was left in the temporary folder";
}

}  // namespace
