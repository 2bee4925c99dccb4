// Awkward INI files from a grammar of tokens, for the differential tests of
// the Config.ini reader: blanks of every kind, NUL bytes, keys without "=",
// quotes, brackets, "=" and ";" in odd places, every kind of line end,
// values around the 2047-character limit, sections before and after [MAIN]
// that repeat its keys. Seeded, so that a disagreement can be made again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace inigen {

// The sections and keys every generated file is asked for.
inline const std::vector<std::pair<std::string, std::string>> kLookups = {
    {"MAIN", "Author"}, {"main", "ENTER"}, {"MAIN", "a b"}, {"MAIN", "A"}, {"Other", "Author"}, {"MA]IN", "A"},
};

// A number from the environment variable `name`, or `fallback`.
inline std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Bytes as C escapes, for a message that shows a file.
inline std::string Escaped(std::string_view bytes) {
    std::string out;
    char hex[8];
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
            if (c == '\n') out += "\"\n\"";
        }
    }
    return '"' + out + '"';
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : engine_(seed) {}

    // A file of ASCII text (NUL included), as any editor may leave it.
    std::string AsciiFile() {
        const std::u16string units = Units(false);
        std::string bytes = OneIn(12) ? "\xEF\xBB\xBF" : "";
        for (const char16_t unit : units) bytes += static_cast<char>(unit);
        return bytes;
    }

    // An ASCII file, or a UTF-16 file in either byte order whose text holds
    // the characters at the edges of UTF-8's lengths (U+007F/U+0080,
    // U+07FF/U+0800, U+FFFF/U+10000) and lone surrogates.
    std::string AnyFile() {
        if (OneIn(2)) return AsciiFile();
        const bool little = OneIn(2);
        std::string bytes = harness::Utf16(Units(true), little);
        if (OneIn(8)) bytes += 'x';  // an odd last byte
        return bytes;
    }

    // Cut points for feeding `size` bytes in pieces: single bytes, small
    // pieces or large ones.
    std::vector<std::size_t> Pieces(std::size_t size) {
        std::vector<std::size_t> pieces;
        const std::size_t largest = Pick<std::size_t>({1, 3, 17, 4096});
        for (std::size_t done = 0; done < size;) {
            const std::size_t piece = std::min(size - done, 1 + Below(largest));
            pieces.push_back(piece);
            done += piece;
        }
        return pieces;
    }

private:
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
    bool OneIn(std::size_t n) { return Below(n) == 0; }
    template <class T>
    T Pick(std::initializer_list<T> from) {
        return from.begin()[Below(from.size())];
    }

    std::u16string Blanks() {
        std::u16string out;
        for (std::size_t n = Below(4); n > 0; --n) out += Pick<char16_t>({u' ', u'\t', u'\v', u'\f', u'\x1A'});
        return out;
    }

    // Something that ends a name early or stands after it.
    std::u16string NameTail() {
        switch (Below(8)) {
            case 0: return Blanks() + u'\0' + Blanks() + u"x";
            case 1: return std::u16string(1, u'\0');
            default: return u"";
        }
    }

    std::u16string SectionName() {
        return Pick<std::u16string>({u"MAIN", u"main", u"MAIN", u"Other", u"MA]IN", u"MAIN]x", u"", u"MAI"});
    }

    std::u16string KeyName() {
        return Pick<std::u16string>({u"Author", u"author", u"Enter", u"ENTER", u"a b", u"A", u"a", u"Auth",
                                     u"Authorx", u";Author", u"[Author", u""});
    }

    std::u16string Special(bool wide) {
        if (!wide) return Pick<std::u16string>({u"\x7F", u"#", u"~"});
        return Pick<std::u16string>({u"\x7F", u"\x80", u"\x7FF", u"\x800", u"\xFFFF", u"\xD800\xDC00",
                                     u"\xDBFF\xDFFF", std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'),
                                     u"\xE9", u"\xD800x"});
    }

    std::u16string Value(bool wide) {
        switch (Below(10)) {
            case 0: return u"";
            case 1: return Pick<std::u16string>({u"\"\"", u"''", u"\"a\"", u"'a'", u"\"", u"'", u"\"'"});
            case 2: {
                // Around the longest value, quoted or not.
                const std::size_t length = 2044 + Below(6);
                const std::u16string run(length, u'v');
                return OneIn(2) ? run : u"\"" + run + u"\"";
            }
            default: break;
        }
        std::u16string value;
        for (std::size_t n = 1 + Below(6); n > 0; --n) {
            switch (Below(9)) {
                case 0: value += Blanks(); break;
                case 1: value += Pick<std::u16string>({u"\"", u"'"}); break;
                case 2: value += Pick<std::u16string>({u"=", u";", u"[", u"]", u"=="}); break;
                case 3: value += std::u16string(1, u'\0'); break;
                case 4: value += Special(wide); break;
                default: value += Pick<std::u16string>({u"Jane", u"Doe", u"0", u"1", u"0x1", u"Me", u"x"}); break;
            }
        }
        return value;
    }

    std::u16string Line(bool wide) {
        switch (Below(12)) {
            case 0: return Blanks() + u";" + KeyName() + u"=" + Value(wide);
            case 1: return Blanks();
            case 2: return Blanks() + KeyName() + NameTail() + Blanks();  // a key without "="
            case 3: return Blanks() + Value(wide);                        // anything at all
            default:
                return Blanks() + KeyName() + NameTail() + Blanks() + u"=" + Blanks() + Value(wide) + Blanks();
        }
    }

    std::u16string Header() {
        std::u16string line = Blanks() + u"[" + Blanks() + SectionName() + NameTail() + Blanks();
        if (OneIn(10)) return line;  // no "]": a key line
        line += u"]";
        if (OneIn(6)) line += Pick<std::u16string>({u" x", u"]", u"x]", u" ;c"});
        return line + Blanks();
    }

    std::u16string LineEnd() { return Pick<std::u16string>({u"\r\n", u"\r\n", u"\n", u"\r", u"\n\n", u"\r\r\n"}); }

    std::u16string Units(bool wide) {
        std::u16string text;
        for (std::size_t n = Below(3); n > 0; --n) text += Line(wide) + LineEnd();  // before any section
        for (std::size_t sections = 1 + Below(4); sections > 0; --sections) {
            text += Header() + LineEnd();
            for (std::size_t n = Below(7); n > 0; --n) text += Line(wide) + LineEnd();
        }
        if (OneIn(2)) text += Line(wide);  // a last line without its end
        return text;
    }

    std::mt19937_64 engine_;
};

}  // namespace inigen
