// Asks the platform's own INI reader, for each section and key given after
// the file's path, and prints one line per lookup: "absent", or "value" and
// the value's bytes in hexadecimal. A path that starts with "@" names a list
// of files, one path a line, each asked in turn.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Lookup(const char* path, const char* section, const char* key, const char* fallback) {
    char value[2048];
    const DWORD length = GetPrivateProfileStringA(section, key, fallback, value, sizeof value, path);
    return std::string(value, length);
}

void Ask(const char* path, int count, char** lookups) {
    for (int i = 0; i + 1 < count; i += 2) {
        // Two different defaults coming back means the key is absent.
        const std::string first = Lookup(path, lookups[i], lookups[i + 1], "\x01probe-a");
        const std::string second = Lookup(path, lookups[i], lookups[i + 1], "\x01probe-b");
        if (first == "\x01probe-a" && second == "\x01probe-b") {
            std::printf("absent\n");
            continue;
        }
        std::printf("value ");
        for (const unsigned char c : first) std::printf("%02X", c);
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
    while (std::getline(list, path)) Ask(path.c_str(), argc - 2, argv + 2);
    return 0;
}
