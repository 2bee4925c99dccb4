// The console: standard output, standard error, and the line read at the prompt.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_shared.hpp"

namespace platform {

using detail::FailErrno;
using detail::WriteAll;

Status WriteStdout(std::string_view text) {
    if (!WriteAll(STDOUT_FILENO, text)) return FailErrno();
    return {};
}

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

Status SkipStdinLine() {
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EBADF) return {};  // no standard input: nothing to wait for
        if (got < 0 && errno == EAGAIN) {
            // A non-blocking standard input: wait until its line comes.
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return FailErrno();
            continue;
        }
        if (got < 0) return FailErrno();
        if (got == 0 || c == '\n') return {};
    }
}

}  // namespace platform
