// The INI reader of the POSIX build against the platform's own reader, run
// under Wine over a corpus of awkward files and over generated ones. Every
// lookup must agree, except the deliberate differences listed below.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/profile_text.hpp"
#include "harness.hpp"
#include "ini_generator.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kLookups = {
    {"MAIN", "A"}, {"MAIN", "a"}, {"main", "B"}, {"MAIN", "C"}, {"MAIN", "D"},
    {"Second", "A"}, {"Third", "B"}, {"MAIN", "E"}, {"MAIN", ""},
    {"MAIN", "S"}, {"MAIN", "SW_Ver"}, {"MAIN", "Enter"}, {"MAIN]", "A"}, {"MA]IN", "C"}, {"Second]x", "A"},
};

// file:section:key where the two readers differ on purpose, and why.
const std::set<std::string> kDeliberate = {};

std::string Describe(const std::optional<std::string>& value) {
    if (!value) return "absent";
    std::string line = "value ";
    char digits[3];
    for (const unsigned char c : *value) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        line += digits;
    }
    return line;
}

TEST(ProfileReader, AgreesWithThePlatformReader) {
    const harness::Tool tool = harness::ToolUnderTest();
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(VORENDIX_CORPUS)) {
        const fs::path file = entry.path();
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        std::vector<std::string> words = tool.emulator;
        words.push_back(VORENDIX_PROBE);
        words.push_back("Z:" + file.string());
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
            const std::string ours = Describe(config::FindProfileValue(text, section, key));
            const std::string where = file.stem().string() + ":" + section + ":" + key;
            if (kDeliberate.count(where)) continue;
            EXPECT_EQ(ours, platform_answer) << where;
            ++compared;
        }
    }
    std::printf("compared %d lookups\n", compared);
    EXPECT_GT(compared, 100);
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
        list << "Z:" << path.string() << "\n";
    }
    list.close();

    std::vector<std::string> words = harness::ToolUnderTest().emulator;
    words.push_back(VORENDIX_PROBE);
    words.push_back("@Z:" + (scratch.path() / "list").string());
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
            const std::optional<std::string> ours = config::FindProfileValue(files[n], section, key);
            // A value of exactly 2047 characters between quotes loses its last
            // character to the platform reader's buffer: a known difference.
            if (ours && ours->size() == config::kProfileValueMax &&
                platform_answer == Describe(ours->substr(0, ours->size() - 1))) {
                continue;
            }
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

}  // namespace
