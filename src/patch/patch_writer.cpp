#include "patch/patch_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "patch/patch_file.hpp"

namespace vorendix::patch {
namespace {

// The input streams through this buffer. Its digits make a megabyte, and
// writes of a megabyte or so go through the page cache markedly faster here
// than smaller ones. Static, not on the stack, and untouched beyond the
// input's size.
constexpr std::size_t kChunkBytes = 512 * 1024;
std::array<std::uint8_t, kChunkBytes> ImageBuffer;

// Room for one chunk's digits and the header: each write then hands a
// megabyte to the file.
constexpr std::size_t kPatchCapacity = 2 * kChunkBytes + 64 * 1024;

}  // namespace

// Left uninitialised: pages a small patch never touches cost nothing.
PatchWriter::PatchWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

PatchWriter::PatchWriter(Sink sink) : PatchWriter(std::move(sink), kPatchCapacity) {}

vorendix::Status PatchWriter::Write(std::string_view text) {
    vorendix::Result<char*> space = Reserve(text.size());
    if (!space) return space.failure();
    std::copy(text.begin(), text.end(), space.value());
    Advance(text.size());
    return {};
}

vorendix::Status PatchWriter::WriteLine(std::string_view text) {
    if (vorendix::Status written = Write(text); !written) return written;
    return Write(LineEnd);
}

vorendix::Result<char*> PatchWriter::Reserve(std::size_t count) {
    if (used_ + count > capacity_) {
        if (vorendix::Status written = WriteWholePages(); !written) return written.failure();
        if (used_ + count > capacity_) {
            // Larger than ever asked before: a buffer that holds it, and the tail kept.
            capacity_ = used_ + count;
            auto larger = std::make_unique_for_overwrite<char[]>(capacity_);
            std::memcpy(larger.get(), buffer_.get(), used_);
            buffer_ = std::move(larger);
        }
    }
    return buffer_.get() + used_;
}

// Everything up to the last whole page goes; the rest moves to the front.
// Every write so far was of whole pages, so each one starts on a page.
vorendix::Status PatchWriter::WriteWholePages() {
    const std::size_t whole = used_ - used_ % kPage;
    if (whole == 0) return {};
    if (vorendix::Status written = sink_(std::span<const char>(buffer_.get(), whole)); !written) return written;
    std::memmove(buffer_.get(), buffer_.get() + whole, used_ - whole);
    used_ -= whole;
    return {};
}

vorendix::Status PatchWriter::Finish() {
    const std::span<const char> rest(buffer_.get(), used_);
    used_ = 0;
    if (rest.empty()) return {};
    return sink_(rest);
}

vorendix::Status WriteCodeLine(std::string_view start_adr, std::uint64_t size, const ImageReader& read,
                               PatchWriter& patch) {
    if (vorendix::Status s = patch.Write(start_adr); !s) return s;
    if (vorendix::Status s = patch.Write(":"); !s) return s;
    CodeTextRenderer code;
    for (std::uint64_t done = 0; done < size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size - done));
        const std::span<std::uint8_t> chunk(ImageBuffer.data(), count);
        if (vorendix::Status s = read(chunk); !s) return s;
        vorendix::Result<char*> digits = patch.Reserve(2 * count);
        if (!digits) return digits.failure();
        code.Render(chunk, digits.value());
        patch.Advance(2 * count);
        done += count;
    }
    if (vorendix::Status s = patch.Write(code.End()); !s) return s;
    return patch.Write(LineEnd);
}

}  // namespace vorendix::patch
