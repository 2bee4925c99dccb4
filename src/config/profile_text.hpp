// The INI rules of the Windows private-profile reader, over a file's bytes.
// The Linux build reads Config.ini with them; the Windows build calls the
// system's own reader, and the tests compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorendix::config {

// Longest value a lookup returns; the system reader's buffer holds one more
// for the terminating zero.
inline constexpr std::size_t kProfileValueMax = 2047;

// Blanks, wherever a name or a value is trimmed: tab, LF, VT, FF, CR,
// Ctrl-Z (an old editor's end-of-file mark) and the space. Nothing beyond
// ASCII is a blank.
constexpr bool IsProfileBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1A'; }

// Finds one value while the file streams through it in pieces of any size,
// holding no more than a value's worth of it, however long its lines are.
//
// The rules:
// - a line is ended by CR or LF; blanks (IsProfileBlank) at either end of a
//   line, around a section's name, before "=" and before a value are dropped;
// - a line that starts with "[" and holds a "]" is a section header, its name
//   running to the line's last "]"; any other line is a key line;
// - a key line's name runs to its first "="; a line without "=" names a key
//   with no value, which gives the default and hides later lines of that key;
// - names match without regard to ASCII case; only the first section of that
//   name is searched, and in it the first line of the key;
// - a NUL byte ends a section's name, a key's name and a value (after the
//   blanks are trimmed, so blanks before the NUL stay);
// - a value enclosed in a pair of " or ' loses them; a line that starts with
//   ";" is a comment; a value is cut to kProfileValueMax bytes;
// - a file that starts with a UTF-16 byte-order mark (either byte order) is
//   decoded, its characters read as UTF-8 (a lone surrogate as U+FFFD, an odd
//   last byte dropped); a UTF-8 byte-order mark is skipped.
class ProfileScanner {
public:
    ProfileScanner(std::string_view section, std::string_view key);

    // Takes the next bytes of the file. False once the answer is known, so
    // the rest of the file need not be read.
    bool Feed(std::string_view bytes);
    // The value once the file has been fed, or nothing when the section or
    // the key is absent.
    std::optional<std::string> Finish();
    // True when the file showed itself to be Unicode text: UTF-16, whose
    // values come out in UTF-8, or UTF-8 with its byte-order mark.
    bool Unicode() const { return encoding_ != Encoding::Bytes || utf8_marked_; }

private:
    // A name as its line goes by: at most `limit` characters kept, trailing
    // blanks held back until something follows them.
    struct Name {
        std::string kept;
        std::string held;          // the blanks after it, as far as they could matter
        std::uint64_t blanks = 0;  // how many there are
        bool overflow = false;     // longer than any name it is compared with
        bool ended = false;        // a NUL came: the rest of the line is no part of it
        void Add(char c, std::size_t limit);
        void Clear();
    };

    void StartDecoding();
    void FeedDecoded(std::string_view bytes);
    void FeedContent(std::string_view bytes);
    void TakeByte(char c);
    void TakeValueByte(char c);
    void EndLine();
    void StartLine();

    std::string section_;
    std::string key_;

    std::string start_;  // the first bytes, until the byte-order mark is ruled in or out
    bool started_ = false;
    enum class Encoding { Bytes, Utf16Little, Utf16Big };
    Encoding encoding_ = Encoding::Bytes;
    bool utf8_marked_ = false;
    int odd_byte_ = -1;            // half a UTF-16 unit left from the last piece, if any
    std::uint32_t high_half_ = 0;  // a leading surrogate waiting for its partner
    bool seen_section_ = false;    // the section was found (and is or was being read)
    bool in_section_ = false;
    bool done_ = false;
    std::optional<std::string> result_;

    // The line being read.
    enum class Line { Leading, Body, Skip };
    Line line_ = Line::Leading;
    bool line_touched_ = false;  // anything below was set for this line
    bool bracket_line_ = false;  // starts with "[": a header if a "]" follows
    Name key_name_;
    bool equals_seen_ = false;
    bool key_matches_ = false;
    Name section_name_;
    bool close_seen_ = false;
    std::size_t close_kept_ = 0;  // the name up to the last "]" so far
    bool close_overflow_ = false;
    // The value, when the key matches: its first characters, its length
    // without blanks at either end, and its last character that is not blank.
    std::string value_;
    bool value_started_ = false;
    std::uint64_t value_length_ = 0;
    std::uint64_t value_blanks_ = 0;
    char value_last_ = 0;
    bool value_cut_ = false;  // a NUL came: the rest of the line is no part of it
};

// The value of `key` in `section` of the INI text `text`, or nothing when
// the section or the key is absent.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section, std::string_view key);

}  // namespace vorendix::config
