// The console: standard output, standard error, and the line read at the prompt.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform {

using detail::FailErrno;

namespace {

// Writes all of `text` to a standard stream. One left non-blocking by
// whoever started the tool is waited on for room, as a blocking one would
// be. False, with errno set, when a write fails; one that takes nothing
// counts as a full disk.
bool WriteConsole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;  // a reader gone shows in the next write
        }
        if (written < 0) return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Status WriteStdout(std::string_view text) {
    if (!WriteConsole(STDOUT_FILENO, text)) return FailErrno();
    return {};
}

void WriteStderr(std::string_view text) { (void)WriteConsole(STDERR_FILENO, text); }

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

}  // namespace vorendix::platform
