// The replacement of the patch file (see patch/replace_way.hpp for the rule).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_shared.hpp"

namespace platform {

using detail::FailErrno;
using detail::Identity;
using detail::RegisterTemp;
using detail::SignalsHeld;
using detail::UnregisterTemp;
using detail::WriteAll;

// ---- ReplacementFile ---------------------------------------------------------

namespace {

using patch::ReplaceWay;
using patch::TemporaryBeside;

// The file a path names once every symbolic link at its end is followed; a
// dangling link gives the path its target would have.
Result<std::string> FollowLinks(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;
            return FailErrno();
        }
        if (!S_ISLNK(info.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return FailErrno();
        if (static_cast<std::size_t>(length) >= target.size()) continue;  // changed meanwhile: look again
        std::string next(target.data(), static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : FolderPart(path) + next;
    }
    errno = ELOOP;
    return FailErrno();
}

std::string FolderOf(const std::string& path) {
    const std::string folder = FolderPart(path);
    return folder.empty() ? std::string("./") : folder;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errors that say a file system or a user namespace has no such thing,
// rather than that something went wrong.
bool NotSupportedHere(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EPERM ||
           error == EACCES;
}
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EINVAL || error == EISDIR; }
bool FolderRefusesNewFile(int error) { return error == EACCES || error == EPERM; }
// A move the folder or the mount will not make, where a copy still works.
bool MoveRefused(int error) { return error == EBUSY || error == EPERM || error == EACCES || error == EXDEV; }

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The earlier file at `path`, opened for writing as the plain create opens
// it, without cutting it: the kernel follows the links, under its link and
// sticky-folder protections, and a dangling link gets its target made
// (empty). -1 when no file is there.
Result<int> OpenEarlier(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return -1;
        return FailErrno();
    }
    // Non-blocking, so that a FIFO cannot hold the run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == ENXIO) return FailHere(FailureKind::AccessDenied);        // a FIFO without a reader, a socket
    if (errno == ENOENT) return FailHere(FailureKind::InvalidFilename);    // a link into a missing folder
    return FailErrno();
}

// Tries the names .vorendix-<process>-<n>.tmp in `folder` in turn: `make`
// says whether it made the file of that name. Gives the name made, or
// nothing with errno set. A short name of our own, so a long patch name
// leaves room for it.
template <class Make>
std::optional<std::string> MakeTemporaryName(const std::string& folder, Make make) {
    const std::string stem = folder + ".vorendix-" + std::to_string(::getpid()) + '-';
    for (int attempt = 0; attempt <= 100; ++attempt) {
        std::string name = stem + std::to_string(attempt) + ".tmp";
        if (make(name)) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;  // errno is EEXIST
}

// A named temporary file in `folder`, readable and writable, open as `fd`.
std::optional<std::string> MakeNamedTemporary(const std::string& folder, mode_t mode, int& fd) {
    return MakeTemporaryName(folder, [&](const std::string& name) {
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return fd >= 0;
    });
}

// Links the unnamed file `fd` into `folder` under a temporary name.
std::optional<std::string> LinkNamedTemporary(const std::string& folder, int fd) {
    const std::string source = ProcFdPath(fd);
    return MakeTemporaryName(folder, [&](const std::string& name) {
        return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
}

// An unnamed file in `folder`, usable only while /proc can name it later.
int OpenUnnamed(const std::string& folder, mode_t mode) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0 && ::access(ProcFdPath(fd).c_str(), F_OK) != 0) {
        ::close(fd);  // nothing was written to it
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}

// Whether names in `folder` may be replaced or removed: not so in an
// append-only folder. A file system without such flags says nothing here.
bool FolderRenames(const std::string& folder) {
    const int fd = ::open((folder + '.').c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // the move itself will tell
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);  // only read from
    return !known || (flags & FS_APPEND_FL) == 0;
}

// The system's temporary folder, for a temporary file that need not sit
// beside the target.
std::string TemporaryFolder() {
    const char* chosen = std::getenv("TMPDIR");
    std::string folder = chosen != nullptr && *chosen != '\0' ? chosen : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

// The names of the extended attributes of `fd`, access control lists among
// them; none on a file system without them.
Result<std::vector<std::string>> AttributeNames(int fd) {
    std::vector<char> list;
    for (;;) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size >= 0) {
            list.resize(static_cast<std::size_t>(size));
            size = ::flistxattr(fd, list.data(), list.size());
        }
        if (size < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (size < 0 && NotSupportedHere(errno)) return std::vector<std::string>{};
        if (size < 0) return FailErrno();
        list.resize(static_cast<std::size_t>(size));
        break;
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        names.emplace_back(list.data() + at);
        at += names.back().size() + 1;
    }
    return names;
}

// The value of attribute `name` of `fd`; nothing when it has none.
Result<std::optional<std::string>> AttributeValue(int fd, const std::string& name) {
    for (;;) {
        std::string value;
        ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (length >= 0) {
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        }
        if (length < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (length < 0 && (errno == ENODATA || NotSupportedHere(errno))) return std::optional<std::string>{};
        if (length < 0) return FailErrno();
        value.resize(static_cast<std::size_t>(length));
        return std::optional<std::string>(std::move(value));
    }
}

// Gives file `to` the extended attributes of file `from` where they differ,
// and takes away those `from` lacks (an access list inherited from the
// folder's default list). A step the file system or the user may not take
// is left; the caller checks the result.
Status MatchAttributes(int from, int to) {
    Result<std::vector<std::string>> wanted = AttributeNames(from);
    if (!wanted) return wanted.failure();
    Result<std::vector<std::string>> present = AttributeNames(to);
    if (!present) return present.failure();
    for (const std::string& name : present.value()) {
        if (std::find(wanted.value().begin(), wanted.value().end(), name) != wanted.value().end()) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && !NotSupportedHere(errno) && errno != ENODATA) {
            return FailErrno();
        }
    }
    for (const std::string& name : wanted.value()) {
        Result<std::optional<std::string>> value = AttributeValue(from, name);
        if (!value) return value.failure();
        Result<std::optional<std::string>> has = AttributeValue(to, name);
        if (!has) return has.failure();
        if (!value.value() || has.value() == value.value()) continue;
        const std::string& bytes = *value.value();
        if (::fsetxattr(to, name.c_str(), bytes.data(), bytes.size(), 0) != 0 && !NotSupportedHere(errno)) {
            return FailErrno();
        }
    }
    return {};
}

// True when `to` carries every extended attribute of `from`, and no other.
Result<bool> SameAttributes(int from, int to) {
    Result<std::vector<std::string>> wanted = AttributeNames(from);
    if (!wanted) return wanted.failure();
    Result<std::vector<std::string>> present = AttributeNames(to);
    if (!present) return present.failure();
    if (wanted.value().size() != present.value().size()) return false;
    for (const std::string& name : wanted.value()) {
        Result<std::optional<std::string>> value = AttributeValue(from, name);
        if (!value) return value.failure();
        Result<std::optional<std::string>> has = AttributeValue(to, name);
        if (!has) return has.failure();
        if (has.value() != value.value()) return false;
    }
    return true;
}

// Permission bits given before the content: all but the set-id bits, which
// a write takes away again.
constexpr mode_t kModeBeforeContent = 01777;

// Gives `to` what the user set on `from` wherever it differs: owner and
// group, extended attributes (access lists among them), and the permission
// bits without set-id. True when, checked afterwards, all of it is there.
Result<bool> GiveWhatTheUserSet(int from, int to) {
    struct stat wanted {};
    struct stat made {};
    if (::fstat(from, &wanted) != 0) return FailErrno();
    if (::fstat(to, &made) != 0) return FailErrno();
    if ((made.st_uid != wanted.st_uid || made.st_gid != wanted.st_gid) &&
        ::fchown(to, wanted.st_uid, wanted.st_gid) != 0 && !NotSupportedHere(errno)) {
        return FailErrno();
    }
    // After the owner, whose change may clear bits, and after the access
    // list, which shares the group bits.
    if (Status matched = MatchAttributes(from, to); !matched) return matched.failure();
    if (::fstat(to, &made) != 0) return FailErrno();
    if ((made.st_mode & kModeBeforeContent) != (wanted.st_mode & kModeBeforeContent) &&
        ::fchmod(to, wanted.st_mode & kModeBeforeContent) != 0 && !NotSupportedHere(errno)) {
        return FailErrno();
    }
    if (::fstat(to, &made) != 0) return FailErrno();
    if (made.st_uid != wanted.st_uid || made.st_gid != wanted.st_gid ||
        (made.st_mode & kModeBeforeContent) != (wanted.st_mode & kModeBeforeContent)) {
        return false;
    }
    return SameAttributes(from, to);
}

// Gives `fd` the set-id bits of `mode`, once its content is written.
// True when they are there afterwards.
Result<bool> GiveSetIdBits(int fd, mode_t mode) {
    if ((mode & 06000) == 0) return true;
    if (::fchmod(fd, mode & 07777) != 0 && !NotSupportedHere(errno)) return FailErrno();
    struct stat made {};
    if (::fstat(fd, &made) != 0) return FailErrno();
    return (made.st_mode & 07777) == (mode & 07777);
}

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, const std::string& protect) {
    ReplacementFile file;
    if (Status opened = file.Open(path, protect); !opened) return opened.failure();
    return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : written_(other.written_),
      target_(std::move(other.target_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      situation_(other.situation_),
      earlier_(std::exchange(other.earlier_, -1)),
      temp_(std::exchange(other.temp_, -1)),
      way_(other.way_),
      mode_(other.mode_) {}

ReplacementFile::~ReplacementFile() {
    if (temp_ >= 0 && temp_ != earlier_) ::close(static_cast<int>(temp_));
    // After a move the earlier file was never written through this
    // descriptor: its close has nothing left to lose.
    if (earlier_ >= 0) ::close(static_cast<int>(earlier_));
    if (!temp_path_.empty()) {
        const SignalsHeld held;
        ::unlink(temp_path_.c_str());
        UnregisterTemp();
    }
}

Status ReplacementFile::Open(const std::string& path, const std::string& protect) {
    Result<int> earlier = OpenEarlier(path);
    if (!earlier) return earlier.failure();
    earlier_ = earlier.value();  // closed by the destructor from here on
    target_ = path;
    if (earlier_ >= 0) {
        const int fd = static_cast<int>(earlier_);
        struct stat info {};
        if (::fstat(fd, &info) != 0) return FailErrno();
        if (!S_ISREG(info.st_mode) || Identity(info) == protect) return FailHere(FailureKind::AccessDenied);
        // What the tool does by path from here on must name the file the
        // kernel opened: the same file at the end of the same links.
        Result<std::string> target = FollowLinks(path);
        if (!target) return target.failure();
        target_ = std::move(target.value());
        struct stat named {};
        if (::lstat(target_.c_str(), &named) != 0) return FailErrno();
        if (!SameFile(named, info)) return FailHere(FailureKind::AccessDenied);
        situation_.earlier_exists = true;
        situation_.earlier_has_other_names = info.st_nlink > 1;
        mode_ = info.st_mode & 07777;
    }
    situation_.folder_renames = FolderRenames(FolderOf(target_));
    if (Status made = OpenTemporary(); !made) return made;

    way_ = patch::ChooseReplaceWay(situation_);
    if (way_ == ReplaceWay::Move && situation_.earlier_exists) {
        Result<bool> kept = GiveWhatTheUserSet(static_cast<int>(earlier_), static_cast<int>(temp_));
        if (!kept) return kept.failure();
        situation_.everything_kept = kept.value();
        way_ = patch::ChooseReplaceWay(situation_);
    }
    if (way_ == ReplaceWay::WriteDirect) {
        if (situation_.earlier_exists) {
            // Cut to zero at the start, as the plain create does.
            if (::ftruncate(static_cast<int>(earlier_), 0) != 0) return FailErrno();
            temp_ = earlier_;
            return {};
        }
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return FailErrno();
        temp_ = fd;
    }
    return {};
}

namespace {

// A temporary file in `folder`: unnamed where the file system has such
// files, else named (where `may_name`: never in an append-only folder,
// where the name could not go again); -1 when the folder takes none.
Result<int> MakeTemporary(const std::string& folder, mode_t mode, bool may_name, TemporaryBeside& kind,
                          std::string& name) {
    int fd = OpenUnnamed(folder, mode);
    if (fd >= 0) {
        kind = TemporaryBeside::Unnamed;
        return fd;
    }
    if (!NoUnnamedFiles(errno)) {
        if (FolderRefusesNewFile(errno)) return -1;
        return FailErrno();
    }
    if (!may_name) return -1;
    const SignalsHeld held;
    std::optional<std::string> made = MakeNamedTemporary(folder, mode, fd);
    if (!made) {
        if (FolderRefusesNewFile(errno)) return -1;
        return FailErrno();
    }
    name = std::move(*made);  // moved: no allocation may fail while the name is unrecorded
    RegisterTemp(name);
    kind = TemporaryBeside::Named;
    return fd;
}

}  // namespace

// Makes the temporary file beside the target, or else, for an earlier file
// that the content is then copied into, in the system's temporary folder.
// A fresh patch in a folder that takes no new file is refused, as a plain
// create would be.
Status ReplacementFile::OpenTemporary() {
    Result<int> beside =
        MakeTemporary(FolderOf(target_), 0666, situation_.folder_renames, situation_.beside, temp_path_);
    if (!beside) return beside.failure();
    temp_ = beside.value();
    if (temp_ >= 0) return {};
    if (!situation_.earlier_exists) {
        // An append-only folder without unnamed files takes the patch at its name.
        if (situation_.folder_renames) return FailHere(FailureKind::AccessDenied);
        return {};
    }
    // Private there: the content may be more than the folder shows others.
    // Where none can be made there either (no such folder, no room), the
    // earlier file is written directly, as the plain create would.
    TemporaryBeside kind = TemporaryBeside::None;
    Result<int> elsewhere = MakeTemporary(TemporaryFolder(), 0600, true, kind, temp_path_);
    temp_ = elsewhere ? elsewhere.value() : -1;
    situation_.temporary_elsewhere = temp_ >= 0;
    return {};
}

Status ReplacementFile::Write(std::span<const char> bytes) {
    if (!WriteAll(static_cast<int>(temp_), bytes)) return FailErrno();
    written_ += bytes.size();
    return {};
}

Status ReplacementFile::Commit() {
    if (way_ == ReplaceWay::WriteDirect) {
        const int fd = static_cast<int>(std::exchange(temp_, -1));
        earlier_ = -1;  // the same descriptor, or none
        if (::close(fd) != 0) return FailErrno();
        return {};
    }
    if (way_ == ReplaceWay::Move) {
        Result<bool> kept = GiveSetIdBits(static_cast<int>(temp_), mode_);
        if (!kept) return kept.failure();
        if (kept.value()) return Move();
        way_ = ReplaceWay::CopyInPlace;
    }
    return CopyInPlace();
}

// The temporary file takes the target's name in one step.
Status ReplacementFile::Move() {
    const int fd = static_cast<int>(temp_);
    // The moment an earlier patch could be lost to a power cut: the new
    // content reaches the disk before its name does.
    if (situation_.earlier_exists && ::fsync(fd) != 0) return FailErrno();
    const SignalsHeld held;
    if (temp_path_.empty()) {
        // A fresh patch is linked straight to its name; an earlier file, or
        // one that appeared meanwhile, is replaced through a temporary name.
        if (!situation_.earlier_exists) {
            const std::string source = ProcFdPath(fd);
            if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = -1;
                if (::close(fd) != 0) return FailErrno();
                return {};
            }
            if (errno != EEXIST) return FailErrno();
        }
        std::optional<std::string> name = LinkNamedTemporary(FolderOf(target_), fd);
        if (!name) return FailErrno();
        temp_path_ = std::move(*name);  // moved: no allocation may fail while the name is unrecorded
        RegisterTemp(temp_path_);
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        if (!MoveRefused(errno) || !patch::CopyWhenMoveRefused(situation_)) return FailErrno();
        // A bind-mounted name, say: the content goes in by copy instead.
        if (::unlink(temp_path_.c_str()) != 0) return FailErrno();
        temp_path_.clear();
        UnregisterTemp();
        way_ = ReplaceWay::CopyInPlace;
        return CopyInPlace();
    }
    temp_path_.clear();
    UnregisterTemp();
    temp_ = -1;
    if (::close(fd) != 0) return FailErrno();
    return {};
}

// Copies the finished content into the earlier file and cuts it to
// length, with the handled signals held: an interruption comes before the
// copy or after it, never in the middle.
Status ReplacementFile::CopyInPlace() {
    const int from = static_cast<int>(temp_);
    const int to = static_cast<int>(earlier_);
    const SignalsHeld held;
    off_t in = 0;
    off_t out = 0;
    bool by_kernel = true;
    while (static_cast<std::uint64_t>(out) < written_) {
        const auto rest = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - static_cast<std::uint64_t>(out), 1u << 30));
        if (by_kernel) {
            const ssize_t copied = ::copy_file_range(from, &in, to, &out, rest, 0);
            if (copied > 0) continue;
            if (copied < 0 && errno == EINTR) continue;
            if (copied == 0) return FailHere(FailureKind::ReadBeyondEnd);
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
                return FailErrno();
            }
            by_kernel = false;  // across file systems on an old kernel, say
        }
        static char piece[1 << 20];
        const ssize_t got = ::pread(from, piece, std::min(rest, sizeof piece), in);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FailErrno();
        if (got == 0) return FailHere(FailureKind::ReadBeyondEnd);
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(to, piece + done, static_cast<std::size_t>(got - done), out);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return FailErrno();
            if (put == 0) return FailHere(FailureKind::DiskFull);
            done += put;
            out += put;
        }
        in += got;
    }
    if (::ftruncate(to, static_cast<off_t>(written_)) != 0) return FailErrno();
    earlier_ = -1;
    if (::close(to) != 0) return FailErrno();
    temp_ = -1;
    if (::close(from) != 0) return FailErrno();
    if (!temp_path_.empty()) {
        if (::unlink(temp_path_.c_str()) != 0) return FailErrno();
        temp_path_.clear();
        UnregisterTemp();
    }
    return {};
}

}  // namespace platform
