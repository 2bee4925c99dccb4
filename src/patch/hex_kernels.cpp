#include "patch/hex_kernels.hpp"

#include <array>
#include <cstring>

#include "patch/patch_file.hpp"

#if defined(__x86_64__) && !defined(VORENDIX_PORTABLE_ONLY)
#include <immintrin.h>
#define VORENDIX_X86_KERNELS 1
#endif

namespace vorendix::patch {
namespace {

// The two digits of every byte value, made from HexDigits when compiled.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t value = 0; value < pairs.size(); ++value) {
        pairs[value] = {HexDigits[value >> 4], HexDigits[value & 0x0F]};
    }
    return pairs;
}();

#ifdef VORENDIX_X86_KERNELS

// 16 bytes to 32 digits: each nibble picks its digit from a 16-entry table.
__attribute__((target("ssse3"))) void RenderHexSsse3(std::span<const std::uint8_t> bytes, char* out) {
    const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HexDigits.data()));
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
        const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(v, low_nibble));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(high, low));
    }
    RenderHexPortable(bytes.subspan(i), out + 2 * i);
}

// 32 bytes to 64 digits; the unpacks work per 128-bit lane, so the halves
// are put back in order before they are stored.
__attribute__((target("avx2"))) void RenderHexAvx2(std::span<const std::uint8_t> bytes, char* out) {
    const __m256i digits =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(HexDigits.data())));
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i));
        const __m256i high = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble));
        const __m256i low = _mm256_shuffle_epi8(digits, _mm256_and_si256(v, low_nibble));
        const __m256i first = _mm256_unpacklo_epi8(high, low);
        const __m256i second = _mm256_unpackhi_epi8(high, low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    _mm256_zeroupper();  // no penalty for the SSE code that follows
    RenderHexPortable(bytes.subspan(i), out + 2 * i);
}

// The vector readers find digits by their two ranges, '0' to '9' and 'A' to
// 'F', which is how HexDigits lies.
static_assert(HexDigits == "0123456789ABCDEF");

// 16 digits to 8 bytes; a block with any other byte is left to the
// portable reader, which stops at its pair.
__attribute__((target("ssse3"))) std::size_t DecodeHexSsse3(std::span<const char> digits, std::uint8_t* out) {
    const __m128i zero = _mm_set1_epi8('0'), letter_a = _mm_set1_epi8('A');
    const __m128i nine = _mm_set1_epi8(9), five = _mm_set1_epi8(5), ten = _mm_set1_epi8(10);
    const __m128i weights = _mm_set1_epi16(0x0110);  // the first digit of a pair counts 16, the second 1
    std::size_t i = 0;
    for (; i + 16 <= digits.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits.data() + i));
        const __m128i number = _mm_sub_epi8(v, zero);
        const __m128i letter = _mm_sub_epi8(v, letter_a);
        const __m128i is_number = _mm_cmpeq_epi8(_mm_min_epu8(number, nine), number);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter);
        if (_mm_movemask_epi8(_mm_or_si128(is_number, is_letter)) != 0xFFFF) break;
        const __m128i values =
            _mm_or_si128(_mm_and_si128(is_number, number), _mm_and_si128(is_letter, _mm_add_epi8(letter, ten)));
        const __m128i bytes = _mm_maddubs_epi16(values, weights);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(bytes, bytes));
    }
    return i + DecodeHexPortable(digits.subspan(i), out + i / 2);
}

// The values of 32 digits in bytes of 0 to 15, and whether each is a digit:
// '0' to '9' keep their low four bits, 'A' to 'F' add 9 to theirs.
__attribute__((target("avx2"))) inline __m256i DigitValues(__m256i v, __m256i& is_digit) {
    const __m256i number = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i letter = _mm256_sub_epi8(v, _mm256_set1_epi8('A'));
    const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter);
    is_digit = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(number, _mm256_set1_epi8(9)), number), is_letter);
    return _mm256_add_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x0F)),
                           _mm256_and_si256(is_letter, _mm256_set1_epi8(9)));
}

