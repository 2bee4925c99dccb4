// The patch file's name and the code text against byte-at-a-time references.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "patch/hex_kernels.hpp"
#include "patch/patch_file.hpp"

namespace {

// The stem runs up to the first '.': "a.b.c" gives "a.fpa", and ".x" or an empty name gives
// "OutFile.fpa".
std::string ReferenceName(const std::string& input) {
    std::string stem;
    for (const char c : input) {
        if (c == '.') break;
        stem += c;
    }
    return stem.empty() ? "OutFile.fpa" : stem + ".fpa";
}

// The bytes go in pairs with a missing second byte rendered as 00, so an odd count ends in the
// pad: {0xAB} gives "AB00".
std::string ReferenceCode(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        for (std::size_t j = i; j < i + 2; ++j) {
            const std::uint8_t b = j < bytes.size() ? bytes[j] : 0;
            text += digits[b / 16];
            text += digits[b % 16];
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string as_text(reinterpret_cast<const char*>(data), size);
    if (vorendix::patch::PatchFileName(as_text) != ReferenceName(as_text)) std::abort();

    const std::string expected = ReferenceCode(bytes);
    // The renderer fed in two pieces, split where the first byte says.
    vorendix::patch::CodeTextRenderer code;
    // The split runs from 0 to size: with size 5 and a first byte of 13, 13 % 6 puts one byte in
    // the first piece.
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    std::string text(2 * size, '\0');
    code.Render(bytes.first(split), text.data());
    code.Render(bytes.subspan(split), text.data() + 2 * split);
    // End must supply what the pieces left out, the pad digits for an odd count, for the text to
    // equal the reference.
    text += code.End();
    if (text != expected) std::abort();
    for (const auto& kernel : vorendix::patch::AvailableHexKernels()) {
        std::string out(2 * size, '\0');
        kernel.render(bytes, out.data());
        // The kernels render no pad, so only the first two digits per byte are compared.
        if (out != expected.substr(0, 2 * size)) std::abort();
    }
    return 0;
}
