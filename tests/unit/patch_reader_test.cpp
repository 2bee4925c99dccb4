/*
 * Checks PatchReader, which takes a patch file's text in pieces and gives back the image bytes,
 * header values and start address. On bad input it reports the first FormFault with its line,
 * column, found and expected texts. WrittenPatch builds files with the writer's CodeTextRenderer.
 * ReadInPieces feeds text in random-sized pieces, alternating between the reader's own buffer and
 * a caller's buffer, and then calls Finish. Round trips, the colon rule, header values and a table
 * of malformed files are each read at several piece sizes, so no result may depend on where a
 * piece ends.
 */
#include "patch/patch_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch/patch_file.hpp"

namespace {

using vorendix::patch::PatchReader;
using namespace std::string_literals;

// The six fixed lines before the code line, each ended by CR LF; the three key values are
// header_value 0, 1 and 2 in this order.
const std::string kHeader = ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\nSW_Ver=Custom SW\r\n"
                            "Description=Test\r\nAuthor=Vorendix by Kemrod\r\n[Patch_Code]\r\n";

// A patch as the writer makes it, its code text from the writer's renderer.
std::string WrittenPatch(const std::string& start, const std::vector<std::uint8_t>& image) {
    vorendix::patch::CodeTextRenderer code;
    // Two digits per byte, all filled by Render before End adds what closes the code text.
    std::string digits(2 * image.size(), '\0');
    code.Render(image, digits.data());
    return kHeader + start + ":" + digits + std::string(code.End()) + "\r\n";
}

// Holds the bytes gathered from every Feed call, and the reader itself so its state after Finish
// can be checked.
struct Read {
    std::vector<std::uint8_t> bytes;
    PatchReader reader;
};

// The reader fed `text` in pieces of random sizes up to `largest` (1: a byte
// at a time), every other piece with the bytes written where the caller
// says, which must hold no more than MostBytes() promises.
Read ReadInPieces(const std::string& text, std::size_t largest, std::mt19937& random) {
    Read read;
    bool given = false;
    // Feeding stops at the first fault, and given flips after each piece, so the first piece uses
    // the reader's own buffer and the next a caller's.
    for (std::size_t at = 0; at < text.size() && !read.reader.fault(); given = !given) {
        // A piece is 1 to largest bytes, cut short at the end of the text.
        const std::size_t count = std::min<std::size_t>(1 + random() % largest, text.size() - at);
        const std::span<const char> piece(text.data() + at, count);
        // The caller's buffer holds MostBytes(count) bytes plus 16 guard bytes of 0xEE; an
        // untouched guard shows the reader wrote no further than it promised.
        std::vector<std::uint8_t> out(given ? PatchReader::MostBytes(count) + 16 : 0, 0xEE);
        const auto bytes = given ? read.reader.Feed(piece, out.data()) : read.reader.Feed(piece);
        if (given) {
            // With a caller's buffer, the returned span must start at that buffer's first byte.
            EXPECT_EQ(bytes.data(), out.data());
            EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 16, out.end()), std::vector<std::uint8_t>(16, 0xEE));
        }
        read.bytes.insert(read.bytes.end(), bytes.begin(), bytes.end());
        at += count;
    }
    // Finish runs even after a fault or with no Feed at all. EmptyFile is fed nothing, so its
    // end-of-file fault can only come from here.
    read.reader.Finish();
    return read;
}

std::vector<std::uint8_t> RandomImage(std::size_t size, std::mt19937& random) {
    std::vector<std::uint8_t> image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    return image;
}

// Every size from 0 to 300, both parities, and sizes where the code text
// crosses the length the reader holds back, read in pieces of every scale.
TEST(PatchReader, GivesBackEveryImageTheWriterWrote) {
    std::mt19937 random(26);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
    // Sizes around half and all of kLongestText put the code text (two digits per byte) just
    // under, at and over the length the reader holds back; kLongestText/2 bytes give exactly
    // kLongestText digits.
    for (const std::size_t n : {vorendix::patch::kLongestText / 2 - 1, vorendix::patch::kLongestText / 2, vorendix::patch::kLongestText / 2 + 1,
                                vorendix::patch::kLongestText - 1, vorendix::patch::kLongestText + 1}) {
        sizes.push_back(n);
    }
    for (const std::size_t size : sizes) {
        const std::vector<std::uint8_t> image = RandomImage(size, random);
        const std::string text = WrittenPatch("03FC0000", image);
        std::vector<std::uint8_t> expected = image;
        // The reader gives bytes in pairs (a digit count divisible by four), so an odd-sized image
        // comes back with one 0 byte after it: 5 bytes read back as 6.
        if (size % 2 != 0) expected.push_back(0);
        // Pieces of one byte, seven bytes, 4096 bytes, and the whole text at once.
        for (const std::size_t largest : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
            if (largest == 1 && size > 300) continue;  // a byte at a time is for the small ones
            Read read = ReadInPieces(text, largest, random);
            // The streamed DescribeFault runs only when the assertion fails, which is when a fault
            // is there.
            ASSERT_FALSE(read.reader.fault()) << "size " << size << ": " << vorendix::patch::DescribeFault(*read.reader.fault());
            ASSERT_TRUE(read.reader.complete());
            ASSERT_EQ(read.bytes, expected) << "size " << size << ", pieces up to " << largest;
            EXPECT_EQ(read.reader.byte_count(), expected.size());
            EXPECT_EQ(read.reader.start_address(), "03FC0000");
            EXPECT_EQ(read.reader.header_value(0), "Custom SW");
            EXPECT_EQ(read.reader.header_value(1), "Test");
            EXPECT_EQ(read.reader.header_value(2), "Vorendix by Kemrod");
        }
    }
}

