/*
 * Turns the argument words into a Command or a UsageError, and builds the usage and help text with
 * whatever line end the caller passes. ParseCommand walks the words once: options are recognized
 * anywhere until a "--", and every other word is collected as a name. Only after the walk do the
 * names get their roles, by whether --extract was seen. --help and --version end the walk at once
 * and win over anything after them.
 */
#include "check/command_line.hpp"

#include <string_view>

namespace vorendix::check {
namespace {

// A whole number of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
    // UINT64_MAX has 20 digits, so a longer text cannot fit; this also refuses a count padded with
    // leading zeros past 20 digits.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before the multiply, so it cannot wrap: with value 1844674407370955161,
        // digit 5 gives exactly UINT64_MAX and passes, while digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Every line, the last included, ends in line_end, and an empty string in the list gives a blank
// line.
std::string Lines(std::initializer_list<std::string_view> lines, std::string_view line_end) {
    std::string text;
    for (const std::string_view line : lines) {
        text += line;
        text += line_end;
    }
    return text;
}

}  // namespace

std::variant<Command, UsageError> ParseCommand(const std::vector<std::string>& arguments) {
    Command command;
    bool extract = false;
    bool options_end = false;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // "-" alone and every word after "--" count as names, not options.
        if (options_end || word.size() < 2 || word[0] != '-') {
            names.push_back(word);
        } else if (word == "--") {
            options_end = true;
        } else if (word == "--help" || word == "-h") {
            // Words after this one are never looked at, bad ones included; only errors in earlier
            // words are reported.
            command.mode = Mode::Help;
            return command;
        } else if (word == "--version") {
            command.mode = Mode::Version;
            return command;
        } else if (word == "--extract") {
            if (extract) return UsageError{"--extract given twice"};
            extract = true;
        } else if (word == "--length" || word.starts_with("--length=")) {
            if (command.length) return UsageError{"--length given twice"};
            std::string_view value;
            if (word == "--length") {
                if (i + 1 == arguments.size()) return UsageError{"--length needs a number"};
                // The ++i consumes the value, so the loop does not also collect it as a name, even
                // when it starts with '-'.
                value = arguments[++i];
            } else {
                value = std::string_view(word).substr(std::string_view("--length=").size());
            }
            command.length = ParseCount(value);
            if (!command.length)
                return UsageError{"--length takes a whole number of bytes, not \"" + std::string(value) + "\""};
        } else {
            return UsageError{"no option " + word};
        }
    }
    // The names are given roles only here, so --extract may come before, between or after PATCH
    // and OUT.
    if (extract) {
        if (names.size() != 2) return UsageError{"--extract takes PATCH and OUT"};
        command.mode = Mode::Extract;
        command.patch = names[0];
        command.out = names[1];
        return command;
    }
    // --length is accepted anywhere during the walk and refused only here, once it is known that
    // --extract was never given.
    if (command.length) return UsageError{"--length goes with --extract"};
    if (names.empty()) return UsageError{"no PATCH given"};
    if (names.size() > 2) return UsageError{"too many names: PATCH and IMAGE at most"};
    // With one name the mode stays the one Command starts with; a second name makes it a
    // comparison.
    command.patch = names[0];
    if (names.size() == 2) {
        command.mode = Mode::Compare;
        command.image = names[1];
    }
    return command;
}

// clang-format off
std::string UsageText(std::string_view line_end) {
    return Lines({"Usage: VorendixCheck PATCH",
                  "       VorendixCheck PATCH IMAGE",
                  "       VorendixCheck --extract PATCH OUT [--length N]",
                  "       VorendixCheck --help | --version"},
                 line_end);
}

// The usage lines come first, so the help always repeats them exactly.
std::string HelpText(std::string_view line_end) {
    return UsageText(line_end) +
           Lines({"",
                  "Reads a .fpa patch file back, as Vorendix writes it.",
                  "",
                  "  PATCH                 check its form; print the start address, the header",
                  "                        values, the count of image bytes and their SHA-256",
                  "  PATCH IMAGE           also compare its code text with the bytes of IMAGE",
                  "                        (an odd-length IMAGE matches with the pad byte 00)",
                  "  --extract PATCH OUT   write the code text's bytes to OUT",
                  "  --length N            with --extract: keep the first N bytes (N is the",
                  "                        count of bytes or one less, to leave out the pad)",
                  "",
                  "Names are relative to the current folder.",
                  "Exit status: 0 the form is right (and the image the same), 1 a fault in the",
                  "form or a difference, 2 a file that cannot be read or written, or a usage error."},
                 line_end);
}
// clang-format on

}  // namespace vorendix::check
