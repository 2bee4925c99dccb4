#include "platform/posix/user_settings.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform::detail {

namespace {

// Errors that say a file system or a user namespace has no such thing,
// rather than that something went wrong.
bool NotSupportedHere(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EPERM ||
           error == EACCES || error == ENOTTY;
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

// The file flags a user may set and a new file does not have by itself.
// Immutable and append-only are not among them: a file so flagged could
// not have been opened for writing.
constexpr int kUserFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                           FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_DAX_FL |
                           FS_PROJINHERIT_FL;

// The flags of `fd` a user may set; none on a file system without flags.
Result<int> UserFlags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        if (NotSupportedHere(errno)) return 0;
        return FailErrno();
    }
    return flags & kUserFlags;
}

// Gives `to` the user's flags of `from`. Done before the content, as some
// (no copy-on-write) take only on an empty file.
Status MatchFlags(int from, int to) {
    Result<int> wanted = UserFlags(from);
    if (!wanted) return wanted.failure();
    int flags = 0;
    if (::ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
        if (NotSupportedHere(errno)) return {};  // the check afterwards tells
        return FailErrno();
    }
    if ((flags & kUserFlags) == wanted.value()) return {};
    flags = (flags & ~kUserFlags) | wanted.value();
    if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 && !NotSupportedHere(errno)) return FailErrno();
    return {};
}

Result<bool> SameFlags(int from, int to) {
    Result<int> wanted = UserFlags(from);
    if (!wanted) return wanted.failure();
    Result<int> has = UserFlags(to);
    if (!has) return has.failure();
    return wanted.value() == has.value();
}

}  // namespace

// Owner and group first (their change may clear bits), then the access
// list (it shares the group bits), then the permission bits and the flags.
Result<bool> GiveWhatTheUserSet(int from, int to) {
    struct stat wanted {};
    struct stat made {};
    if (::fstat(from, &wanted) != 0) return FailErrno();
    if (::fstat(to, &made) != 0) return FailErrno();
    if ((made.st_uid != wanted.st_uid || made.st_gid != wanted.st_gid) &&
        ::fchown(to, wanted.st_uid, wanted.st_gid) != 0 && !NotSupportedHere(errno)) {
        return FailErrno();
    }
    if (Status matched = MatchAttributes(from, to); !matched) return matched.failure();
    if (::fstat(to, &made) != 0) return FailErrno();
    if ((made.st_mode & kModeBeforeContent) != (wanted.st_mode & kModeBeforeContent) &&
        ::fchmod(to, wanted.st_mode & kModeBeforeContent) != 0 && !NotSupportedHere(errno)) {
        return FailErrno();
    }
    if (Status matched = MatchFlags(from, to); !matched) return matched.failure();
    if (::fstat(to, &made) != 0) return FailErrno();
    if (made.st_uid != wanted.st_uid || made.st_gid != wanted.st_gid ||
        (made.st_mode & kModeBeforeContent) != (wanted.st_mode & kModeBeforeContent)) {
        return false;
    }
    Result<bool> same = SameAttributes(from, to);
    if (!same || !same.value()) return same;
    return SameFlags(from, to);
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

}  // namespace vorendix::platform::detail
