// The process: the settings the run depends on.
#include <csignal>

#include "platform/posix/posix_shared.hpp"

// The existence test and the sizes must see files past 2 GiB on 32-bit
// systems too, where a 32-bit stat() calls such a file absent.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace vorendix::platform {

using detail::FailErrno;

Status PrepareProcess() {
    for (const int signal_number : {SIGPIPE, SIGXFSZ}) {
        if (std::signal(signal_number, SIG_IGN) == SIG_ERR) return FailErrno();
    }
    // Ctrl-C, a kill, a closed terminal or any other fatal signal first
    // removes what the tool made and has not finished.
    return detail::CleanUpLeftoversOnFatalSignals();
}

}  // namespace vorendix::platform
