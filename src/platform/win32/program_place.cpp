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
        // A long path comes in its long form: back to its plain one.
        if (length < buffer.size()) return Narrow(PlainPathForm(std::wstring_view(buffer.data(), length)), CP_UTF8);
        buffer.resize(buffer.size() * 2);
    }
}

std::string ArgumentText(const wchar_t* argument) { return Narrow(argument, CP_ACP); }

std::string ArgumentPath(const wchar_t* argument) { return Narrow(argument, CP_UTF8); }

}  // namespace vorendix::platform
