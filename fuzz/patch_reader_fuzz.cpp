// The patch reader on any bytes, made to hold back little: fed whole, a
// byte at a time and in pieces it says the same, and whatever it reads as complete is exactly the file the writer
// makes from what it read (header values, start address, bytes).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "patch/patch_file.hpp"
#include "patch/patch_reader.hpp"

namespace {

// The reader holds back at most this much: small, so that short inputs
// reach the code text read in pieces, past what is held.
constexpr std::size_t kLongest = 24;  // the default header values fit

struct Reading {
    std::vector<std::uint8_t> bytes;
    vorendix::patch::PatchReader reader{kLongest};
};

// In pieces of `largest` bytes at most (0: whole), their sizes picked by
// the input's own bytes from its end backwards.
void Read(const std::string& text, std::size_t largest, Reading& read) {
    std::size_t at = 0;
    std::size_t k = 0;
    while (at < text.size() && !read.reader.fault()) {
        const std::size_t pick = static_cast<unsigned char>(text[text.size() - 1 - k++ % text.size()]);
        const std::size_t count = largest == 0 ? text.size() : std::min(1 + pick % largest, text.size() - at);
        const auto bytes = read.reader.Feed(std::span<const char>(text.data() + at, count));
        read.bytes.insert(read.bytes.end(), bytes.begin(), bytes.end());
        at += count;
    }
    read.reader.Finish();
}

std::string Written(const vorendix::patch::PatchReader& reader, const std::vector<std::uint8_t>& bytes) {
    static const char* kKeys[] = {"SW_Ver", "Description", "Author"};
    std::string text =
        std::string(vorendix::patch::HeaderComment) + "\r\n" + std::string(vorendix::patch::InfoSection) + "\r\n";
    for (std::size_t i = 0; i < 3; ++i) text += vorendix::patch::HeaderLine(kKeys[i], reader.header_value(i)) + "\r\n";
    text += std::string(vorendix::patch::CodeSection) + "\r\n" + reader.start_address() + ":";
    for (const std::uint8_t b : bytes) text += vorendix::patch::HexByte(b);
    return text + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Reading whole, bytes, pieces;
    Read(text, 0, whole);
    Read(text, 1, bytes);
    Read(text, 64, pieces);
    for (const Reading* other : {&bytes, &pieces}) {
        if (whole.reader.complete() != other->reader.complete()) std::abort();
        if (whole.reader.fault().has_value() != other->reader.fault().has_value()) std::abort();
        if (whole.reader.fault()) {
            const vorendix::patch::FormFault& a = *whole.reader.fault();
            const vorendix::patch::FormFault& b = *other->reader.fault();
            if (a.line != b.line || a.column != b.column || a.found != b.found || a.expected != b.expected)
                std::abort();
        } else if (whole.bytes != other->bytes) {
            std::abort();
        }
    }
    if (whole.reader.fault()) {
        const vorendix::patch::FormFault& a = *whole.reader.fault();
        if (a.line < 1 || a.line > 8 || a.column < 1 || a.column > size + 1) std::abort();
        return 0;
    }
    if (!whole.reader.complete()) std::abort();
    if (whole.bytes.size() % 2 != 0 || whole.reader.byte_count() != whole.bytes.size()) std::abort();
    if (Written(whole.reader, whole.bytes) != text) std::abort();
    return 0;
}
