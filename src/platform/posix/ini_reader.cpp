// The INI reader's calls: Config.ini's bytes handed over in pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform {

using detail::FailErrno;

namespace {

// The process itself ran short: of file descriptors, or of memory.
bool WantOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

Result<std::optional<std::string>> ReadIniFile(const std::string& path, std::string_view /*section*/,
                                               std::string_view /*key*/, std::string_view fallback,
                                               const IniPieces& take) {
    // Only a plain file is read. Anything that cannot be opened or read
    // counts as absent, unless the process lacked the resources for it. The
    // file goes over in pieces, so its size costs no memory.
    const int fd = detail::OpenWaitingForLeases(path, O_RDONLY);
    if (fd < 0 && WantOfResources(errno)) return FailErrno();
    if (fd < 0) return std::optional<std::string>(fallback);
    std::optional<Failure> failure;
    struct stat info {};
    bool readable = true;
    if (::fstat(fd, &info) != 0) {
        if (WantOfResources(errno)) failure = FailErrno();
        readable = false;
    } else {
        readable = S_ISREG(info.st_mode);
    }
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
        if (!take(std::string_view(piece, static_cast<std::size_t>(got)))) break;
    }
    ::close(fd);  // the bytes are in; a failed close cannot change them
    if (failure) return *failure;
    if (!readable) return std::optional<std::string>(fallback);
    return std::optional<std::string>();
}

// Text here is bytes: the value stays as the file holds it.
std::string IniValueText(std::string value, bool /*unicode*/) { return value; }

}  // namespace vorendix::platform
