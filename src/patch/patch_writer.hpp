// The patch file's bytes on their way to the file, and its code line
// written as the input streams through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "failure.hpp"

namespace vorendix::patch {

// Collects the patch file's bytes and hands them on in large writes of
// whole pages at page-aligned file offsets, which the page cache takes
// fastest; the part of a page that is left waits for the next write.
class PatchWriter {
public:
    using Sink = std::function<vorendix::Status(std::span<const char>)>;
    static constexpr std::size_t kPage = 4096;

    // Sized for the patch: the header and one chunk's digits of the code
    // line (WriteCodeLine), so each write hands about a megabyte to the file.
    explicit PatchWriter(Sink sink);
    // `capacity` bytes are held at most between writes, beyond what one
    // Reserve() asks for.
    PatchWriter(Sink sink, std::size_t capacity);

    vorendix::Status Write(std::string_view text);
    vorendix::Status WriteLine(std::string_view text);
    // Room for `count` more bytes, which Advance() then takes in.
    vorendix::Result<char*> Reserve(std::size_t count);
    void Advance(std::size_t count) { used_ += count; }
    // Hands on every byte still held.
    vorendix::Status Finish();

private:
    vorendix::Status WriteWholePages();

    Sink sink_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Fills `chunk` with the next bytes of the input; an input that ends first
// is a failure.
using ImageReader = std::function<vorendix::Status(std::span<std::uint8_t> chunk)>;

// Writes the code line of an input of `size` bytes through `patch`:
// StartAdr, ":", the code text and the line end. The input streams through
// ImageBuffer a chunk at a time, each chunk read by `read` and rendered
// straight into the writer's buffer.
vorendix::Status WriteCodeLine(std::string_view start_adr, std::uint64_t size, const ImageReader& read,
                               PatchWriter& patch);

}  // namespace vorendix::patch
