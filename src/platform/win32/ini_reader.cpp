// The INI reader's calls: the system's own reader, and for a path too long
// for it the file's bytes handed over in pieces to the reading rules.
#include <optional>

#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::Narrow;
using detail::SystemPath;
using detail::Widen;

namespace {

// The process itself ran short: of handles, or of memory.
bool WantOfResources(DWORD error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

// The longest value the system reader gives (its buffer holds one more, for
// the terminating zero); the reading rules cut theirs to the same length.
constexpr DWORD kValueMax = 2047;

// The system reader's answer for a file whose path it takes. The wide reader
// decodes every encoding Windows reads; the value comes back in the code
// page, as the 8-bit reader would give it.
std::string SystemProfileString(const wchar_t* file, std::string_view section, std::string_view key,
                                std::string_view fallback) {
    wchar_t value[kValueMax + 1];
    const std::wstring wide_section = Widen(section, CP_ACP);
    const std::wstring wide_key = Widen(key, CP_ACP);
    const std::wstring wide_fallback = Widen(fallback, CP_ACP);
    const DWORD length = SYS(GetPrivateProfileStringW)(wide_section.c_str(), wide_key.c_str(), wide_fallback.c_str(),
                                                       value, kValueMax + 1, file);
    const std::wstring_view found(value, length);
    return Narrow(found.substr(0, found.find(L'\0')), CP_ACP);  // a NUL ends the value
}

// Hands the bytes of an open INI file to `take` a piece at a time. False
// when a read fails part-way, which makes the file absent for the lookup;
// a failure only when the process lacked the resources.
Result<bool> HandOver(HANDLE file, const IniPieces& take) {
    static char piece[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!SYS(ReadFile)(file, piece, sizeof piece, &got, nullptr)) {
            if (WantOfResources(SYS(GetLastError)())) return FailLastError();
            return false;
        }
        if (got == 0) return true;  // the end of the file
        if (!take(std::string_view(piece, got))) return true;
    }
}

}  // namespace

Result<std::optional<std::string>> ReadIniFile(const std::string& path, std::string_view section, std::string_view key,
                                               std::string_view fallback, const IniPieces& take) {
    // The system reader takes a missing file and a failed open alike for an
    // absent one; opening the file first tells want of resources apart.
    Result<std::wstring> full = SystemPath(path);
    if (!full) return std::optional<std::string>(fallback);  // a path the system cannot make whole names no file
    const std::wstring& system_path = full.value();
    const HANDLE file =
        SYS(CreateFileW)(system_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && WantOfResources(SYS(GetLastError)())) return FailLastError();
    if (file == INVALID_HANDLE_VALUE) return std::optional<std::string>(fallback);

    // The system reader takes only a path shorter than MAX_PATH, in any
    // form; a longer one gives every default. Such a file's bytes go to the
    // reading rules, from the handle just opened: no copy of it anywhere.
    const std::wstring plain = Widen(path, CP_UTF8);
    if (plain.size() >= MAX_PATH) {
        Result<bool> read = HandOver(file, take);
        if (!read) {
            SYS(CloseHandle)(file);  // the failure to report is the read's
            return read.failure();
        }
        if (!SYS(CloseHandle)(file)) return FailLastError();
        if (!read.value()) return std::optional<std::string>(fallback);  // a read error part-way: as absent
        return std::optional<std::string>();
    }
    if (!SYS(CloseHandle)(file)) return FailLastError();
    return std::optional<std::string>(SystemProfileString(plain.c_str(), section, key, fallback));
}

// The value in the code page, as the system reader gives it: the file's own
// bytes through the code page, or its Unicode text (UTF-16, or UTF-8 with
// its mark) converted into it.
std::string IniValueText(std::string value, bool unicode) {
    return Narrow(Widen(value, unicode ? CP_UTF8 : CP_ACP), CP_ACP);
}

}  // namespace vorendix::platform
