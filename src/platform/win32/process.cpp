// The process: its settings, the console interrupt that waits while the
// patch is committed, failures stamped with their code locations, and
// what the other Win32 files share.
#include <algorithm>

#include "platform/win32/win32_shared.hpp"

namespace platform {
namespace detail {

[[gnu::noinline]] Failure FailLastError() { return ForError(SYS(GetLastError)(), CALL_SITE()); }

bool WriteAll(HANDLE handle, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
        DWORD written = 0;
        if (!SYS(WriteFile)(handle, bytes.data(), piece, &written, nullptr)) return false;
        if (written == 0) {
            SYS(SetLastError)(ERROR_DISK_FULL);
            return false;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

std::wstring Widen(std::string_view text, UINT code_page) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = SYS(MultiByteToWideChar)(code_page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    SYS(MultiByteToWideChar)(code_page, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view wide, UINT code_page) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length = SYS(WideCharToMultiByte)(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    SYS(WideCharToMultiByte)(code_page, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

Result<std::wstring> SystemPath(const std::string& path) {
    std::wstring wide = Widen(path, CP_UTF8);
    if (wide.size() < MAX_PATH - 12) return wide;  // 12: room for a short file name in a folder
    const DWORD needed = SYS(GetFullPathNameW)(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return FailLastError();
    std::wstring full(needed, L'\0');
    const DWORD length = SYS(GetFullPathNameW)(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0) return FailLastError();
    if (length >= needed) return FailHere(FailureKind::InvalidFilename);  // the folder changed meanwhile
    full.resize(length);
    if (full.starts_with(L"\\\\?\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string Identity(const BY_HANDLE_FILE_INFORMATION& info) {
    return std::to_string(info.dwVolumeSerialNumber) + ':' + std::to_string(info.nFileIndexHigh) + ':' +
           std::to_string(info.nFileIndexLow);
}

std::atomic<int> interrupts_held{0};

namespace {

BOOL WINAPI OnConsoleInterrupt(DWORD) {
    while (interrupts_held.load() > 0) SYS(Sleep)(10);
    return FALSE;  // then the default: the process ends
}

}  // namespace

}  // namespace detail

using detail::FailLastError;

[[gnu::noinline]] Failure FailHere(FailureKind kind) {
    return {kind, 0, CALL_SITE()};
}

[[gnu::noinline]] Failure OutOfMemoryHere() {
    return vorendix::SystemFailure(ERROR_NOT_ENOUGH_MEMORY, CALL_SITE());
}

Status PrepareProcess() {
    // Report failures instead of opening dialog boxes for them (this call cannot fail).
    SYS(SetErrorMode)(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (!SYS(SetConsoleCtrlHandler)(detail::OnConsoleInterrupt, TRUE)) return FailLastError();
    return {};
}

std::uint32_t CodeOffset(const void* address) {
    const auto base = reinterpret_cast<std::uintptr_t>(SYS(GetModuleHandleA)(nullptr));
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - base);
}

}  // namespace platform
