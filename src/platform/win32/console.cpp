// The console: standard output, standard error, and the line read at the prompt.
#include <algorithm>

#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::kMaxTransfer;

namespace {

// Writes all of `text` to a standard handle. A pipe left in non-blocking
// mode by whoever started the tool takes nothing while it is full; it is
// looked at again shortly, as there is no waiting on a pipe's room, until
// it takes the rest, as a blocking pipe would. False, with the last error
// set, when a write fails; anything else that takes nothing counts as a
// full disk.
bool WriteConsole(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        const auto piece = static_cast<DWORD>(std::min(text.size(), kMaxTransfer));
        DWORD written = 0;
        if (!SYS(WriteFile)(handle, text.data(), piece, &written, nullptr)) return false;
        if (written == 0 && SYS(GetFileType)(handle) == FILE_TYPE_PIPE) {
            SYS(Sleep)(10);
            continue;
        }
        if (written == 0) {
            SYS(SetLastError)(ERROR_DISK_FULL);
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

Status WriteStdout(std::string_view text) {
    const HANDLE output = SYS(GetStdHandle)(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE) return FailLastError();
    if (!WriteConsole(output, text)) return FailLastError();
    return {};
}

void WriteStderr(std::string_view text) { (void)WriteConsole(SYS(GetStdHandle)(STD_ERROR_HANDLE), text); }

Status SkipStdinLine() {
    const HANDLE input = SYS(GetStdHandle)(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return {};  // no console to wait on
    char c = 0;
    for (;;) {
        DWORD got = 0;
        if (!SYS(ReadFile)(input, &c, 1, &got, nullptr)) {
            const DWORD error = SYS(GetLastError)();
            // The end of input, or no usable standard input at all.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_INVALID_HANDLE ||
                error == ERROR_INVALID_FUNCTION) {
                return {};
            }
            return FailLastError();
        }
        if (got == 0 || c == '\n') return {};
    }
}

}  // namespace vorendix::platform
