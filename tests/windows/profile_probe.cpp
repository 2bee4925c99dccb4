// Asks the Windows build's own lookup, the one the program makes (the
// system's reader through its wide entry point, the answer converted back to
// the code page; for a path of MAX_PATH or more the reading rules over the
// file's bytes), for each section and key given after the file's path, and
// prints one line per lookup: "absent", "value" and the value's bytes in
// hexadecimal, or "failure" with its kind and number. A path that starts with "@" names
// a list of files, one path a line, each asked in turn.
#include <cstdio>
#include <fstream>
#include <string>

#include "config/config_file.hpp"
#include "platform/platform.hpp"

namespace {

const vorendix::config::IniReading kReading = {vorendix::platform::ReadIniFile, vorendix::platform::IniValueText};

void Ask(const std::string& path, int count, char** lookups) {
    for (int i = 0; i + 1 < count; i += 2) {
        // Two different defaults coming back means the key is absent.
        auto first = vorendix::config::ReadProfileString(kReading, path, lookups[i], lookups[i + 1], "\x01probe-a");
        auto second = vorendix::config::ReadProfileString(kReading, path, lookups[i], lookups[i + 1], "\x01probe-b");
        if (!first || !second) {
            const auto failure = (first ? second : first).failure();
            std::printf("failure %d %d\n", static_cast<int>(failure.kind), failure.system_error);
            continue;
        }
        if (first.value() == "\x01probe-a" && second.value() == "\x01probe-b") {
            std::printf("absent\n");
            continue;
        }
        std::printf("value ");
        for (const unsigned char c : first.value()) std::printf("%02X", c);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argv[1][0] != '@') {
        Ask(argv[1], argc - 2, argv + 2);
        return 0;
    }
    std::ifstream list(argv[1] + 1);
    std::string path;
    while (std::getline(list, path)) Ask(path, argc - 2, argv + 2);
    return 0;
}
