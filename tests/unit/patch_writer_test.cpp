/*
 * Tests for three pieces of patch output: a renderer that turns bytes into hexadecimal code text,
 * a writer that sends text to a sink in whole pages, and WriteCodeLine, which streams an input
 * into one code line. Rendered feeds the renderer in pieces and is checked against ByteAtATime,
 * which works one byte at a time on its own. Recorder's sink notes the offset and length of each
 * write, so page alignment and a failing write can be checked. StandInInput serves an image
 * through a reader and can fail a chosen read. Each writer is used as WriteLine, Write or Reserve
 * plus Advance, with Finish last to send the rest.
 */
#include "patch/patch_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch/patch_file.hpp"

namespace {

using vorendix::patch::CodeTextRenderer;
using vorendix::patch::PatchWriter;
using vorendix::patch::WriteCodeLine;

// The code text as the pairs of bytes define it, one byte at a time, with
// digits of its own.
std::string ByteAtATime(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // An odd tail is paired with a zero byte, so {0x7F} yields the pair {0x7F, 0} and the text
        // "7F00".
        const std::uint8_t pair[] = {bytes[i], i + 1 < bytes.size() ? bytes[i + 1] : std::uint8_t{0}};
        for (const std::uint8_t b : pair) {
            // The high nibble comes first, so 0xAB gives 'A' then 'B'.
            text += "0123456789ABCDEF"[b >> 4];
            text += "0123456789ABCDEF"[b & 0x0F];
        }
    }
    return text;
}

// Length of the code text for n input bytes: the bytes go in pairs, so an
// odd count is completed with one zero byte.
constexpr std::uint64_t CodeTextLength(std::uint64_t n) { return 2 * (n + n % 2); }

// The renderer fed `bytes` in pieces of the given sizes (the last size repeats).
std::string Rendered(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& sizes) {
    CodeTextRenderer code;
    std::string text;
    std::size_t at = 0;
    // Once the list of sizes runs out, the last size is used again. For example, sizes {2, 1} over
    // 5 bytes give pieces of 2, 1, 1 and 1.
    for (std::size_t piece = 0; at < bytes.size(); ++piece) {
        const std::size_t count = std::min(sizes[std::min(piece, sizes.size() - 1)], bytes.size() - at);
        // Each piece has room for exactly two digits per byte. It is prefilled with '?' so that
        // any digit Render leaves unwritten shows up in the comparison.
        std::string digits(2 * count, '?');
        code.Render(std::span(bytes).subspan(at, count), digits.data());
        text += digits;
        at += count;
    }
    // The pieces give 2n digits for n bytes, so End must add the two padding digits after an odd
    // total and nothing after an even one.
    return text += code.End();
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::mt19937& random) {
    std::vector<std::uint8_t> bytes(count);
    // Only the low 8 bits of each generator output are kept.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

TEST(CodeTextRenderer, PadsAnOddCountWithAZeroByte) {
    const struct { std::vector<std::uint8_t> bytes; const char* text; } cases[] = {
        {{}, ""},
        {{0x7F}, "7F00"},
        {{0x12, 0x34}, "1234"},
        {{0x01, 0xAB, 0xFF}, "01ABFF00"},
        {{0x00, 0x0A}, "000A"},
    };
    // Every case is fed one byte per piece, so a pair must be completed across two Render calls.
    for (const auto& c : cases) EXPECT_EQ(Rendered(c.bytes, {1}), c.text);
}

TEST(CodeTextRenderer, AnySplitGivesTheSameText) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> every_value(256);
    for (std::size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<std::uint8_t>(i);
    // This checks the rendering of known first bytes before it is trusted as the expected text.
    ASSERT_EQ(Rendered(every_value, {256}).substr(0, 8), "00010203");
    // Splits go one below, at and one above 524288 bytes, and also mix small pieces with a
    // near-chunk piece.
    constexpr std::size_t kChunk = 512 * 1024;
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {3}, {2, 1}, {kChunk - 1}, {kChunk}, {kChunk + 1}, {5, kChunk - 1, 7}};
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                                     kChunk + 3, 2 * kChunk}) {
        // The 256-byte case uses every byte value, so all digit pairs appear.
        const std::vector<std::uint8_t> bytes = length == 256 ? every_value : RandomBytes(length, random);
        const std::string expected = ByteAtATime(bytes);
        // For example, a length of 255 gives 2 * (255 + 1) = 512 digits.
        ASSERT_EQ(expected.size(), CodeTextLength(length));
        for (const auto& sizes : splits) {
            ASSERT_EQ(Rendered(bytes, sizes), expected) << "length " << length << ", first piece " << sizes[0];
        }
    }
    // Random splits over random lengths.
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 2999 and piece sizes from 1 to 400.
        const std::vector<std::uint8_t> bytes = RandomBytes(random() % 3000, random);
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 20; ++i) sizes.push_back(1 + random() % 400);
        ASSERT_EQ(Rendered(bytes, sizes), ByteAtATime(bytes)) << "round " << round;
    }
}