// The code text is what follows the last ":"; what stands before is the start address.
TEST(PatchReader, TheLastColonStartsTheCodeText) {
    // Each row is a code line, with the start address expected before its last colon and the bytes
    // expected after it.
    const struct {
        std::string line;
        std::string start;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"03FC0000:1234", "03FC0000", {0x12, 0x34}},
        {":", "", {}},
        {"A:B:1234", "A:B", {0x12, 0x34}},
        {"0:12g4 x:ABCD", "0:12g4 x", {0xAB, 0xCD}},  // faults in a text that turns out to be the start address
        {"::", ":", {}},
        {"0x03fc\t=[;]:7F00", "0x03fc\t=[;]", {0x7F, 0x00}},
    };
    std::mt19937 random(5);
    for (const auto& c : cases) {
        // Pieces of up to three bytes put colons and digits across piece ends, so a later colon
        // must still turn text already seen into start address.
        Read read = ReadInPieces(kHeader + c.line + "\r\n", 3, random);
        ASSERT_TRUE(read.reader.complete()) << c.line << ": " << vorendix::patch::DescribeFault(*read.reader.fault());
        EXPECT_EQ(read.reader.start_address(), c.start);
        EXPECT_EQ(read.bytes, c.bytes);
    }
}

TEST(PatchReader, HeaderValuesAreAnyBytes) {
    // Header values may hold "=", ";", brackets, a colon, a NUL and a 0xFF byte, and they keep
    // their spaces; the s suffix keeps the NUL inside the std::string.
    const std::string text = ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\nSW_Ver=\r\n"
                             "Description=a=b;[c]:\0\xFF\r\nAuthor= x \r\n[Patch_Code]\r\n1:\r\n"s;
    std::mt19937 random(1);
    // Two-byte pieces split CR from LF and put the odd bytes across piece ends.
    Read read = ReadInPieces(text, 2, random);
    ASSERT_TRUE(read.reader.complete());
    EXPECT_EQ(read.reader.header_value(0), "");
    EXPECT_EQ(read.reader.header_value(1), "a=b;[c]:\0\xFF"s);
    EXPECT_EQ(read.reader.header_value(2), " x ");
    EXPECT_EQ(read.reader.start_address(), "1");
}

// One row of the malformed table: the text, where its first fault must be reported (line and
// column counted from 1), and the fault's found and expected texts.
struct Malformed {
    std::string name;
    std::string text;
    std::uint64_t line;
    std::uint64_t column;
    std::string found;
    std::string expected;
};

