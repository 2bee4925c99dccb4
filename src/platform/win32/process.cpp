// The process: its settings, and the console interrupt that waits while
// the patch is committed.
#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {
namespace detail {

std::atomic<int> interrupts_held{0};

namespace {

BOOL WINAPI OnConsoleInterrupt(DWORD) {
    while (interrupts_held.load() > 0) SYS(Sleep)(10);
    return FALSE;  // then the default: the process ends
}

}  // namespace

}  // namespace detail

using detail::FailLastError;

Status PrepareProcess() {
    // Report failures instead of opening dialog boxes for them (this call cannot fail).
    SYS(SetErrorMode)(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (!SYS(SetConsoleCtrlHandler)(detail::OnConsoleInterrupt, TRUE)) return FailLastError();
    return {};
}

}  // namespace vorendix::platform
