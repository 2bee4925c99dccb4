// A patch file read back, as it streams in: its form checked against what
// the writer makes, its header values kept, and the code text's bytes
// handed out as they are read. Pure: it is fed the file's bytes in pieces
// of any size and never reads anything itself.
//
// The form, line by line, each line ended by CR LF, the last one included,
// and nothing after it:
//   1  HeaderComment
//   2  InfoSection
//   3  "SW_Ver=" and any bytes
//   4  "Description=" and any bytes
//   5  "Author=" and any bytes
//   6  CodeSection
//   7  the start address (any bytes), ":", and the code text: the bytes
//      after the last ":", digits of HexDigits, two per byte, the bytes in
//      pairs (so the count of digits is divisible by four).
//
// Memory stays bounded whatever the size of the file: the start address
// and each header value are kept up to kLongestText bytes (or the longest
// a reader is made with), and a longer one
// is a fault. The code text is held back only while a later ":" could
// still make it part of the start address, so at most kLongestText bytes;
// past that, a ":" in it is a fault like any other byte that is no digit.
// The writer never makes a longer one: its header values come from
// Config.ini (2047 characters at most), its start address from one
// command-line argument (128 KiB at most on Linux, 32,767 characters on
// Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorendix::patch {

inline constexpr std::size_t kLongestText = 256 * 1024;

// The first place where a file departs from the form.
struct FormFault {
    std::uint64_t line = 0;    // from 1; 8 for bytes after the last line
    std::uint64_t column = 0;  // from 1, in bytes
    std::string found;         // what stands there
    std::string expected;      // what the form has there
};

// "line L, column C: found F, expected E".
std::string DescribeFault(const FormFault& fault);

class PatchReader {
public:
    // `longest_text`: the most bytes kept of the start address and of each
    // header value, and held back of the code text; less than kLongestText
    // only for tests, which reach every path with short files so.
    explicit PatchReader(std::size_t longest_text = kLongestText);

    // Reads the next piece of the file. Gives the code text's bytes that
    // this piece completed (possibly none); they stay valid until the next
    // call. After a fault it reads nothing more.
    std::span<const std::uint8_t> Feed(std::span<const char> piece);
    // The same, with the bytes written to `out`, which holds at least
    // MostBytes(piece.size()): straight where the caller wants them.
    std::span<const std::uint8_t> Feed(std::span<const char> piece, std::uint8_t* out);
    // The most bytes one piece of `size` bytes can complete: its own, and
    // the code text held back before it.
    static constexpr std::size_t MostBytes(std::size_t size, std::size_t longest_text = kLongestText) {
        return size / 2 + longest_text / 2 + 1;
    }
    // The file has ended: a form not yet complete is a fault.
    void Finish();

    const std::optional<FormFault>& fault() const { return fault_; }
    // True once Finish() found the whole form and no fault.
    bool complete() const { return complete_; }

    const std::string& start_address() const { return start_address_; }
    // The header values of lines 3 to 5, in that order.
    const std::string& header_value(std::size_t index) const { return values_[index]; }
    // The bytes of the code text handed out so far.
    std::uint64_t byte_count() const { return digits_ / 2; }

private:
    enum class State { FixedLine, HeaderKey, HeaderValue, LineFeed, StartAddress, HeldCode, Code, End };

    void Fail(std::uint64_t column, std::string found, std::string expected);
    void BeginLine(std::uint64_t line);
    // Takes one byte in the states read a byte at a time.
    void Take(char c);
    // Takes as much of `text` as the code text goes on in the Code state;
    // gives the count taken.
    std::size_t TakeCode(std::span<const char> text);
    // The code text held back is the code text after all: checked and handed out.
    void ReleaseHeld();
    void EndCodeLine(char c);
    std::uint8_t* Room(std::size_t count);

    std::size_t longest_;
    std::string too_long_;  // the fault's texts for a text longer than longest_
    std::string at_most_;
    State state_ = State::FixedLine;
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 1;   // of the next byte
    std::string_view expected_;  // the fixed line or key being matched
    std::size_t matched_ = 0;    // bytes of it matched so far
    std::string start_address_;
    std::string values_[3];
    std::string held_;  // the code text held back, from held_column_
    std::uint64_t held_column_ = 0;
    std::uint64_t digits_ = 0;             // digits of the code text read so far
    char pending_digit_ = 0;               // the first digit of a pair the piece ended in, or 0
    std::unique_ptr<std::uint8_t[]> out_;  // where Feed(piece) puts the bytes
    std::size_t out_capacity_ = 0;
    std::uint8_t* given_out_ = nullptr;  // where Feed(piece, out) puts them
    std::size_t out_used_ = 0;
    std::optional<FormFault> fault_;
    bool complete_ = false;
};

}  // namespace vorendix::patch
