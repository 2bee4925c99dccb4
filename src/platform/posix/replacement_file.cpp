// The replacement of the patch file: opening the earlier file as a plain
// create would, the temporary file, and the way chosen (see
// patch/replace_way.hpp for the rule, commit.cpp for the last step).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/replacement_state.hpp"
#include "platform/posix/user_settings.hpp"

namespace vorendix::platform {

using detail::FailErrno;
using detail::Fd;
using detail::Identity;
using detail::Leftover;
using detail::SignalsHeld;
using detail::TemporaryFile;
using patch::ReplaceWay;
using patch::TemporaryBeside;
using vorendix::FileNamePart;

namespace {

// The kernel follows at most this many links in one path.
constexpr int kMaxLinks = 40;

// The file a path names once every symbolic link at its end is followed; a
// dangling link gives the path its target would have.
Result<std::string> FollowLinks(std::string path) {
    for (int followed = 0;; ++followed) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;
            return FailErrno();
        }
        if (!S_ISLNK(info.st_mode)) return path;
        if (followed == kMaxLinks) {
            errno = ELOOP;
            return FailErrno();
        }
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return FailErrno();
        if (static_cast<std::size_t>(length) >= target.size()) continue;  // changed meanwhile: look again
        std::string next(target.data(), static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : FolderPart(path) + next;
    }
}

std::string FolderOf(const std::string& path) {
    const std::string folder = FolderPart(path);
    return folder.empty() ? std::string("./") : folder;
}

// Opens `path` for writing without cutting it, as the plain create opens
// it: the kernel follows the links under its protections.
int OpenForWriting(const std::string& path, int create) {
    return detail::OpenWaitingForLeases(path, O_WRONLY | O_NOCTTY | create, 0666);
}

// Whether names in the folder may be replaced or removed: not so in an
// append-only folder. A file system without such flags says nothing here.
bool FolderRenames(int folder) {
    const Fd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return true;  // the move itself will tell
    int flags = 0;
    return ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_APPEND_FL) == 0;
}

// The folder `path` names, for making names in it.
Result<Fd> OpenFolder(const std::string& path) {
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return FailErrno();
    return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, const std::string& protect) {
    ReplacementFile file;
    file.state_ = std::make_unique<State>();
    if (Status opened = file.state_->Open(path, protect); !opened) return opened.failure();
    return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept = default;
ReplacementFile::~ReplacementFile() = default;

Status ReplacementFile::Write(std::span<const char> bytes) { return state_->Write(bytes); }
Status ReplacementFile::Commit() { return state_->Commit(); }

ReplacementFile::State::~State() {
    if (!made_earlier) return;
    // The file the run made at a dangling link's end goes with the run,
    // if the name still names it.
    const SignalsHeld held;
    struct stat named {};
    struct stat made {};
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(earlier.get(), &made) == 0 &&
        SameFile(named, made)) {
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    detail::UnregisterLeftover(Leftover::MadeTarget, folder.get(), name);
}

Status ReplacementFile::State::Open(const std::string& path, const std::string& protect) {
    if (Status opened = OpenEarlier(path, protect); !opened) return opened;
    situation.folder_renames = FolderRenames(folder.get());
    if (Status made = OpenTemporary(); !made) return made;
    return ChooseWay();
}

// Opens the earlier file as the plain create would, and the folder of the
// name it has once the links are followed.
Status ReplacementFile::State::OpenEarlier(const std::string& path, const std::string& protect) {
    std::string target = path;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return FailErrno();
    } else {
        earlier = Fd(OpenForWriting(path, 0));
        if (!earlier && errno == ENOENT) {
            // A dangling link: the kernel makes its target, which the run
            // removes again unless it ends well.
            const SignalsHeld held;
            earlier = Fd(OpenForWriting(path, O_CREAT));
            made_earlier = static_cast<bool>(earlier);
            if (!earlier && errno == ENOENT) return FailHere(FailureKind::InvalidFilename);  // into a missing folder
        }
        // A FIFO without a reader, a socket, a device that would not open at once.
        if (!earlier && (errno == ENXIO || errno == EWOULDBLOCK)) return FailHere(FailureKind::AccessDenied);
        if (!earlier) return FailErrno();
        if (::fstat(earlier.get(), &info) != 0) return FailErrno();
        if (!S_ISREG(info.st_mode) || Identity(info) == protect) return FailHere(FailureKind::AccessDenied);
        Result<std::string> followed = FollowLinks(path);
        if (!followed) return followed.failure();
        target = std::move(followed.value());
        situation.earlier_exists = true;
        situation.earlier_has_other_names = info.st_nlink > 1;
        mode = info.st_mode & 07777;
    }
    Result<Fd> opened = OpenFolder(FolderOf(target));
    if (!opened) return opened.failure();
    folder = std::move(opened.value());
    name = FileNamePart(target);
    if (made_earlier) {
        const SignalsHeld held;
        detail::RegisterLeftover(Leftover::MadeTarget, folder.get(), name);
    }
    if (earlier) {
        // What the tool does by name from here on must reach the file the
        // kernel opened: the same file at the end of the same links.
        struct stat named {};
        if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
        if (!SameFile(named, info)) return FailHere(FailureKind::AccessDenied);
    }
    return {};
}

