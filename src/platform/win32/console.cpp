// The console: standard output, standard error, and the line read at the prompt.
#include "platform/win32/win32_shared.hpp"

namespace platform {

using detail::FailLastError;
using detail::WriteAll;

Status WriteStdout(std::string_view text) {
    const HANDLE output = SYS(GetStdHandle)(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE) return FailLastError();
    if (!WriteAll(output, text)) return FailLastError();
    return {};
}

void WriteStderr(std::string_view text) { (void)WriteAll(SYS(GetStdHandle)(STD_ERROR_HANDLE), text); }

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

}  // namespace platform
