// Path rules every build shares: where a path's folder part ends, the
// program's own file name, the names Windows keeps for devices and its long
// form of a path. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorendix {

// Characters that end the folder part of a path, and the program's own
// file name when its path cannot be had.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\:/";
inline constexpr std::string_view kProgramFileName = "Vorendix.exe";
#else
inline constexpr std::string_view kPathSeparators = "/";
inline constexpr std::string_view kProgramFileName = "Vorendix";
#endif

// The folder part of a path, trailing separator included ("" when none).
std::string FolderPart(std::string_view path);

// The file name of a path, without its folder.
std::string FileNamePart(std::string_view path);

// True when the file name of `path` is one Windows keeps for a device in
// every folder (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$), with
// any extension and trailing blanks, in any case.
bool IsDeviceName(std::string_view path);

// Windows's long form of a full path, which the system takes whole (up to
// 32,767 characters) past the classic limit of 260: "\\?\" in front of a
// drive's path, "\\?\UNC\" in place of a share's leading "\\". A path
// already in the long form stays as it is.
std::wstring LongPathForm(std::wstring_view full);

// The plain form of a path the system gives in its long form (the program's
// own path, started from a long folder); any other path as it is.
std::wstring PlainPathForm(std::wstring_view path);

// True for the folder of a descriptor's name, /dev/fd/ or /proc/<process>/fd/
// (<process> a number or "self"): a program started from a descriptor
// (fexecve) is given such a name, which says nothing of the folder it lies in.
bool IsDescriptorFolder(std::string_view folder);

// A temporary file's name, made as mkstemp makes one: ".vorendix-", a
// letter or digit for each of the random bytes, ".tmp". Nobody can make it
// in advance; short, so that a long patch name leaves room for it.
inline constexpr std::size_t kTemporaryNameRandomBytes = 12;
std::string TemporaryName(std::span<const unsigned char, kTemporaryNameRandomBytes> random);
// The same from a seed (the clock, the process), where the system gives no
// random bytes: each byte stirred from it in turn.
std::string TemporaryNameFromSeed(std::uint64_t seed);

}  // namespace vorendix
