// The last step of a replacement: the temporary file takes the earlier
// file's name, or its content is copied into the earlier file (see
// patch/replace_way.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/replacement_state.hpp"
#include "platform/posix/user_settings.hpp"

namespace vorendix::platform {

using detail::FailErrno;
using detail::Leftover;
using detail::SignalsHeld;
using patch::ReplaceWay;

namespace {

// A move the folder or the mount will not make, where a copy still works.
bool MoveRefused(int error) { return error == EBUSY || error == EPERM || error == EACCES || error == EXDEV; }

// Whether `fd` can take `length` bytes from its start without new room: it
// has the blocks already, or the file system has them free.
Result<bool> KnownToFit(int fd, std::uint64_t length) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return FailErrno();
    const auto held = static_cast<std::uint64_t>(info.st_blocks) * 512;
    if (held >= length) return true;
    struct statvfs room {};
    if (::fstatvfs(fd, &room) != 0) return FailErrno();
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize >= length - held;
}

// Reserves the room the copy of `length` bytes into `fd` needs, before the
// first byte of it changes: a full disk then leaves the file as it was.
// Where the file system cannot reserve room, it must be known to fit.
Status ReserveRoom(int fd, std::uint64_t length) {
    if (length == 0) return {};
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return FailErrno();
    Result<bool> fits = KnownToFit(fd, length);
    if (!fits) return fits.failure();
    if (!fits.value()) return FailHere(FailureKind::DiskFull);
    return {};
}

}  // namespace

namespace detail {

Status CopyContent(int from, int to, std::uint64_t length) {
    off_t in = 0;
    off_t out = 0;
    bool by_kernel = true;
    while (static_cast<std::uint64_t>(out) < length) {
        const auto rest =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - static_cast<std::uint64_t>(out), 1u << 30));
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
    return {};
}

}  // namespace detail

Status ReplacementFile::State::Commit() {
    if (way == ReplaceWay::WriteDirect) {
        const SignalsHeld held;
        if (made_earlier) detail::UnregisterLeftover(Leftover::MadeTarget, folder.get(), name);
        made_earlier = false;
        if (!earlier.Close()) return FailErrno();
        return {};
    }
    if (way == ReplaceWay::Move) {
        Result<bool> kept = detail::GiveSetIdBits(temp->fd(), mode);
        if (!kept) return kept.failure();
        if (kept.value()) return Move();
        way = ReplaceWay::CopyInPlace;
    }
    return CopyInPlace();
}

// The temporary file takes the target's name in one step.
Status ReplacementFile::State::Move() {
    // The moment an earlier patch could be lost to a power cut: the new
    // content reaches the disk before its name does.
    if (situation.earlier_exists && ::fsync(temp->fd()) != 0) return FailErrno();
    const SignalsHeld held;
    if (!temp->named()) {
        // A fresh patch is linked straight to its name; an earlier file, or
        // one that appeared meanwhile, is replaced through a temporary name.
        if (!situation.earlier_exists) {
            if (temp->LinkAs(name)) {
                if (!temp->Close()) return FailErrno();
                return {};
            }
            if (errno != EEXIST) return FailErrno();
        }
        if (!temp->LinkUnderTemporaryName()) return FailErrno();
    }
    if (::renameat(folder.get(), temp->name().c_str(), folder.get(), name.c_str()) != 0) {
        if (!MoveRefused(errno) || !patch::CopyWhenMoveRefused(situation)) return FailErrno();
        // A bind-mounted name, say: the content goes in by copy instead.
        if (!temp->RemoveName()) return FailErrno();
        way = ReplaceWay::CopyInPlace;
        return CopyInPlace();
    }
    temp->KeepName();
    if (made_earlier) detail::UnregisterLeftover(Leftover::MadeTarget, folder.get(), name);
    made_earlier = false;
    if (!temp->Close()) return FailErrno();
    return {};
}

// Reserves the room, copies the finished content into the earlier file and
// cuts it to length, with the cleaned signals held: an interruption comes
// before the copy or after it, never in the middle.
Status ReplacementFile::State::CopyInPlace() {
    const SignalsHeld held;
    if (Status reserved = ReserveRoom(earlier.get(), written); !reserved) return reserved;
    if (Status copied = detail::CopyContent(temp->fd(), earlier.get(), written); !copied) return copied;
    if (::ftruncate(earlier.get(), static_cast<off_t>(written)) != 0) return FailErrno();
    if (made_earlier) detail::UnregisterLeftover(Leftover::MadeTarget, folder.get(), name);
    made_earlier = false;
    if (!earlier.Close()) return FailErrno();
    if (!temp->Close()) return FailErrno();
    if (temp->named() && !temp->RemoveName()) return FailErrno();
    return {};
}

}  // namespace vorendix::platform
