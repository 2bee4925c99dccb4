/*
 * Checks the Sha256 hash against known digests. Input is given through Update in pieces of various
 * sizes, and Final is taken and turned into hexadecimal text with Text. Final must not end the
 * hash, so more Update calls after it continue the same message.
 */
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vorendix::Sha256;

// Pieces go from the front, and the last one may be shorter. Empty text makes no Update call at
// all.
std::string DigestOf(const std::string& text, std::size_t piece) {
    Sha256 hash;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        hash.Update(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    // From the cases, Text gives 64 lowercase hexadecimal digits.
    return Sha256::Text(hash.Final());
}

// The published test vectors, given whole and in pieces that end anywhere
// in a block, and messages that put the length just before and after a
// block's end.
TEST(Sha256, KnownAnswers) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        // Pieces of 63 and 65 end just before and just after a 64-byte block boundary. A piece of
        // size + 1 gives the whole text in one Update.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, c.text.size() + 1}) {
            // The million-byte text is not fed one byte at a time, which keeps the run short.
            if (piece == 1 && c.text.size() > 1000) continue;
            EXPECT_EQ(DigestOf(c.text, piece), c.digest) << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

// Final() leaves the hash as it was: the digest of a part, then of more.
TEST(Sha256, FinalLeavesTheHashToGoOn) {
    Sha256 hash;
    const std::string ab = "ab";
    hash.Update(std::span(reinterpret_cast<const std::uint8_t*>(ab.data()), 2));
    EXPECT_EQ(Sha256::Text(hash.Final()), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    const std::uint8_t c = 'c';
    hash.Update(std::span(&c, 1));
    // After "c" the digest equals that of "abc", so the earlier Final left the state as it was.
    EXPECT_EQ(Sha256::Text(hash.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
