// The code-line hex rendering over a span of bytes, and its reading back
// from digits: a portable version of each and, on x86-64, vector versions
// chosen once from the CPU's features. Every version of one gives exactly
// the same result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorendix::patch {

// Writes two upper-case digits per byte of `bytes` to `out` (2 * bytes.size()).
using HexKernel = void (*)(std::span<const std::uint8_t> bytes, char* out);

struct NamedKernel {
    std::string_view name;
    HexKernel render;
};

// A 256-entry table of digit pairs; runs anywhere.
void RenderHexPortable(std::span<const std::uint8_t> bytes, char* out);

// Every version this CPU can run, the portable one first.
std::vector<NamedKernel> AvailableHexKernels();

// The fastest version this CPU can run.
HexKernel FastestHexKernel();

// Reads digit pairs from the front of `digits` into `out` (digits.size() / 2
// bytes at most) until a pair holds a byte that is no digit of HexDigits;
// gives the count of digits read, which is even.
using HexDecoder = std::size_t (*)(std::span<const char> digits, std::uint8_t* out);

struct NamedDecoder {
    std::string_view name;
    HexDecoder decode;
};

// The HexValues table, a pair at a time; runs anywhere.
std::size_t DecodeHexPortable(std::span<const char> digits, std::uint8_t* out);

// Every version this CPU can run, the portable one first.
std::vector<NamedDecoder> AvailableHexDecoders();

// The fastest version this CPU can run.
HexDecoder FastestHexDecoder();

}  // namespace vorendix::patch