// A file stand-in that records each write and where it began.
struct Recorder {
    std::string file;
    std::vector<std::pair<std::size_t, std::size_t>> writes;  // offset, length
    // This is compared with the count of successful writes before recording, so 1 fails the second
    // write and -1 never matches.
    int fail_at = -1;                                        // the write that fails, if any

    PatchWriter::Sink Sink() {
        return [this](std::span<const char> bytes) -> vorendix::Status {
            // A failed write records nothing and leaves the file as it was.
            if (static_cast<int>(writes.size()) == fail_at) return vorendix::Failure{vorendix::FailureKind::DiskFull, 0, 0};
            // The offset is the file's size before the append.
            writes.emplace_back(file.size(), bytes.size());
            file.append(bytes.data(), bytes.size());
            return {};
        };
    }
};

TEST(PatchWriter, WritesWholePagesAtPageOffsetsAndTheRestAtTheEnd) {
    std::mt19937 random(11);
    Recorder recorder;
    // The capacity is 64 KiB.
    PatchWriter writer(recorder.Sink(), 64 * 1024);
    std::string expected;
    ASSERT_TRUE(writer.WriteLine(";a header line of an awkward length"));
    // WriteLine adds CR LF. The 37-byte header means later data starts off any page boundary in
    // the writer's buffer.
    expected += ";a header line of an awkward length\r\n";
    for (int i = 0; i < 300; ++i) {
        const std::size_t count = 1 + random() % 20000;
        // Reserve hands out room for count characters. They are filled in here and only counted as
        // written by the Advance below.
        vorendix::Result<char*> room = writer.Reserve(count);
        ASSERT_TRUE(room);
        for (std::size_t j = 0; j < count; ++j) room.value()[j] = static_cast<char>('A' + random() % 26);
        expected.append(room.value(), count);
        writer.Advance(count);
    }
    ASSERT_TRUE(writer.Write("tail"));
    expected += "tail";
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(recorder.file, expected);
    ASSERT_GT(recorder.writes.size(), 2u);
    // Every write but the last must start on a page offset and span whole pages. Finish sends the
    // remainder as the last write.
    for (std::size_t i = 0; i + 1 < recorder.writes.size(); ++i) {
        EXPECT_EQ(recorder.writes[i].first % PatchWriter::kPage, 0u) << "write " << i;
        EXPECT_EQ(recorder.writes[i].second % PatchWriter::kPage, 0u) << "write " << i;
    }
}

TEST(PatchWriter, ReservesMoreThanItsCapacityWhenAsked) {
    Recorder recorder;
    PatchWriter writer(recorder.Sink(), 8192);
    ASSERT_TRUE(writer.Write(std::string(5000, 'a')));
    // This is far more than the 8192-byte capacity, so Reserve must grow past it for one request.
    ASSERT_TRUE(writer.Write(std::string(100000, 'b')));
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(recorder.file, std::string(5000, 'a') + std::string(100000, 'b'));
}

