#include "patch/patch_writer.hpp"

#include <algorithm>
#include <cstring>

#include "patch/patch_file.hpp"

namespace vorendix::patch {

void CodeTextRenderer::Render(std::span<const std::uint8_t> chunk, char* out) {
    RenderHex(chunk, out);
    rendered_ += chunk.size();
}

std::string_view CodeTextRenderer::End() const { return rendered_ % 2 != 0 ? OddPad : std::string_view(); }

// Left uninitialised: pages a small patch never touches cost nothing.
PatchWriter::PatchWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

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

}  // namespace vorendix::patch
