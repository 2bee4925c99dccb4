// The rows of VorendixCheck's table: the files a run finds in its current
// folder, its arguments, and what it must show. The table runs them against
// one build; the parity test runs each through two builds' VorendixCheck and
// compares what they do.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace check_cases {

// The current folder, in the harness's terms (it lays files out from the
// program folder).
inline const std::string kHere = "../elsewhere/";

enum class Builds { All, Linux };

struct Case {
    std::string name;
    std::vector<std::string> args;
    harness::Tree here;                  // the current folder's files before the run
    int status = 0;
    std::string output;                  // standard output, lines with "|" between them
    std::string errors;                  // standard error, exactly
    std::optional<harness::Tree> after;  // the current folder afterwards; unchanged when not given
    Builds builds = Builds::All;
    harness::StdoutTo stdout_to = harness::StdoutTo::File;
    std::optional<long> file_size_limit = {};
    std::function<void(const std::filesystem::path& here)> prepare = {};
    // Checks of standard output in place of `output`, for a text the row
    // holds only in part.
    std::function<void(const std::string& stdout_bytes)> verify_output = {};
    // Why the Windows build answers otherwise than a Linux one on this row's
    // fixture (each system's own form of a path, its own word for a
    // failure): the parity test leaves it out there. Empty where every build
    // must agree.
    std::string unlike_on_windows = {};
};

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Every row, its fixture made for the build under test.
std::vector<Case> Cases();

// The run of a row: its files in the current folder.
harness::Run RunOf(const Case& c);

// Lines given with "|" between them, each ended as the build under test
// ends a line.
std::string Lines(const std::string& text);

}  // namespace check_cases