// Makes the temporary file beside the target, or else, for an earlier file
// that the content is then copied into, in a system's temporary folder.
// A fresh patch in a folder that takes no new file is refused as a plain
// create would be.
Status ReplacementFile::State::OpenTemporary() {
    // A named file beside an earlier one takes that file's mode only after
    // it is made: until then, nobody else may open it. A fresh patch's has
    // the plain create's mode from the start.
    const mode_t beside_mode = situation.earlier_exists ? (0600 & mode) : 0666;
    const bool named_is_removable = situation.folder_renames;
    Result<std::optional<TemporaryFile>> beside =
        TemporaryFile::Make(folder.get(), beside_mode, named_is_removable, /*linkable=*/true);
    if (!beside) return beside.failure();
    if (beside.value()) {
        temp = std::move(beside.value());
        situation.beside = temp->named() ? TemporaryBeside::Named : TemporaryBeside::Unnamed;
        return {};
    }
    if (!situation.earlier_exists) {
        // An append-only folder without unnamed files takes the patch at its name.
        if (!situation.folder_renames) return {};
        return FailErrno();  // as the plain create fails
    }
    return MoveToTemporaryFolder(0);
}

// Moves the content written so far to a temporary file in the system's
// temporary folders, to be copied into the earlier file at commit. Private
// there: the content may be more than the folder shows others. Where no
// such folder takes a file, the earlier file is written directly, as the
// plain create would, or, once content was written beside it, the disk is
// full (`full` is the errno of that).
Status ReplacementFile::State::MoveToTemporaryFolder(int full) {
    for (const std::string& path : detail::TemporaryFolders()) {
        Fd folder_fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder_fd) continue;
        Result<std::optional<TemporaryFile>> made =
            TemporaryFile::Make(folder_fd.get(), 0600 & mode, /*may_name=*/true, /*linkable=*/false);
        // The plain create never uses these folders: no failure here fails the run.
        if (!made || !made.value()) continue;
        made.value()->OwnFolder(std::move(folder_fd));
        if (written > 0) {
            if (Status copied = detail::CopyContent(temp->fd(), made.value()->fd(), written); !copied) return copied;
            // The copy leaves the file position; the writes go on after it.
            if (::lseek(made.value()->fd(), static_cast<off_t>(written), SEEK_SET) < 0) return FailErrno();
        }
        temp = std::move(made.value());  // the one beside goes, and its room with it
        situation.beside = TemporaryBeside::None;
        situation.temporary_elsewhere = true;
        return {};
    }
    if (full != 0) {
        errno = full;
        return FailErrno();
    }
    temp.reset();
    situation.temporary_elsewhere = false;
    return {};
}

Status ReplacementFile::State::ChooseWay() {
    way = patch::ChooseReplaceWay(situation);
    if (way == ReplaceWay::Move && situation.earlier_exists) {
        Result<bool> kept = detail::GiveWhatTheUserSet(earlier.get(), temp->fd());
        if (!kept) return kept.failure();
        situation.everything_kept = kept.value();
        way = patch::ChooseReplaceWay(situation);
    }
    if (way != ReplaceWay::WriteDirect) return {};
    temp.reset();
    if (earlier) {
        // Cut to zero at the start, as the plain create does.
        if (::ftruncate(earlier.get(), 0) != 0) return FailErrno();
        return {};
    }
    const SignalsHeld held;
    earlier = Fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (!earlier) return FailErrno();
    made_earlier = true;
    detail::RegisterLeftover(Leftover::MadeTarget, folder.get(), name);
    return {};
}

Status ReplacementFile::State::Write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(content(), bytes.data(), bytes.size());
        if (put > 0) {
            written += static_cast<std::uint64_t>(put);
            bytes = bytes.subspan(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = ENOSPC;
        // Room for the new patch in place of the earlier one, but not beside
        // it: it goes on in a temporary folder and is copied in at commit.
        const bool beside = temp && situation.beside != TemporaryBeside::None;
        if ((errno == ENOSPC || errno == EDQUOT) && beside && situation.earlier_exists) {
            if (Status moved = MoveToTemporaryFolder(errno); !moved) return moved;
            way = patch::ChooseReplaceWay(situation);
            continue;
        }
        return FailErrno();
    }
    return {};
}

}  // namespace vorendix::platform
