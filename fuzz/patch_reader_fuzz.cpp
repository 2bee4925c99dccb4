// The patch reader on any bytes: fed whole and fed in pieces it says the
// same, and whatever it reads as complete is exactly the file the writer
// makes from what it read (header values, start address, bytes).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "patch/patch_file.hpp"
#include "patch/patch_reader.hpp"

namespace {

struct Reading {
    std::vector<std::uint8_t> bytes;
    patch::PatchReader reader;
};

// Pieces of the sizes the input's own bytes pick, 1 to 64.
void Read(const std::string& text, bool in_pieces, Reading& read) {
    std::size_t at = 0;
    std::size_t k = 0;
    while (at < text.size() && !read.reader.fault()) {
        const std::size_t count =
            in_pieces ? std::min<std::size_t>(1 + static_cast<unsigned char>(text[k++ % text.size()]) % 64, text.size() - at)
                      : text.size();
        const auto bytes = read.reader.Feed(std::span<const char>(text.data() + at, count));
        read.bytes.insert(read.bytes.end(), bytes.begin(), bytes.end());
        at += count;
    }
    read.reader.Finish();
}

std::string Written(const patch::PatchReader& reader, const std::vector<std::uint8_t>& bytes) {
    static const char* kKeys[] = {"SW_Ver", "Description", "Author"};
    std::string text = std::string(patch::HeaderComment) + "\r\n" + std::string(patch::InfoSection) + "\r\n";
    for (std::size_t i = 0; i < 3; ++i) text += patch::HeaderLine(kKeys[i], reader.header_value(i)) + "\r\n";
    text += std::string(patch::CodeSection) + "\r\n" + reader.start_address() + ":";
    for (const std::uint8_t b : bytes) text += patch::HexByte(b);
    return text + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Reading whole, pieces;
    Read(text, false, whole);
    Read(text, true, pieces);
    if (whole.reader.complete() != pieces.reader.complete()) std::abort();
    if (whole.reader.fault().has_value() != pieces.reader.fault().has_value()) std::abort();
    if (whole.reader.fault()) {
        const patch::FormFault& a = *whole.reader.fault();
        const patch::FormFault& b = *pieces.reader.fault();
        if (a.line != b.line || a.column != b.column || a.found != b.found || a.expected != b.expected) std::abort();
        if (a.line < 1 || a.line > 8 || a.column < 1 || a.column > size + 1) std::abort();
        return 0;
    }
    if (!whole.reader.complete() || whole.bytes != pieces.bytes) std::abort();
    if (whole.bytes.size() % 2 != 0 || whole.reader.byte_count() != whole.bytes.size()) std::abort();
    if (Written(whole.reader, whole.bytes) != text) std::abort();
    return 0;
}
