// VorendixCheck's command line, by the ordinary conventions: options in
// any place, "--" before names that start with "-", --help and --version.
// Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorendix::check {

enum class Mode { Help, Version, Check, Compare, Extract };

struct Command {
    Mode mode = Mode::Check;
    std::string patch;
    std::string image;                    // Compare
    std::string out;                      // Extract
    std::optional<std::uint64_t> length;  // Extract: --length N
};

// What is wrong with a command line, for the line before the usage text.
struct UsageError {
    std::string problem;
};

std::variant<Command, UsageError> ParseCommand(const std::vector<std::string>& arguments);

// The short usage text a usage error ends with, and the whole help text;
// lines ended by `line_end`.
std::string UsageText(std::string_view line_end);
std::string HelpText(std::string_view line_end);

}  // namespace vorendix::check
