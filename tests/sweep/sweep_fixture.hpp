// What both fault sweeps (the Linux build's through a preloaded library, the
// Windows build's through its seam) convert, and the words their oracles use.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sweep {

inline const std::string kEarlierPatch = "earlier patch";

// Values that differ from every default, so that a lost lookup shows.
inline const std::vector<std::pair<std::string, std::string>> kConfigKeys = {
    {"SW_Ver", "9.9"}, {"Description", "swept"}, {"Author", "Sweeper"}, {"Enter", "0"}};

// Several chunks, of odd length.
inline std::string Input() {
    std::string bytes((1u << 20) + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}
inline const std::string kInput = Input();

// One failure a call is made to give.
struct Fault {
    std::string what;  // the system's error number, or a word the fault library or seam knows ("short", ...)
    std::string text;  // the failure text it gives; empty where the tool simply goes on
};

// What a run must give when a fault hits a call.
struct Expected {
    enum { Normal, LookupDefault, NoInput, MovedOverLink, Report } outcome;
    std::string why;
};

// The output of a run without a fault.
struct Reference {
    std::string stdout_bytes;
    std::string patch;
};

}  // namespace sweep
