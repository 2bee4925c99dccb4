// The INI reader's calls: the system's own reader, through a copy for a long path.
#include "config/profile_text.hpp"

#include "platform/win32/win32_shared.hpp"

namespace platform {

using detail::FailLastError;
using detail::Narrow;
using detail::SystemPath;
using detail::Widen;

// ---- INI reader --------------------------------------------------------------

namespace {

// The process itself ran short: of handles, or of memory.
bool WantOfResources(DWORD error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

// The system reader's answer for a file whose path it takes. The wide reader
// decodes every encoding Windows reads; the value comes back in the code
// page, as the 8-bit reader would give it.
std::string SystemProfileString(const wchar_t* file, std::string_view section, std::string_view key,
                                std::string_view fallback) {
    wchar_t value[config::kProfileValueMax + 1];
    const std::wstring wide_section = Widen(section, CP_ACP);
    const std::wstring wide_key = Widen(key, CP_ACP);
    const std::wstring wide_fallback = Widen(fallback, CP_ACP);
    const DWORD length = SYS(GetPrivateProfileStringW)(wide_section.c_str(), wide_key.c_str(), wide_fallback.c_str(),
                                                       value, config::kProfileValueMax + 1, file);
    const std::wstring_view found(value, length);
    return Narrow(found.substr(0, found.find(L'\0')), CP_ACP);  // a NUL ends the value
}

}  // namespace

Result<std::string> ReadProfileString(const std::string& path, std::string_view section,
                                      std::string_view key, std::string_view fallback) {
    // The system reader takes a missing file and a failed open alike for an
    // absent one; opening the file first tells want of resources apart.
    Result<std::wstring> full = SystemPath(path);
    if (!full) return std::string(fallback);  // a path the system cannot make whole names no file
    const std::wstring& system_path = full.value();
    const HANDLE file = SYS(CreateFileW)(system_path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && WantOfResources(SYS(GetLastError)())) return FailLastError();
    if (file == INVALID_HANDLE_VALUE) return std::string(fallback);
    if (!SYS(CloseHandle)(file)) return FailLastError();

    // The system reader takes only a path shorter than MAX_PATH, in any
    // form; a longer one gives every default. Such a file is read through a
    // copy in the temporary folder, made for the one lookup.
    const std::wstring plain = Widen(path, CP_UTF8);
    if (plain.size() < MAX_PATH) return SystemProfileString(plain.c_str(), section, key, fallback);
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = SYS(GetTempPathW)(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return FailLastError();
    wchar_t copy[MAX_PATH];
    if (SYS(GetTempFileNameW)(folder, L"vdx", 0, copy) == 0) return FailLastError();
    if (!SYS(CopyFileW)(system_path.c_str(), copy, FALSE)) {
        const Failure failure = FailLastError();
        SYS(DeleteFileW)(copy);  // the failure to report is the copy's
        return failure;
    }
    std::string value = SystemProfileString(copy, section, key, fallback);
    // The copy carries the file's attributes, read-only among them.
    if (!SYS(SetFileAttributesW)(copy, FILE_ATTRIBUTE_NORMAL)) return FailLastError();
    if (!SYS(DeleteFileW)(copy)) return FailLastError();
    return value;
}

}  // namespace platform