std::vector<Malformed> MalformedPatches() {
    const std::string line1 = ";This Patch Generated Vorendix by Kemrod\r\n";
    const std::string upto6 = kHeader;
    // Exactly kLongestText digits, the most the reader holds back, so whatever follows lies past
    // that limit.
    const std::string held_full(vorendix::patch::kLongestText, 'A');
    // A column points at the offending byte: in WrongComment ";This " is six bytes, so 'p' is
    // column 7, and in NoColon the eight address digits put CR at column 9.
    return {
        {"EmptyFile", "", 1, 1, "the end of the file", "\";This Patch Generated Vorendix by Kemrod\""},
        {"WrongComment", ";This patch", 1, 7, "'p'", "\";This Patch Generated Vorendix by Kemrod\""},
        {"LfAloneEndsALine", ";This Patch Generated Vorendix by Kemrod\n", 1, 41, "LF", "CR LF"},
        {"CrWithoutLf", ";This Patch Generated Vorendix by Kemrod\r[", 1, 42, "'['", "LF after CR"},
        {"FileEndsAfterCr", ";This Patch Generated Vorendix by Kemrod\r", 1, 42, "the end of the file", "LF after CR"},
        {"LineTooLong", ";This Patch Generated Vorendix by Kemrod!\r\n", 1, 41, "'!'", "CR LF"},
        {"MissingLine", line1 + "SW_Ver=x\r\n", 2, 1, "'S'", "\"[Patch_Info]\""},
        {"MissingLinesAtTheEnd", line1, 2, 1, "the end of the file", "\"[Patch_Info]\""},
        {"WrongKey", line1 + "[Patch_Info]\r\nSW_ver=x\r\n", 3, 4, "'v'", "\"SW_Ver=\""},
        {"KeyWithoutEquals", line1 + "[Patch_Info]\r\nSW_Ver\r\n", 3, 7, "CR", "\"SW_Ver=\""},
        {"LfAloneInAValue", line1 + "[Patch_Info]\r\nSW_Ver=1.0\n", 3, 11, "LF", "CR LF"},
        {"NoCodeSection", line1 + "[Patch_Info]\r\nSW_Ver=\r\nDescription=\r\nAuthor=\r\n0:1234\r\n", 6, 1, "'0'",
         "\"[Patch_Code]\""},
        {"NoCodeLine", upto6, 7, 1, "the end of the file", "':' and the code text"},
        {"NoColon", upto6 + "03FC0000\r\n", 7, 9, "CR", "':' and the code text"},
        {"LowerCaseDigit", upto6 + "0:12ab\r\n", 7, 5, "'a'", "the upper-case digit 'A'"},
        {"NoDigit", upto6 + "0:12G4\r\n", 7, 5, "'G'", "a hexadecimal digit (0-9, A-F)"},
        {"NoDigitFirstOfAPair", upto6 + "0:12 4\r\n", 7, 5, "' '", "a hexadecimal digit (0-9, A-F)"},
        {"NulByte", upto6 + "0:1234\0"s + "\r\n", 7, 7, "byte 0x00", "a hexadecimal digit (0-9, A-F)"},
        {"OddCountOfDigits", upto6 + "0:12345\r\n", 7, 8, "CR after 5 digits", "an even count of digits (two per byte)"},
        {"OneByteWithoutItsPair", upto6 + "0:123456\r\n", 7, 9, "CR after 6 digits",
         "a count of digits divisible by four (the bytes go in pairs)"},
        {"LfAloneEndsTheCodeLine", upto6 + "0:1234\n", 7, 7, "LF", "CR LF"},
        {"NoLineEndAtTheEnd", upto6 + "0:1234", 7, 7, "the end of the file", "CR LF"},
        {"CutInTheCodeText", upto6 + "0:123", 7, 6, "the end of the file", "CR LF"},
        {"ExtraLine", upto6 + "0:1234\r\nmore\r\n", 8, 1, "'m'", "the end of the file"},
        {"BytesAfterTheLastLineEnd", upto6 + "0:1234\r\n\x1A", 8, 1, "byte 0x1A", "the end of the file"},
        {"EmptyLineAfterTheLast", upto6 + "0:1234\r\n\r\n", 8, 1, "CR", "the end of the file"},
        // Past what the reader holds back, a ":" is no longer looked for.
        {"ColonPastTheHeldCodeText", upto6 + "0:" + held_full + ":1234\r\n", 7, 3 + vorendix::patch::kLongestText, "':'",
         "a hexadecimal digit (0-9, A-F)"},
        {"FaultInTheHeldCodeTextFoundWhenItIsTooLong", upto6 + "0:f" + held_full + "\r\n", 7, 3, "'f'",
         "the upper-case digit 'F'"},
        {"StartAddressTooLong", upto6 + std::string(vorendix::patch::kLongestText + 1, '0') + ":\r\n", 7,
         vorendix::patch::kLongestText + 1, "a text longer than 262144 bytes", "at most 262144 bytes"},
        {"ValueTooLong", line1 + "[Patch_Info]\r\nSW_Ver=" + std::string(vorendix::patch::kLongestText + 1, 'v'), 3,
         8 + vorendix::patch::kLongestText, "a text longer than 262144 bytes", "at most 262144 bytes"},
    };
}

// Lets gtest print a row by its name instead of its fields.
void PrintTo(const Malformed& c, std::ostream* out) { *out << c.name; }

class MalformedPatch : public testing::TestWithParam<Malformed> {};

// The first fault, wherever the pieces the file comes in end.
TEST_P(MalformedPatch, NamesItsFirstFault) {
    const Malformed& c = GetParam();
    std::mt19937 random(7);
    // Pieces of one byte, of up to five bytes, and the whole text in one piece must all report the
    // same first fault.
    for (const std::size_t largest : {std::size_t{1}, std::size_t{5}, c.text.size() + 1}) {
        const Read read = ReadInPieces(c.text, largest, random);
        // ASSERT stops before the fault is dereferenced below.
        ASSERT_TRUE(read.reader.fault()) << "pieces up to " << largest;
        EXPECT_FALSE(read.reader.complete());
        const vorendix::patch::FormFault& fault = *read.reader.fault();
        EXPECT_EQ(fault.line, c.line) << "pieces up to " << largest;
        EXPECT_EQ(fault.column, c.column) << "pieces up to " << largest;
        EXPECT_EQ(fault.found, c.found);
        EXPECT_EQ(fault.expected, c.expected);
    }
}

// Each row's name becomes its test name, so names must stay unique and be made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MalformedPatch, testing::ValuesIn(MalformedPatches()),
                         [](const testing::TestParamInfo<Malformed>& info) { return info.param.name; });

// The fault's fields in order are line, column, found and expected.
TEST(PatchReader, DescribesAFaultOnOneLine) {
    EXPECT_EQ(vorendix::patch::DescribeFault({7, 14, "'g'", "the upper-case digit 'G'"}),
              "line 7, column 14: found 'g', expected the upper-case digit 'G'");
}

}  // namespace
