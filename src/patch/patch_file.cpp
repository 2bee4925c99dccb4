/*
 * Builds the text of a patch file: a value's hex digits, the file name, header lines and the code
 * text with its odd-count pad, and reads code text back. Rendering and decoding go to whichever
 * version FastestHexKernel and FastestHexDecoder pick on first use, so callers never choose one.
 */
#include "patch/patch_file.hpp"

#include "patch/hex_kernels.hpp"

namespace vorendix::patch {

std::string HexByte(std::uint64_t value) {
    std::string digits;
    if (value == 0) {
        digits = "0";
    } else {
        int count = 0;
        // Counts the digits first, so the highest one comes out first: 0x1A3 gives a count of 3.
        for (std::uint64_t rest = value; rest != 0; rest /= 16) ++count;
        for (int k = count - 1; k >= 0; --k) {
            const std::uint64_t power = std::uint64_t{1} << (4 * k);
            // After each remainder, value is below 16 * power, so the index always falls within
            // HexDigits.
            digits += HexDigits[static_cast<std::size_t>(value / power)];  // below 16
            value %= power;
        }
    }
    // A single digit gets a leading zero: 5 gives "05", 0 gives "00".
    if (digits.size() >= 2) return digits;
    std::string padded = "0";
    padded += digits;
    return padded;
}

std::string PatchFileName(std::string_view input_name) {
    const std::string_view stem = input_name.substr(0, input_name.find('.'));
    if (stem.empty()) return "OutFile.fpa";
    return std::string(stem) + ".fpa";
}

std::string HeaderLine(std::string_view key, std::string_view value) {
    std::string line(key);
    line += '=';
    line += value;
    return line;
}

void RenderHex(std::span<const std::uint8_t> bytes, char* out) {
    // A static local, so the CPU check runs once, on the first call.
    static const HexKernel kFastest = FastestHexKernel();
    kFastest(bytes, out);
}

void CodeTextRenderer::Render(std::span<const std::uint8_t> chunk, char* out) {
    RenderHex(chunk, out);
    rendered_ += chunk.size();
}

// Three bytes give six digits, and "00" makes eight, a multiple of four.
std::string_view CodeTextRenderer::End() const { return rendered_ % 2 != 0 ? OddPad : std::string_view(); }

std::size_t DecodeHex(std::span<const char> digits, std::uint8_t* out) {
    static const HexDecoder kFastest = FastestHexDecoder();
    return kFastest(digits, out);
}

}  // namespace vorendix::patch
