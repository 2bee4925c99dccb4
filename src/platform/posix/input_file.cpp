// The input file: the existence test, and reading it in pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform {

using detail::FailErrno;
using detail::Identity;

// Follows a symbolic link, as stat does; false both when the name cannot be checked and when it
// holds something other than a plain file, such as a folder or a FIFO.
bool IsPlainFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

InputFile::InputFile(std::intptr_t handle, std::string identity) : handle_(handle), identity_(std::move(identity)) {}

// The moved-from object is left with -1, so its destructor closes nothing and the descriptor is
// closed only once.
InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), identity_(std::move(other.identity_)) {}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<InputFile> InputFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailErrno();
    // The identity comes from the open descriptor, so it names the file actually opened even if
    // the name moves later; the failure is made before the close, so it keeps fstat's errno.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Failure failure = FailErrno();
        ::close(fd);
        return failure;
    }
    return InputFile(fd, Identity(info));
}

Result<std::uint64_t> InputFile::Size() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) return FailErrno();
    return static_cast<std::uint64_t>(info.st_size);
}

// Retries short reads; reaching the end before the buffer fills is ReadBeyondEnd, unlike ReadSome.
Status InputFile::ReadExactly(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FailErrno();
        if (got == 0) return FailHere(FailureKind::ReadBeyondEnd);
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

// Zero means the end of the file, or an empty buffer; only an interrupted read is retried.
Result<std::size_t> InputFile::ReadSome(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FailErrno();
        return static_cast<std::size_t>(got);
    }
}

Status InputFile::Close() {
    // handle_ becomes -1 first, so the destructor never closes it again, whatever close reports.
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) return FailErrno();
    return {};
}

}  // namespace vorendix::platform
