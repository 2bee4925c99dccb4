// The INI reader's calls: Config.ini fed in pieces to the reading rules.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/profile_text.hpp"

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform {

using detail::FailErrno;

namespace {

// The process itself ran short: of file descriptors, or of memory.
bool WantOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Ends the use of `fd` and gives `result`, errno kept as it was.
int CloseKeepingErrno(int fd, int result) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

// Opens the file at `path` for reading as a plain read would, waiting for a
// lease another program holds on it, yet never blocking on a FIFO or a
// device there. Every open of the name is non-blocking; one refused with
// EWOULDBLOCK met a lease (the kernel has begun to break it). The file it
// met is then opened once more by itself, not by its name, so that nothing
// put at the name meanwhile can hold the run: through an O_PATH descriptor
// (which neither breaks a lease nor opens a device) and its name in
// /proc/self/fd, blocking as a plain open does. Without /proc the name is
// tried again every few milliseconds for as long as a plain file is there.
// -1 with errno set when the file cannot be opened.
int OpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    const int place = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (place < 0) return -1;
    struct stat met {};
    if (::fstat(place, &met) != 0) return CloseKeepingErrno(place, -1);
    if (!S_ISREG(met.st_mode)) {
        errno = EWOULDBLOCK;  // a device that refused: absent, as before
        return CloseKeepingErrno(place, -1);
    }
    char by_itself[32];
    std::snprintf(by_itself, sizeof by_itself, "/proc/self/fd/%d", place);
    int opened = -1;
    do {
        opened = ::open(by_itself, O_RDONLY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0 || (errno != ENOENT && errno != ENOTDIR)) return CloseKeepingErrno(place, opened);
    // No /proc: the name again, after a pause, while a plain file is there.
    for (;;) {
        (void)::poll(nullptr, 0, 10);  // an interruption only shortens the pause
        opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (opened >= 0 || errno != EWOULDBLOCK) break;
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) break;
        if (!S_ISREG(now.st_mode)) {
            errno = EWOULDBLOCK;  // no plain file there now: nothing to wait for
            break;
        }
    }
    return CloseKeepingErrno(place, opened);
}

}  // namespace

Result<std::string> ReadProfileString(const std::string& path, std::string_view section,
                                      std::string_view key, std::string_view fallback) {
    // Only a plain file is read. Anything that cannot be opened or read
    // counts as absent, unless the process lacked the resources for it. The
    // file goes through the scanner in pieces, so its size costs no memory.
    const int fd = OpenForReading(path);
    if (fd < 0 && WantOfResources(errno)) return FailErrno();
    if (fd < 0) return std::string(fallback);
    std::optional<Failure> failure;
    struct stat info {};
    bool readable = true;
    if (::fstat(fd, &info) != 0) {
        if (WantOfResources(errno)) failure = FailErrno();
        readable = false;
    } else {
        readable = S_ISREG(info.st_mode);
    }
    config::ProfileScanner scanner(section, key);
    static char piece[64 * 1024];
    while (readable) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (WantOfResources(errno)) failure = FailErrno();
            readable = false;
            break;
        }
        if (got == 0) break;  // the end of the file
        if (!scanner.Feed(std::string_view(piece, static_cast<std::size_t>(got)))) break;
    }
    ::close(fd);  // the bytes are in; a failed close cannot change them
    if (failure) return *failure;
    if (!readable) return std::string(fallback);
    return scanner.Finish().value_or(std::string(fallback));
}

}  // namespace vorendix::platform
