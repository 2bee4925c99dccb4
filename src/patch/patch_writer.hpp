// The patch file's bytes on their way to the file, and the code text
// rendered as the input streams through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "failure.hpp"

namespace vorendix::patch {

// Renders the code text of an input that arrives in chunks: two digits per
// byte, and at the end the zero byte that completes an odd count.
class CodeTextRenderer {
public:
    // Writes the digits of `chunk` to `out`, which holds 2 * chunk.size().
    void Render(std::span<const std::uint8_t> chunk, char* out);
    // What ends the code text once every chunk is rendered.
    std::string_view End() const;

private:
    std::uint64_t rendered_ = 0;
};

// Collects the patch file's bytes and hands them on in large writes of
// whole pages at page-aligned file offsets, which the page cache takes
// fastest; the part of a page that is left waits for the next write.
class PatchWriter {
public:
    using Sink = std::function<vorendix::Status(std::span<const char>)>;
    static constexpr std::size_t kPage = 4096;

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

}  // namespace vorendix::patch
