#include "patch/patch_reader.hpp"

#include <array>
#include <cstring>

#include "patch/patch_file.hpp"

namespace vorendix::patch {
namespace {

// "SW_Ver=", "Description=", "Author=": the header lines up to their values.
const std::array<std::string, 3> kHeaderPrefixes = [] {
    std::array<std::string, 3> prefixes;
    for (std::size_t i = 0; i < prefixes.size(); ++i) prefixes[i] = HeaderLine(HeaderKeys[i].name, "");
    return prefixes;
}();

constexpr std::uint64_t kCodeLine = 7;

// Only upper-case digits count, since HexValues holds -1 for every other byte.
bool IsDigit(char c) { return HexValues[static_cast<unsigned char>(c)] >= 0; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A byte as a fault names it.
std::string Describe(char c) {
    if (c == '\r') return "CR";
    if (c == '\n') return "LF";
    if (c >= 0x20 && c <= 0x7E) return std::string("'") + c + "'";
    // HexByte pads, so byte 0x07 is named "byte 0x07".
    return "byte 0x" + HexByte(static_cast<unsigned char>(c));
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

const std::string kEndOfFile = "the end of the file";
const std::string kLineEnd = "CR LF";

// What the code text has where `c` stands: a lower-case digit is named
// with its upper-case form.
std::string DigitExpected(char c) {
    // A 'c' in the code text is named "the upper-case digit 'C'".
    if (c >= 'a' && c <= 'f') return std::string("the upper-case digit '") + static_cast<char>(c - 'a' + 'A') + "'";
    return "a hexadecimal digit (0-9, A-F)";
}

}  // namespace

std::string DescribeFault(const FormFault& fault) {
    return "line " + std::to_string(fault.line) + ", column " + std::to_string(fault.column) + ": found " +
           fault.found + ", expected " + fault.expected;
}

PatchReader::PatchReader(std::size_t longest_text)
    : longest_(longest_text),
      too_long_("a text longer than " + std::to_string(longest_text) + " bytes"),
      at_most_("at most " + std::to_string(longest_text) + " bytes") {
    BeginLine(1);
}

void PatchReader::Fail(std::uint64_t column, std::string found, std::string expected) {
    // Feed's loop and Finish both check fault_ first, so later bytes add no second fault.
    fault_ = FormFault{line_, column, std::move(found), std::move(expected)};
}

void PatchReader::BeginLine(std::uint64_t line) {
    line_ = line;
    column_ = 1;
    matched_ = 0;
    switch (line) {
        case 1:
            expected_ = HeaderComment;
            state_ = State::FixedLine;
            break;
        case 2:
            expected_ = InfoSection;
            state_ = State::FixedLine;
            break;
        case 3:
        case 4:
        case 5:
            expected_ = kHeaderPrefixes[static_cast<std::size_t>(line - 3)];
            state_ = State::HeaderKey;
            break;
        case 6:
            expected_ = CodeSection;
            state_ = State::FixedLine;
            break;
        case kCodeLine: state_ = State::StartAddress; break;
        default: state_ = State::End; break;
    }
}

std::uint8_t* PatchReader::Room(std::size_t count) {
    // The caller's buffer is never grown: it holds at least MostBytes(piece.size()).
    if (given_out_) return given_out_ + out_used_;
    if (out_used_ + count > out_capacity_) {
        const std::size_t capacity = out_used_ + count;
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        // Bytes already decoded in this Feed, such as those of released held text, must survive
        // the growth.
        if (out_used_ > 0) std::memcpy(larger.get(), out_.get(), out_used_);
        out_ = std::move(larger);
        out_capacity_ = capacity;
    }
    return out_.get() + out_used_;
}

std::span<const std::uint8_t> PatchReader::Feed(std::span<const char> piece, std::uint8_t* out) {
    given_out_ = out;
    const auto bytes = Feed(piece);
    given_out_ = nullptr;
    return bytes;
}

std::span<const std::uint8_t> PatchReader::Feed(std::span<const char> piece) {
    // Bytes from earlier calls are given up here, which is why they stay valid only until the next
    // call.
    out_used_ = 0;
    std::size_t at = 0;
    while (at < piece.size() && !fault_) {
        const std::span<const char> rest = piece.subspan(at);
        if (state_ == State::Code) {
            at += TakeCode(rest);
            // TakeCode stops only at a fault, at the piece's end, or at a line end, which
            // EndCodeLine then checks.
            if (at < piece.size() && !fault_) EndCodeLine(piece[at++]);
        } else if (state_ == State::HeldCode) {
            // Up to the next ":" or line end, as long as the code text may still be held.
            std::size_t count = 0;
            // The held text never grows past longest_, whatever the size of the piece.
            const std::size_t room = longest_ - held_.size();
            while (count < rest.size() && count < room && rest[count] != ':' && !IsLineEnd(rest[count])) ++count;
            held_.append(rest.data(), count);
            column_ += count;
            at += count;
            // Held text of longest_ bytes could no longer join the start address within its bound,
            // so it is code text.
            if (held_.size() == longest_) {
                ReleaseHeld();
            } else if (at < piece.size() && piece[at] == ':') {
                // Not the last ":": what was held belongs to the start address.
                start_address_ += ':';
                start_address_ += held_;
                held_.clear();
                if (start_address_.size() > longest_) {
                    Fail(column_, too_long_, at_most_);
                    break;
                }
                ++at;
                held_column_ = ++column_;
            } else if (at < piece.size()) {
                // The line-end byte stays unread; in the Code state TakeCode takes nothing before
                // it, and EndCodeLine takes it.
                ReleaseHeld();  // the line ends: the Code state takes its end
            }
        } else {
            Take(piece[at++]);
        }
    }
    return {given_out_ ? given_out_ : out_.get(), out_used_};
}

void PatchReader::Take(char c) {
    switch (state_) {
        case State::FixedLine:
        case State::HeaderKey:
            if (matched_ < expected_.size()) {
                if (c != expected_[matched_]) return Fail(column_, Describe(c), Quoted(expected_));
                ++matched_;
                ++column_;
                // Once "SW_Ver=" or another key is matched whole, every later byte up to CR is its
                // value.
                if (state_ == State::HeaderKey && matched_ == expected_.size()) state_ = State::HeaderValue;
                return;
            }
            // A fixed line must end exactly where its text ends, with CR.
            if (c != '\r') return Fail(column_, Describe(c), kLineEnd);
            state_ = State::LineFeed;
            ++column_;
            return;
        case State::HeaderValue: {
            // A bare LF without CR is a fault.
            if (c == '\n') return Fail(column_, Describe(c), kLineEnd);
            if (c == '\r') {
                state_ = State::LineFeed;
                ++column_;
                return;
            }
            std::string& value = values_[static_cast<std::size_t>(line_ - 3)];
            if (value.size() == longest_) return Fail(column_, too_long_, at_most_);
            value += c;
            ++column_;
            return;
        }
        case State::LineFeed:
            if (c != '\n') return Fail(column_, Describe(c), "LF after CR");
            return BeginLine(line_ + 1);
        case State::StartAddress:
            if (IsLineEnd(c)) return Fail(column_, Describe(c), "':' and the code text");
            if (c == ':') {
                state_ = State::HeldCode;
                held_column_ = ++column_;
                return;
            }
            if (start_address_.size() == longest_) return Fail(column_, too_long_, at_most_);
            start_address_ += c;
            ++column_;
            return;
        case State::End: return Fail(column_, Describe(c), kEndOfFile);
        case State::HeldCode:
        case State::Code: return;  // read in bulk by Feed
    }
}

std::size_t PatchReader::TakeCode(std::span<const char> text) {
    // The extra byte is for a pending digit: pending '1' and "234" give 0x12 and 0x34, two bytes,
    // where 3 / 2 is one.
    std::uint8_t* out = Room(text.size() / 2 + 1);
    std::size_t at = 0;
    // The pair split across pieces: pending 'A' and 'B' give 0xAB.
    if (pending_digit_ != 0 && !text.empty() && IsDigit(text[0])) {
        *out++ = static_cast<std::uint8_t>(HexValues[static_cast<unsigned char>(pending_digit_)] << 4 |
                                           HexValues[static_cast<unsigned char>(text[0])]);
        ++out_used_;
        pending_digit_ = 0;
        ++digits_;
        ++column_;
        at = 1;
    }
    // A pending digit followed by no digit skips decoding, so the count stays odd and the line end
    // faults on it.
    if (pending_digit_ == 0) {
        const std::size_t read = DecodeHex(text.subspan(at), out);
        out_used_ += read / 2;
        digits_ += read;
        column_ += read;
        at += read;
    }
    if (at == text.size()) return at;
    // A digit alone at the end of the piece waits for its pair; a digit
    // followed by anything else is taken, and what follows is looked at.
    if (pending_digit_ == 0 && IsDigit(text[at])) {
        pending_digit_ = text[at++];
        ++digits_;
        ++column_;
        if (at == text.size()) return at;
    }
    const char c = text[at];
    // A line end is returned untaken, for the caller to end the line.
    if (!IsLineEnd(c)) Fail(column_, Describe(c), DigitExpected(c));
    return at;
}

void PatchReader::ReleaseHeld() {
    const std::uint64_t after = column_;
    state_ = State::Code;
    // Faults in the held text are placed at its own columns, counted from just after its ":".
    column_ = held_column_;
    TakeCode(held_);  // holds no ":" and no line end: a stop is a fault
    held_.clear();
    if (!fault_) column_ = after;
}

void PatchReader::EndCodeLine(char c) {
    const std::string found = Describe(c) + " after " + std::to_string(digits_) + " digits";
    // Six digits pass the even check but fail the next: the bytes must come in pairs.
    if (digits_ % 2 != 0) return Fail(column_, found, "an even count of digits (two per byte)");
    if (digits_ % 4 != 0) return Fail(column_, found, "a count of digits divisible by four (the bytes go in pairs)");
    if (c == '\n') return Fail(column_, Describe(c), kLineEnd);
    state_ = State::LineFeed;
    ++column_;
}

void PatchReader::Finish() {
    if (fault_) return;
    // The file ended after the last ":", so the held text is code text after all.
    if (state_ == State::HeldCode) {
        ReleaseHeld();
        if (fault_) return;
    }
    switch (state_) {
        case State::End: complete_ = true; return;
        case State::FixedLine:
        case State::HeaderKey:
            if (matched_ < expected_.size()) return Fail(column_, kEndOfFile, Quoted(expected_));
            return Fail(column_, kEndOfFile, kLineEnd);
        case State::LineFeed: return Fail(column_, kEndOfFile, "LF after CR");
        case State::StartAddress: return Fail(column_, kEndOfFile, "':' and the code text");
        case State::HeaderValue:
        case State::HeldCode:
        // Code text that reaches the end of the file without CR LF is a fault.
        case State::Code: return Fail(column_, kEndOfFile, kLineEnd);
    }
}

}  // namespace vorendix::patch
