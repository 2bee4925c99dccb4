// The rows of the end-to-end table: what a run lays out, what it must show,
// and on which builds. The table runs them against one build; the parity
// test runs each through two builds and compares what they do.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace end_to_end {

// The builds a row applies to: every build has it listed, so that no build
// runs a row by a name it does not know, and the others skip it.
enum class Builds {
    All,
    Linux,    // needs what only Linux has here: owners, modes, links, devices, limits
    Windows,  // shows what only Windows does
};

struct Case {
    std::string name;
    harness::Run run;
    int status = 0;
    std::string output;        // what standard output shows
    std::string failure;       // pattern of the report's second line without ".", empty when no report
    harness::Tree after;       // the program folder afterwards, binary left out
    std::function<void(const std::filesystem::path& program_dir)> verify = {};  // further checks
    bool root_only = false;    // shows what root may do
    Builds builds = Builds::All;
    // Why the Windows build does otherwise than a Linux one on this row's
    // fixture (each system's own form of a path, Wine's own answers): the
    // parity test leaves it out there. Empty where every build must agree.
    std::string unlike_on_windows = {};
};

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Every row, its fixture made for the build under test.
std::vector<Case> Cases();

// Why `tool` cannot show the row here, if it cannot.
std::optional<std::string> WhyNot(const Case& c, const harness::Tool& tool);

// A row's name as a test's name: keeps names apart that differ only in
// punctuation ("-1", "+1").
std::string TestName(const std::string& name);

}  // namespace end_to_end