// 64 digits to 32 bytes; the packing works per 128-bit lane, so the
// quarters are put back in order before they are stored.
__attribute__((target("avx2"))) std::size_t DecodeHexAvx2(std::span<const char> digits, std::uint8_t* out) {
    const __m256i weights = _mm256_set1_epi16(0x0110);  // the first digit of a pair counts 16, the second 1
    std::size_t i = 0;
    for (; i + 64 <= digits.size(); i += 64) {
        __m256i first_ok, second_ok;
        const __m256i first =
            DigitValues(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(digits.data() + i)), first_ok);
        const __m256i second =
            DigitValues(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(digits.data() + i + 32)), second_ok);
        if (_mm256_movemask_epi8(_mm256_and_si256(first_ok, second_ok)) != -1) break;
        const __m256i packed =
            _mm256_packus_epi16(_mm256_maddubs_epi16(first, weights), _mm256_maddubs_epi16(second, weights));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 2), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    _mm256_zeroupper();
    return i + DecodeHexSsse3(digits.subspan(i), out + i / 2);
}

// 64 digits to 32 bytes: the digit tests give masks, and the narrowing
// store keeps the bytes in order (the masked form of it, which GCC 12
// does not warn about).
__attribute__((target("avx512bw"))) std::size_t DecodeHexAvx512(std::span<const char> digits, std::uint8_t* out) {
    const __m512i zero = _mm512_set1_epi8('0'), letter_a = _mm512_set1_epi8('A');
    const __m512i nine = _mm512_set1_epi8(9), five = _mm512_set1_epi8(5), ten = _mm512_set1_epi8(10);
    const __m512i weights = _mm512_set1_epi16(0x0110);
    std::size_t i = 0;
    for (; i + 64 <= digits.size(); i += 64) {
        const __m512i v = _mm512_loadu_si512(digits.data() + i);
        const __m512i number = _mm512_sub_epi8(v, zero);
        const __m512i letter = _mm512_sub_epi8(v, letter_a);
        const __mmask64 is_letter = _mm512_cmple_epu8_mask(letter, five);
        if ((_mm512_cmple_epu8_mask(number, nine) | is_letter) != ~__mmask64{0}) break;
        const __m512i values = _mm512_mask_add_epi8(number, is_letter, letter, ten);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 2),
                            _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, _mm512_maddubs_epi16(values, weights)));
    }
    return i + DecodeHexAvx2(digits.subspan(i), out + i / 2);
}

#endif

}  // namespace

std::size_t DecodeHexPortable(std::span<const char> digits, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 2 <= digits.size(); i += 2) {
        const int high = HexValues[static_cast<unsigned char>(digits[i])];
        const int low = HexValues[static_cast<unsigned char>(digits[i + 1])];
        if ((high | low) < 0) break;
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return i;
}

std::vector<NamedDecoder> AvailableHexDecoders() {
    std::vector<NamedDecoder> decoders = {{"portable", DecodeHexPortable}};
#ifdef VORENDIX_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) decoders.push_back({"ssse3", DecodeHexSsse3});
    if (__builtin_cpu_supports("avx2")) decoders.push_back({"avx2", DecodeHexAvx2});
    if (__builtin_cpu_supports("avx512bw")) decoders.push_back({"avx512bw", DecodeHexAvx512});
#endif
    return decoders;
}

HexDecoder FastestHexDecoder() { return AvailableHexDecoders().back().decode; }

void RenderHexPortable(std::span<const std::uint8_t> bytes, char* out) {
    for (const std::uint8_t byte : bytes) {
        std::memcpy(out, kDigitPairs[byte].data(), 2);
        out += 2;
    }
}

std::vector<NamedKernel> AvailableHexKernels() {
    std::vector<NamedKernel> kernels = {{"portable", RenderHexPortable}};
#ifdef VORENDIX_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) kernels.push_back({"ssse3", RenderHexSsse3});
    if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", RenderHexAvx2});
#endif
    return kernels;
}

HexKernel FastestHexKernel() { return AvailableHexKernels().back().render; }

}  // namespace vorendix::patch
