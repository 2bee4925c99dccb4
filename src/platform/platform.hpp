// The thin layer over the operating system. One implementation per OS
// stands behind this header, a file per concern in posix/ and win32/;
// nothing else in the program includes an OS header.
//
// Every call that can fail returns its failure as data (failure.hpp),
// stamped with the place in the executable where the failing call was
// checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "failure.hpp"
#include "paths.hpp"

namespace vorendix::platform {

using vorendix::Failure;
using vorendix::FailureKind;
using vorendix::FolderPart;
using vorendix::Result;
using vorendix::Status;

// A failure of kind `kind`, stamped with the caller's own location.
Failure FailHere(FailureKind kind);
// The failure of an allocation: the system's own out-of-memory number,
// stamped with the caller's location.
Failure OutOfMemoryHere();

// Makes process-wide settings the run depends on (no death by SIGPIPE or
// SIGXFSZ: such writes fail and take the failure path instead).
Status PrepareProcess();

// Console.

// How a line ends on this system's console, for the programs that follow
// its conventions (VorendixCheck); Vorendix itself ends every line with CR LF.
#ifdef _WIN32
inline constexpr std::string_view NativeLineEnd = "\r\n";
#else
inline constexpr std::string_view NativeLineEnd = "\n";
#endif

// Writes `text` to standard output at once (no buffering in between).
Status WriteStdout(std::string_view text);
// Writes `text` to standard error at once; the failure report has nowhere
// further to go, so this reports nothing.
void WriteStderr(std::string_view text);
// Reads and discards one line of standard input; the end of input (or no
// standard input at all) ends the line too.
Status SkipStdinLine();

// The program's own place.

// Full path of the running program, as it was started: through a link, the
// link's own path.
Result<std::string> ExecutablePath();
#ifdef _WIN32
// A wide command-line argument as the 8-bit text in the system's code page
// (what the patch file carries), and as a path (UTF-8, as paths go here).
std::string ArgumentText(const wchar_t* argument);
std::string ArgumentPath(const wchar_t* argument);
#endif

// Offset of a code address inside the executable image.
std::uint32_t CodeOffset(const void* address);

// Files.

// True when a plain file (not a directory) exists at `path`.
bool IsPlainFile(const std::string& path);

// An input opened for reading; closed on destruction.
class InputFile {
public:
    static Result<InputFile> Open(const std::string& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    Result<std::uint64_t> Size() const;
    // Fills `buffer` completely; a file that ends first is a failure.
    Status ReadExactly(std::span<std::uint8_t> buffer);
    // Reads what comes next, at most `buffer.size()` bytes, from a file or a
    // pipe alike; 0 at the end.
    Result<std::size_t> ReadSome(std::span<std::uint8_t> buffer);
    Status Close();
    // Opaque identity of the file (device and file number, or the like).
    const std::string& identity() const { return identity_; }

private:
    InputFile(std::intptr_t handle, std::string identity);
    std::intptr_t handle_;
    std::string identity_;
};

// The patch file while it is written. The system resolves the name as a
// plain create would (links followed under its protections); the new
// content goes into a temporary file, and Commit() puts it in the earlier
// file's place by the way patch::ChooseReplaceWay picks (see
// patch/replace_way.hpp). Dropped without Commit(), it leaves the earlier
// file as it was and nothing the run made behind.
class ReplacementFile {
public:
    // Fails with FailureKind::AccessDenied when `path` is not a plain file, already names
    // the file whose identity is `protect`, or may not be written.
    static Result<ReplacementFile> Create(const std::string& path, const std::string& protect);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile();

    Status Write(std::span<const char> bytes);
    // Makes the written content the file at `path`, and closes it.
    Status Commit();

private:
    ReplacementFile() = default;
    // Each build's own: src/platform/posix/replacement_state.hpp,
    // src/platform/win32/replacement.hpp.
    struct State;
    std::unique_ptr<State> state_;
};

// INI files.

// Takes the next piece of an INI file's bytes; answers false once it needs
// no more of them.
using IniPieces = std::function<bool(std::string_view piece)>;

// One lookup of `key` in `section` of the INI file at `path`. The file's
// bytes go to `take` a piece at a time, until it answers false or the file
// ends, and the answer is nothing: the reading rules in src/config/ make it
// from the bytes. Where the system's own reader takes the path (Windows, a
// path under 260 characters) it answers instead: the value, or `fallback`
// when the section or the key is absent. A file that is no plain file, or
// cannot be opened or read, counts as absent and gives `fallback`, unless
// what it lacked was the process's own resources (file handles, memory):
// that fails.
Result<std::optional<std::string>> ReadIniFile(const std::string& path, std::string_view section, std::string_view key,
                                               std::string_view fallback, const IniPieces& take);

// A value the reading rules found in an INI file's bytes, as the system's
// reader gives its values: on Windows in the code page, converted from the
// file's Unicode text when `unicode` (UTF-16, whose values come out in
// UTF-8, or UTF-8 with its mark) and else from its bytes through the code
// page; elsewhere as it is.
std::string IniValueText(std::string value, bool unicode);

}  // namespace vorendix::platform
