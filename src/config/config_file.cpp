/*
 * Reads INI values for the program and turns their text into 32-bit numbers. ReadProfileString
 * hands the scanner's Feed to the reader as its piece callback, so the file's bytes stream through
 * the reading rules as they are read. An answer from the reader itself wins over the scanner's
 * result. ConfigFile holds a path and a reader and looks every key up in the MAIN section.
 * LookupNumber reads text and parses it, keeping the default when parsing fails.
 */
#include "config/config_file.hpp"

#include <utility>

#include "config/profile_text.hpp"

namespace vorendix::config {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

std::optional<std::int32_t> ParseNumber(std::string_view text) {
    std::string rewritten;
    // "0x10" becomes "$10" here; a "0x" after blanks or a sign is caught again at the prefix test
    // below.
    if (text.size() > 2 && StartsHexPrefix(text)) {
        rewritten = '$';
        rewritten.append(text.substr(2));
        text = rewritten;
    }
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (StartsHexPrefix(text)) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Decimal runs to 2^31 (for the negative end); hexadecimal to FFFFFFFF.
    const std::uint64_t limit = base == 10 ? (negative ? 0x80000000u : 0x7FFFFFFFu) : 0xFFFFFFFFu;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const int digit = DigitValue(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (magnitude > limit) return std::nullopt;
    }
    // Hexadecimal values above 7FFFFFFF stand for negative numbers.
    const auto bits = static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
    return static_cast<std::int32_t>(bits);
}

vorendix::Result<std::string> ReadProfileString(const IniReading& reading, const std::string& path,
                                                std::string_view section, std::string_view key,
                                                std::string_view fallback) {
    ProfileScanner scanner(section, key);
    // The scanner's false return tells the reader to stop reading.
    const IniReading::Pieces take = [&scanner](std::string_view piece) { return scanner.Feed(piece); };
    vorendix::Result<std::optional<std::string>> answer = reading.read(path, section, key, fallback, take);
    if (!answer) return answer.failure();
    // A value the reader gave itself (the system reader's, or the fallback for an absent file) is
    // returned as is, without value_text.
    if (answer.value()) return std::move(*answer.value());
    std::optional<std::string> value = scanner.Finish();
    if (!value) return std::string(fallback);
    // Only scanner-found values are converted, using the encoding the file showed.
    return reading.value_text(std::move(*value), scanner.Unicode());
}

vorendix::Result<std::string> ConfigFile::LookupText(std::string_view key, std::string_view fallback) const {
    return ReadProfileString(reading_, path_, MainSection, key, fallback);
}

vorendix::Result<std::int32_t> ConfigFile::LookupNumber(std::string_view key, std::int32_t fallback) const {
    // An empty fallback means an absent key parses to nothing, so "abc", "" and an absent key all
    // give `fallback`.
    vorendix::Result<std::string> text = LookupText(key, "");
    if (!text) return text.failure();
    return ParseNumber(text.value()).value_or(fallback);
}

}  // namespace vorendix::config
