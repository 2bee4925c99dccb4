// What the files of the POSIX layer share: identities and whole writes.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform::detail {

std::string Identity(const struct stat& info) {
    return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
}

bool WriteAll(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

int OpenWaitingForLeases(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EWOULDBLOCK) return fd;
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) return -1;
        if (!S_ISREG(now.st_mode)) {
            errno = EWOULDBLOCK;  // no plain file there: nothing to wait for
            return -1;
        }
        const struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);  // an interruption only shortens the pause
    }
}

}  // namespace vorendix::platform::detail
