/*
 * Tests a lookup of a key's value in a section of profile text, done both over the whole text at
 * once and as a streaming scanner. FindProfileValue is checked against a table of cases that spell
 * out the rules: blanks, quotes, comments, line ends, byte-order marks, NULs, UTF-16 and the
 * 2047-character cut. ProfileScanner is fed pieces through Feed until it returns false, then asked
 * through Finish. Its answers are compared with reference::FindValue for fixed files, very long
 * lines and files from a seeded generator. A result of nullopt means the key is absent, which is
 * distinct from an empty value.
 */
#include "config/profile_text.hpp"
#include "ini_generator.hpp"
#include "profile_reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vorendix::config::FindProfileValue;

// A string literal whole, NUL bytes included.
template <std::size_t N>
std::string Literal(const char (&text)[N]) {
    // N - 1 drops only the terminating NUL and keeps the ones inside, which a const char*
    // constructor would stop at.
    return std::string(text, N - 1);
}

struct Case {
    const char* name;
    std::string file;
    const char* key;
    // A value of nullopt means the key must not be found. An empty string means it is present with
    // no value.
    std::optional<std::string> value;
};

TEST(FindProfileValue, FollowsThePrivateProfileRules) {
    const Case cases[] = {
        {"plain", "[MAIN]\r\nAuthor=Me\r\n", "Author", "Me"},
        {"names ignore case", "[main]\r\nauthor=Me\r\n", "AUTHOR", "Me"},
        {"blanks around names and values", " [ MAIN ] \r\n\t Author \t=\t Me Too \t\r\n", "Author", "Me Too"},
        {"double quotes dropped", "[MAIN]\nAuthor=\" Me \"\n", "Author", " Me "},
        {"single quotes dropped", "[MAIN]\nAuthor='Me'\n", "Author", "Me"},
        {"mismatched quotes kept", "[MAIN]\nAuthor=\"Me'\n", "Author", "\"Me'"},
        {"lone quote kept", "[MAIN]\nAuthor=\"\n", "Author", "\""},
        {"comment line skipped", "[MAIN]\n;Author=No\nAuthor=Yes\n", "Author", "Yes"},
        {"inline semicolon is value", "[MAIN]\nAuthor=Me ; x\n", "Author", "Me ; x"},
        {"value keeps = ; [", "[MAIN]\nAuthor=a=b;[c]\n", "Author", "a=b;[c]"},
        {"LF ends", "[MAIN]\nA=1\nB=2\n", "B", "2"},
        {"CR ends", "[MAIN]\rA=1\rB=2\r", "B", "2"},
        {"no final line end", "[MAIN]\nB=2", "B", "2"},
        {"byte-order mark skipped", "\xEF\xBB\xBF[MAIN]\nB=2\n", "B", "2"},
        {"first key wins", "[MAIN]\nB=1\nB=2\n", "B", "1"},
        {"first section only", "[MAIN]\nA=1\n[MAIN]\nB=2\n", "B", std::nullopt},
        {"empty value is present", "[MAIN]\nSW_Ver=\n", "SW_Ver", ""},
        {"key without = absent", "[MAIN]\nSW_Ver\n", "SW_Ver", std::nullopt},
        {"key without = hides a later line", "[MAIN]\nAuthor\nAuthor=Me\n", "Author", std::nullopt},
        {"key without = and blanks", "[MAIN]\n\t author \x1A\r\nAuthor=Me\n", "Author", std::nullopt},
        {"other key without = ignored", "[MAIN]\nAuth\n[x\nAuthor=Me\n", "Author", "Me"},
        // VT, FF and Ctrl-Z are blanks wherever blanks are dropped.
        {"VT, FF, Ctrl-Z around the header", "\f[\vMAIN\x1A]\x1A\nAuthor=Me\n", "Author", "Me"},
        {"VT, FF, Ctrl-Z around the key", "[MAIN]\n\x1A\vAuthor\f=Me\n", "Author", "Me"},
        {"VT, FF, Ctrl-Z around the value", "[MAIN]\nAuthor=\v\f\x1AMe\x1A\f\v\n", "Author", "Me"},
        {"Ctrl-Z ends an old editor's file", "[MAIN]\nEnter=0\x1A", "Enter", "0"},
        {"VT, FF, Ctrl-Z inside a value stay", "[MAIN]\nAuthor=a\vb\x1A\x1A" "c\n", "Author", "a\vb\x1A\x1A" "c"},
        // A NUL ends a name, after its blanks are dropped.
        {"NUL ends a key's name", Literal("[MAIN]\nAuthor\0x=Me\n"), "Author", "Me"},
        {"blanks before a NUL stay in a key's name", Literal("[MAIN]\nAuthor \0=Me\n"), "Author", std::nullopt},
        {"blanks after a NUL in a key's name", Literal("[MAIN]\nAuthor\0 =Me\n"), "Author", "Me"},
        {"NUL ends a section's name", Literal("[MAIN\0 x]\nAuthor=Me\n"), "Author", "Me"},
        {"NUL early in a section's name", Literal("[MA\0IN]\nAuthor=Me\n"), "Author", std::nullopt},
        {"blanks before a NUL stay in a section's name", Literal("[MAIN \0x]\nAuthor=Me\n"), "Author", std::nullopt},
        {"NUL ends a key without =", Literal("[MAIN]\nAuthor\0x\nAuthor=Me\n"), "Author", std::nullopt},
        {"other section ignored", "[OTHER]\nAuthor=Me\n", "Author", std::nullopt},
        {"section ends at the next", "[MAIN]\n[OTHER]\nAuthor=Me\n", "Author", std::nullopt},
        {"lines before a section ignored", "Author=Me\n[MAIN]\n", "Author", std::nullopt},
        {"header without ] is no header", "[MAIN\nAuthor=Me\n", "Author", std::nullopt},
        {"empty file", "", "Author", std::nullopt},
        {"shorter and empty names are other keys", "[MAIN]\nS=short\n=empty\nSW_Ver=real\n", "SW_Ver", "real"},
        {"a name is no prefix of a longer one", "[MAIN]\nSW_Ver=1\n", "S", std::nullopt},
        {"an empty name matches no key", "[MAIN]\nSW_Ver=1\nEnter=0\n", "", std::nullopt},
        {"section after another one", "[Other]\nAuthor=No\n[MAIN]\nAuthor=Yes\n", "Author", "Yes"},
        // The last "]" of a header line closes its name, as the platform's reader does.
        {"name runs to the last ]", "[MAIN]]\nAuthor=Me\n", "Author", std::nullopt},
        {"text between two ] is in the name", "[MAIN]x]\nAuthor=Me\n", "Author", std::nullopt},
        {"a ] inside the name", "[MA]IN]\nAuthor=Me\n[MAIN]\nAuthor=Yes\n", "Author", "Yes"},
        {"text after the header ignored", "[MAIN] x\nAuthor=Me\n", "Author", "Me"},
        // A NUL ends the value as the platform reader has it.
        {"NUL ends the value, blanks before it stay", Literal("[MAIN]\nAuthor=x \0 y\n"), "Author", "x "},
        {"quotes count only before the NUL", Literal("[MAIN]\nAuthor= \"q\0r\" \n"), "Author", "\"q"},
        {"NUL first gives the empty value", Literal("[MAIN]\nAuthor=\0x\n"), "Author", ""},
        // UTF-16 files are decoded; their characters come out as UTF-8.
        {"UTF-16 little-endian", Literal("\xFF\xFE[\0M\0A\0I\0N\0]\0\n\0A\0=\0\xE9\0\x3D\xD8\x00\xDE\n\0"),
         "A", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16 big-endian", Literal("\xFE\xFF\0[\0M\0A\0I\0N\0]\0\n\0A\0=\0x\xD8\x00\0y"), "A", "x\xEF\xBF\xBDy"},
        {"non-ASCII bytes kept", "[MAIN]\nAuthor=\xE4\xF6\xFC\x01\n", "Author", "\xE4\xF6\xFC\x01"},
    };
    for (const Case& c : cases) {
        // Every case looks in the section "MAIN".
        EXPECT_EQ(FindProfileValue(c.file, "MAIN", c.key), c.value) << c.name;
    }
}

TEST(FindProfileValue, CutsValuesTo2047Characters) {
    // Values of 2046 and 2047 characters stay whole, while 2048 and 3000 are cut to 2047.
    for (const std::size_t length : {2046u, 2047u, 2048u, 3000u}) {
        const std::string value(length, 'v');
        const auto found = FindProfileValue("[MAIN]\nK=" + value + "\n", "MAIN", "K");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), std::min<std::size_t>(length, 2047)) << length;
    }
}

}  // namespace

