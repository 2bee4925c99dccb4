#include "platform/posix/temporary_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace vorendix::platform::detail {

namespace {

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EINVAL || error == EISDIR; }

// A name nobody can make in advance, from the system's random source (or,
// where it has none, from the clock).
std::string TemporaryName() {
    std::array<unsigned char, vorendix::kTemporaryNameRandomBytes> random{};
    if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
        // A clock that fails leaves zero: the process still varies the seed,
        // and a name someone took is passed over.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return vorendix::TemporaryNameFromSeed(static_cast<std::uint64_t>(now.tv_nsec) ^
                                               (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                                               (static_cast<std::uint64_t>(::getpid()) << 16));
    }
    return vorendix::TemporaryName(random);
}

// Tries fresh names until `make` makes one or fails for another reason
// than a name already taken: someone else's name is never a reason to fail.
// Registers the name made, with the signals held from the make on.
template <class Make>
std::optional<std::string> MakeUnderTemporaryName(int folder, Make make) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string name = TemporaryName();
        const SignalsHeld held;
        if (make(name)) {
            RegisterLeftover(Leftover::Temporary, folder, name);
            return name;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;  // errno is EEXIST: a name can never be had here
}

}  // namespace

bool RefusesNewFile(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT;
}

TemporaryFile::~TemporaryFile() { Discard(); }

void TemporaryFile::Discard() {
    if (named() && !RemoveName()) {
        const SignalsHeld held;
        UnregisterLeftover(Leftover::Temporary, folder_, name_);
    }
}

bool TemporaryFile::RemoveName() {
    const SignalsHeld held;
    // Kept where it failed: the destructor tries once more.
    if (::unlinkat(folder_, name_.c_str(), 0) != 0) return false;
    UnregisterLeftover(Leftover::Temporary, folder_, name_);
    name_.clear();
    return true;
}

void TemporaryFile::KeepName() {
    UnregisterLeftover(Leftover::Temporary, folder_, name_);
    name_.clear();
}

Result<std::optional<TemporaryFile>> TemporaryFile::Make(int folder, mode_t mode, bool may_name, bool linkable) {
    TemporaryFile file;
    file.folder_ = folder;
    file.fd_ = Fd(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    // Linked later through /proc, which must be there to name it.
    if (file.fd_ && linkable && ::access(ProcFdPath(file.fd()).c_str(), F_OK) != 0) {
        file.fd_ = Fd();
        errno = EOPNOTSUPP;
    }
    if (file.fd_) return std::optional<TemporaryFile>(std::move(file));
    if (RefusesNewFile(errno)) return std::optional<TemporaryFile>();
    if (!NoUnnamedFiles(errno)) return FailErrno();
    if (!may_name) return std::optional<TemporaryFile>();
    int fd = -1;
    std::optional<std::string> name = MakeUnderTemporaryName(folder, [&](const std::string& candidate) {
        fd = ::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        return fd >= 0;
    });
    if (!name) {
        if (RefusesNewFile(errno)) return std::optional<TemporaryFile>();
        return FailErrno();
    }
    file.fd_ = Fd(fd);
    file.name_ = std::move(*name);
    return std::optional<TemporaryFile>(std::move(file));
}

bool TemporaryFile::LinkAs(const std::string& name) {
    return ::linkat(AT_FDCWD, ProcFdPath(fd()).c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool TemporaryFile::LinkUnderTemporaryName() {
    const std::string source = ProcFdPath(fd());
    std::optional<std::string> name = MakeUnderTemporaryName(folder_, [&](const std::string& candidate) {
        return ::linkat(AT_FDCWD, source.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    if (!name) return false;
    name_ = std::move(*name);
    return true;
}

std::vector<std::string> TemporaryFolders() {
    std::vector<std::string> folders;
    const char* chosen = std::getenv("TMPDIR");
    if (chosen != nullptr && *chosen != '\0') folders.emplace_back(chosen);
    if (folders.empty() || (folders[0] != "/tmp" && folders[0] != "/tmp/")) folders.emplace_back("/tmp");
    return folders;
}

}  // namespace vorendix::platform::detail
