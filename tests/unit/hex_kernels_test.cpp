#include "patch/hex_kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The digits the tests expect, spelled out here rather than taken from the
// code under test.
constexpr char kDigits[] = "0123456789ABCDEF";

std::string Reference(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string Render(vorendix::patch::HexKernel kernel, std::span<const std::uint8_t> bytes) {
    // Guard bytes after the output catch a kernel that writes too far.
    std::string out(2 * bytes.size() + 64, '#');
    kernel(bytes, out.data());
    EXPECT_EQ(out.substr(2 * bytes.size()), std::string(64, '#'));
    out.resize(2 * bytes.size());
    return out;
}

TEST(HexKernels, EveryKernelRendersEveryByteValue) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (const auto& kernel : vorendix::patch::AvailableHexKernels()) {
        EXPECT_EQ(Render(kernel.render, all), Reference(all)) << kernel.name;
    }
}

TEST(HexKernels, EveryKernelAgreesWithTheReferenceOnRandomBuffers) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> pool(1000 + 64);
    for (auto& b : pool) b = static_cast<std::uint8_t>(random());
    for (const auto& kernel : vorendix::patch::AvailableHexKernels()) {
        for (std::size_t length = 0; length <= 1000; ++length) {
            // A start that moves keeps the loads unaligned in every way.
            const std::span<const std::uint8_t> bytes(pool.data() + length % 61, length);
            ASSERT_EQ(Render(kernel.render, bytes), Reference(bytes)) << kernel.name << " length " << length;
        }
    }
}

TEST(HexKernels, PortableComesFirstAndTheFastestIsAvailable) {
    const auto kernels = vorendix::patch::AvailableHexKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front().name, "portable");
    EXPECT_EQ(kernels.back().render, vorendix::patch::FastestHexKernel());
}

// The digits read back by the plain rule, a pair at a time: where the
// first pair with a byte that is no digit stands, and the bytes before it.
std::size_t ReadBack(const std::string& digits, std::vector<std::uint8_t>& bytes) {
    static const std::string kDigitText(kDigits);
    bytes.clear();
    std::size_t i = 0;
    for (; i + 2 <= digits.size(); i += 2) {
        const auto high = kDigitText.find(digits[i]), low = kDigitText.find(digits[i + 1]);
        if (high == std::string::npos || low == std::string::npos) break;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return i;
}

void ExpectDecoded(const vorendix::patch::NamedDecoder& decoder, const std::string& digits) {
    std::vector<std::uint8_t> expected;
    const std::size_t expected_read = ReadBack(digits, expected);
    // Guard bytes after the output catch a decoder that writes too far.
    std::vector<std::uint8_t> out(digits.size() / 2 + 64, 0xEE);
    const std::size_t read = decoder.decode(digits, out.data());
    ASSERT_EQ(read, expected_read) << decoder.name << " on \"" << digits << "\"";
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(read / 2)), expected)
        << decoder.name;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(digits.size() / 2), out.end()),
              std::vector<std::uint8_t>(64, 0xEE))
        << decoder.name;
}

// Every byte value, at every place of a block of 64 digits: a digit is
// read, anything else (lower case, the bytes beside the digits' ranges)
// stops the reading at its pair.
TEST(HexDecoders, EveryDecoderStopsAtEveryByteThatIsNoDigit) {
    std::string block;
    for (int i = 0; i < 64; ++i) block += kDigits[i * 7 % 16];
    for (const auto& decoder : vorendix::patch::AvailableHexDecoders()) {
        for (int value = 0; value < 256; ++value) {
            for (std::size_t at = 0; at < block.size(); ++at) {
                std::string digits = block;
                digits[at] = static_cast<char>(value);
                ExpectDecoded(decoder, digits);
            }
        }
    }
}

TEST(HexDecoders, EveryDecoderReadsBackWhatEveryKernelRendered) {
    std::mt19937 random(13);
    std::vector<std::uint8_t> pool(1000);
    for (auto& b : pool) b = static_cast<std::uint8_t>(random());
    for (const auto& decoder : vorendix::patch::AvailableHexDecoders()) {
        for (std::size_t length = 0; length <= pool.size(); length += 1 + length / 50) {
            const std::span<const std::uint8_t> bytes(pool.data(), length);
            std::string digits = Render(vorendix::patch::RenderHexPortable, bytes);
            ExpectDecoded(decoder, digits);
            // An odd digit at the end is left for the caller.
            ExpectDecoded(decoder, digits + "A");
        }
    }
}

TEST(HexDecoders, PortableComesFirstAndTheFastestIsAvailable) {
    const auto decoders = vorendix::patch::AvailableHexDecoders();
    ASSERT_FALSE(decoders.empty());
    EXPECT_EQ(decoders.front().name, "portable");
    EXPECT_EQ(decoders.back().decode, vorendix::patch::FastestHexDecoder());
}

}  // namespace
