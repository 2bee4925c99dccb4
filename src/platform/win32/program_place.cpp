// The program's own place: its path, and the wide command line's arguments.
#include <vector>

#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::Narrow;

Result<std::string> ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = SYS(GetModuleFileNameW)(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return FailLastError();
        if (length < buffer.size()) {
            std::wstring_view path(buffer.data(), length);
            if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);  // a long path: back to its plain form
            return Narrow(path, CP_UTF8);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ArgumentText(const wchar_t* argument) { return Narrow(argument, CP_ACP); }

std::string ArgumentPath(const wchar_t* argument) { return Narrow(argument, CP_UTF8); }

}  // namespace vorendix::platform