namespace {

std::optional<std::string> InPieces(std::string_view text, std::size_t piece, std::string_view key) {
    vorendix::config::ProfileScanner scanner("MAIN", key);
    // Feed returning false ends the loop early. substr makes the last piece shorter when the text
    // runs out.
    for (std::size_t at = 0; at < text.size() && scanner.Feed(text.substr(at, piece)); at += piece) {
    }
    // Finish is called even for empty text or after an early stop.
    return scanner.Finish();
}

// The file streams through in pieces of any size; the answer stays that of
// the whole lines.
TEST(ProfileScanner, AnyPieceSizeGivesTheSameValue) {
    // The files include a full byte-order mark, only its first two bytes, junk after a header, a
    // ']' inside a section name, and lines ended by CR alone.
    const std::string files[] = {
        "\xEF\xBB\xBF[MAIN]\r\nAuthor= \"x y\" \r\n",
        "\xEF\xBB[MAIN]\nAuthor=1\n",
        "[Other]\n[MAIN] junk\n;Author=no\n  Author\t = \t'q' \nAuthor=2",
        "[MA]IN]\nAuthor=a\n[MAIN]\n[x=1\nAuthor=b\n[Next]\nAuthor=c\n",
        "[MAIN]\rS=1\r=2\rAuthor  =  a  b  \r",
    };
    for (const std::string& file : files) {
        // Pieces of 1 split every token and the byte-order mark. Pieces of 100000 hand over each
        // file whole.
        for (const std::size_t piece : {1u, 2u, 3u, 5u, 64u, 100000u}) {
            // The keys include an empty name and one found in no file.
            for (const char* key : {"Author", "S", "", "x"}) {
                EXPECT_EQ(InPieces(file, piece, key), reference::FindValue(file, "MAIN", key))
                    << file << " / " << piece << " / " << key;
            }
        }
    }
}

// Lines of any length: only a value's first 2047 characters are kept, yet
// the quotes and blanks at the far end of the line still count.
TEST(ProfileScanner, LongLinesKeepTheirMeaning) {
    // At 300000 characters, one line spans about 73 pieces of 4096 and far exceeds the 2047 kept.
    const std::string long_run(300'000, 'v');
    const std::string blanks(300'000, ' ');
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"long value", "[MAIN]\nAuthor=" + long_run + "\n"},
        {"long quoted value", "[MAIN]\nAuthor=\"" + long_run + "\"  \n"},
        {"long value, one quote", "[MAIN]\nAuthor=\"" + long_run + "\n"},
        {"blanks inside a long value", "[MAIN]\nAuthor=a" + blanks + "b\n"},
        {"blanks after the value", "[MAIN]\nAuthor=a" + blanks + "\n"},
        {"blanks inside the header", "[MAIN" + blanks + "]\nAuthor=x\n"},
        {"long text after the header", "[MAIN]" + long_run + "\nAuthor=x\n"},
        {"long header name", "[MAIN" + long_run + "]\nAuthor=x\n"},
        {"long key name", "[MAIN]\nAuthor" + long_run + "=x\nAuthor=y\n"},
        {"blanks before =", "[MAIN]\nAuthor" + blanks + "=x\n"},
        {"long other line first", "[MAIN]\n" + long_run + "\nAuthor=x\n"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> expected = reference::FindValue(c.file, "MAIN", "Author");
        EXPECT_EQ(FindProfileValue(c.file, "MAIN", "Author"), expected) << c.name;
        // Both the whole-text lookup and the scanner in 4096-byte pieces must match the reference.
        EXPECT_EQ(InPieces(c.file, 4096, "Author"), expected) << c.name;
    }
}

// Generated files, in UTF-16 too, fed to the streaming reader in random
// pieces (single bytes among them): every answer must be the plain rules'.
// VORENDIX_INI_SEED and VORENDIX_INI_FILES choose another run.
TEST(ProfileScanner, GeneratedFilesInAnyPiecesAgreeWithThePlainRules) {
    // Without the variables, seed 1 and 10000 files are used.
    const std::uint64_t seed = inigen::FromEnvironment("VORENDIX_INI_SEED", 1);
    const std::uint64_t files = inigen::FromEnvironment("VORENDIX_INI_FILES", 10000);
    inigen::Generator generator(seed);
    int disagreements = 0;
    // The run stops after three disagreements so that a failure does not flood the output.
    for (std::uint64_t n = 0; n < files && disagreements < 3; ++n) {
        const std::string file = generator.AnyFile();
        for (const auto& [section, key] : inigen::kLookups) {
            const std::optional<std::string> expected = reference::FindValue(file, section, key);
            vorendix::config::ProfileScanner scanner(section, key);
            std::size_t at = 0;
            for (const std::size_t piece : generator.Pieces(file.size())) {
                // A false from Feed ends this lookup's feeding. at tracks where the next piece
                // starts.
                if (!scanner.Feed(std::string_view(file).substr(at, piece))) break;
                at += piece;
            }
            const std::optional<std::string> found = scanner.Finish();
            // A matching answer is not reported.
            if (found == expected) continue;
            ++disagreements;
            // The message carries the seed and file index, so this run can be repeated through the
            // two environment variables.
            ADD_FAILURE() << "seed " << seed << ", file " << n << ", [" << section << "] " << key << ": "
                          << (found ? inigen::Escaped(*found) : "absent") << " where the plain rules give "
                          << (expected ? inigen::Escaped(*expected) : "absent") << "\nfile:\n"
                          << inigen::Escaped(file);
        }
    }
}

}  // namespace
