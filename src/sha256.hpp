// SHA-256 over bytes that arrive in pieces. Pure; the standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorendix {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the object itself is left as
    // it was, so more may follow.
    Digest Final() const;

    // A digest as sha256sum writes it: 64 lower-case digits.
    static std::string Text(const Digest& digest);

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes given so far
};

}  // namespace vorendix
