/*
 * Splits paths at their last separator, recognizes Windows device names, converts between plain
 * and long Windows path forms, recognizes descriptor folders and builds temporary file names.
 * FileNamePart and IsDeviceName both cut the path at the length FolderPart returns, and
 * TemporaryNameFromSeed produces bytes for TemporaryName.
 */
#include "paths.hpp"

#include <array>

namespace vorendix {

std::string FolderPart(std::string_view path) {
    // On Windows ':' also counts as a separator, so "C:x" gives "C:". "a/b/c" gives "a/b/".
    const std::size_t last = path.find_last_of(kPathSeparators);
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
}

std::string FileNamePart(std::string_view path) { return std::string(path.substr(FolderPart(path).size())); }

bool IsDeviceName(std::string_view path) {
    std::string_view name = path.substr(FolderPart(path).size());
    // Everything from the first dot is dropped, so "nul.tar.gz" is checked as NUL.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string upper(name);
    // Only ASCII letters are uppercased.
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    // Exactly four characters are required: "COM1" matches, "COM10" does not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
           upper[3] <= '9';
}

namespace {
constexpr std::wstring_view kLongPrefix = L"\\\\?\\", kLongSharePrefix = L"\\\\?\\UNC\\", kSharePrefix = L"\\\\";
}  // namespace

std::wstring LongPathForm(std::wstring_view full) {
    // This test must come before the share test, because "\\?\" also starts with "\\".
    if (full.starts_with(kLongPrefix)) return std::wstring(full);
    if (full.starts_with(kSharePrefix)) return std::wstring(kLongSharePrefix).append(full.substr(kSharePrefix.size()));
    return std::wstring(kLongPrefix).append(full);
}

std::wstring PlainPathForm(std::wstring_view path) {
    // This test must come before the plain long prefix, which it also starts with.
    if (path.starts_with(kLongSharePrefix)) {
        return std::wstring(kSharePrefix).append(path.substr(kLongSharePrefix.size()));
    }
    if (path.starts_with(kLongPrefix)) return std::wstring(path.substr(kLongPrefix.size()));
    return std::wstring(path);
}

bool IsDescriptorFolder(std::string_view folder) {
    if (folder == "/dev/fd/") return true;
    constexpr std::string_view kProc = "/proc/", kFd = "/fd/";
    // The "<=" demands at least one character between "/proc/" and "/fd/". For example,
    // "/proc/42/fd/" yields the process "42".
    if (folder.size() <= kProc.size() + kFd.size() || !folder.starts_with(kProc) || !folder.ends_with(kFd)) {
        return false;
    }
    const std::string_view process = folder.substr(kProc.size(), folder.size() - kProc.size() - kFd.size());
    return process == "self" || process.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string TemporaryName(std::span<const unsigned char, kTemporaryNameRandomBytes> random) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".vorendix-";
    // Each byte picks one of 62 characters, so the name is 26 characters long.
    for (const unsigned char byte : random) name += kLetters[byte % kLetters.size()];
    return name + ".tmp";
}

std::string TemporaryNameFromSeed(std::uint64_t seed) {
    std::array<unsigned char, kTemporaryNameRandomBytes> random{};
    for (unsigned char& byte : random) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // Each byte takes the top eight bits of the advanced state.
        byte = static_cast<unsigned char>(seed >> 56);
    }
    return TemporaryName(random);
}

}  // namespace vorendix
