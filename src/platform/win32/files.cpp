// What the files of the Windows layer share: whole writes, the paths the
// system is handed, and file identities.
#include <algorithm>

#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform::detail {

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
    return LongPathForm(full);
}

std::string Identity(const BY_HANDLE_FILE_INFORMATION& info) {
    return std::to_string(info.dwVolumeSerialNumber) + ':' + std::to_string(info.nFileIndexHigh) + ':' +
           std::to_string(info.nFileIndexLow);
}

}  // namespace vorendix::platform::detail
