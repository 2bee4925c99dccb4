// What a patch file holds: its name, its lines and the hex rendering of the
// code line. Everything here is pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace vorendix::patch {

inline constexpr std::string_view HexDigits = "0123456789ABCDEF";
using vorendix::LineEnd;

// The value of each digit of HexDigits by its byte, and -1 for every other
// byte (lower-case digits among them): the table the code text is read back with.
inline constexpr std::array<std::int8_t, 256> HexValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t k = 0; k < HexDigits.size(); ++k) {
        values[static_cast<unsigned char>(HexDigits[k])] = static_cast<std::int8_t>(k);
    }
    return values;
}();

inline constexpr std::string_view HeaderComment = ";This Patch Generated Vorendix by Kemrod";
inline constexpr std::string_view InfoSection = "[Patch_Info]";
inline constexpr std::string_view CodeSection = "[Patch_Code]";

// A header line's key, and the value it carries when Config.ini's [MAIN]
// has none.
struct HeaderKey {
    std::string_view name;
    std::string_view fallback;
};

// The header keys in the order the patch file carries them.
inline constexpr HeaderKey HeaderKeys[] = {
    {"SW_Ver", "Custom SW"},
    {"Description", "Test"},
    {"Author", "Vorendix by Kemrod"},
};

// Upper-case hexadecimal digits of `value`, at least two of them.
std::string HexByte(std::uint64_t value);

// The patch file's name for an input name: the text before its first "."
// plus ".fpa", or "OutFile.fpa" when that text is empty.
std::string PatchFileName(std::string_view input_name);

// A header line without its line end: key, "=", value.
std::string HeaderLine(std::string_view key, std::string_view value);

// The code text's tail for an odd count: the zero byte that completes the last pair.
inline constexpr std::string_view OddPad = "00";

// Writes two digits per byte of `bytes` to `out`, which holds 2 * bytes.size(),
// with the fastest rendering this CPU runs.
void RenderHex(std::span<const std::uint8_t> bytes, char* out);

// Renders the code text of an input that arrives in chunks: two digits per
// byte, and at the end the zero byte that completes an odd count.
class CodeTextRenderer {
public:
    // Writes the digits of `chunk` to `out`, which holds 2 * chunk.size().
    void Render(std::span<const std::uint8_t> chunk, char* out);
    // What ends the code text once every chunk is rendered.
    std::string_view End() const;

private:
    std::uint64_t rendered_ = 0;
};

// Reads pairs of digits from the front of `digits` into bytes at `out`,
// which holds digits.size() / 2, with the fastest version this CPU runs.
// Stops before the first pair that holds a byte other than a digit of
// HexDigits, and gives the count of digits read (even).
std::size_t DecodeHex(std::span<const char> digits, std::uint8_t* out);

}  // namespace vorendix::patch
