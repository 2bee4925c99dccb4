// The optional Config.ini beside the program: the three header texts (their
// keys and defaults are patch::HeaderKeys) and the exit-prompt switch, each
// with a default. Every lookup reads the file afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace vorendix::config {

inline constexpr std::string_view ConfigFileName = "Config.ini";
inline constexpr std::string_view MainSection = "MAIN";

inline constexpr std::string_view EnterKey = "Enter";
inline constexpr std::int32_t EnterDefault = 1;

// A signed 32-bit whole number written in decimal or in hexadecimal after
// "$", "x" or "0x"; nothing when the text is anything else or out of range.
std::optional<std::int32_t> ParseNumber(std::string_view text);

// How the system reads an INI file for a lookup. In the program these are
// the platform layer's platform::ReadIniFile and platform::IniValueText,
// which the run hands over; a test may stand in for them.
struct IniReading {
    // Takes the next piece of the file's bytes; false once it needs no more.
    using Pieces = std::function<bool(std::string_view piece)>;

    // Hands the bytes of the file at `path` to `take` a piece at a time and
    // answers nothing, for the reading rules to answer; or answers itself:
    // the system's own reader's value, or `fallback` for a file that is
    // absent (no plain file, or one that cannot be opened or read). Fails
    // only when the process lacked the resources.
    vorendix::Result<std::optional<std::string>> (*read)(const std::string& path, std::string_view section,
                                                         std::string_view key, std::string_view fallback,
                                                         const Pieces& take);
    // A value the rules found, as the system gives its values (`unicode`:
    // the file showed itself to be Unicode text).
    std::string (*value_text)(std::string value, bool unicode);
};

// The value of `key` in `section` of the INI file at `path`, or `fallback`
// when the file, the section or the key is absent. The file's bytes go
// through the reading rules (profile_text.hpp) as they are read, unless the
// system's own reader answers for them. A file that cannot be opened or
// read counts as absent, unless what it lacked was the process's own
// resources (file handles, memory): that fails.
vorendix::Result<std::string> ReadProfileString(const IniReading& reading, const std::string& path,
                                                std::string_view section, std::string_view key,
                                                std::string_view fallback);

// The binding to one INI file: it records the path and never touches the file.
// A lookup fails only when the process lacks the resources to read the file.
class ConfigFile {
public:
    ConfigFile(std::string path, IniReading reading) : path_(std::move(path)), reading_(reading) {}

    vorendix::Result<std::string> LookupText(std::string_view key, std::string_view fallback) const;
    vorendix::Result<std::int32_t> LookupNumber(std::string_view key, std::int32_t fallback) const;

private:
    std::string path_;
    IniReading reading_;
};

}  // namespace vorendix::config