TEST(PatchWriter, AFailedWriteIsReturned) {
    Recorder recorder;
    // The sink's second write fails.
    recorder.fail_at = 1;
    PatchWriter writer(recorder.Sink(), 8192);
    ASSERT_TRUE(writer.Write(std::string(9000, 'a')));   // first write: two pages
    ASSERT_TRUE(writer.Write(std::string(8000, 'b')));   // fits after the first write
    const vorendix::Result<char*> room = writer.Reserve(8000);  // the second write fails
    // The sink's failure comes back through Reserve, which is the call that triggered the write.
    ASSERT_FALSE(room);
    EXPECT_EQ(room.failure().kind, vorendix::FailureKind::DiskFull);
}

// A stand-in input: hands out `image` chunk by chunk, or fails the read
// numbered `fail_at`.
struct StandInInput {
    // This holds a reference, so the vector must outlive the reader.
    const std::vector<std::uint8_t>& image;
    int fail_at = -1;
    std::size_t at = 0;
    int reads = 0;

    vorendix::patch::ImageReader Reader() {
        return [this](std::span<std::uint8_t> chunk) -> vorendix::Status {
            // The count rises before the check, so a failed read is counted too. A fail_at of 0
            // fails the very first read.
            if (reads++ == fail_at) return vorendix::Failure{vorendix::FailureKind::ReadBeyondEnd, 0, 0};
            // A request past the image's end fails instead of returning fewer bytes.
            if (chunk.size() > image.size() - at) return vorendix::Failure{vorendix::FailureKind::ReadBeyondEnd, 0, 0};
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), chunk.size(), chunk.begin());
            at += chunk.size();
            return {};
        };
    }
};

// The input goes through one buffer a chunk at a time; on either side of
// the chunk's size the code line is whole and in order.
TEST(WriteCodeLine, StreamsTheWholeInputIntoOneLine) {
    std::mt19937 random(5);
    constexpr std::size_t kChunk = 512 * 1024;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 3}) {
        const std::vector<std::uint8_t> image = RandomBytes(size, random);
        StandInInput input{image};
        Recorder recorder;
        PatchWriter writer(recorder.Sink());
        ASSERT_TRUE(writer.WriteLine("[Patch_Code]"));
        // From the expected text: the address, a colon, the hex digits with odd-count padding,
        // then CR LF.
        ASSERT_TRUE(WriteCodeLine("03FC0000", size, input.Reader(), writer)) << size;
        ASSERT_TRUE(writer.Finish());
        // Every byte of the image was requested exactly once.
        EXPECT_EQ(input.at, size);
        EXPECT_TRUE(recorder.file == "[Patch_Code]\r\n03FC0000:" + ByteAtATime(image) + "\r\n") << "size " << size;
    }
}

TEST(WriteCodeLine, AFailedReadIsReturned) {
    std::mt19937 random(3);
    // The image is three chunks of 512 KiB, so the line needs several reads.
    const std::vector<std::uint8_t> image = RandomBytes(3 * 512 * 1024, random);
    for (const int fail_at : {0, 2}) {
        StandInInput input{image, fail_at};
        Recorder recorder;
        PatchWriter writer(recorder.Sink());
        const vorendix::Status written = WriteCodeLine("0", image.size(), input.Reader(), writer);
        ASSERT_FALSE(written) << "read " << fail_at;
        EXPECT_EQ(written.failure().kind, vorendix::FailureKind::ReadBeyondEnd);
        // Reads stop at the first failure. With fail_at 2, the first two reads succeeded and
        // nothing after the third was asked for.
        EXPECT_EQ(input.reads, fail_at + 1);
    }
}

}  // namespace
