// Preloaded into the tool (LD_PRELOAD) to make one chosen call fail.
//
//   VORENDIX_FAULT=kind:k:what   the k-th call of `kind` (see kKindNames)
//                                fails with the errno number `what`, or with
//                                "short" comes back with half the bytes done;
//                                for "new" any `what` makes the allocation fail
//   VORENDIX_FAULT_PERSIST=1     with VORENDIX_FAULT: every call of that kind from
//                                the k-th on fails, not only the k-th
//   VORENDIX_FAULT_LOG=path      writes one line per call, "kind<TAB><TAB>target"
//                                (the Windows seam's form, with no detail), where
//                                target is the path the call names (in full, for
//                                a name in a folder's descriptor; "<unnamed>" in
//                                its folder for an unnamed file) or the file behind its
//                                descriptor ("fd0".."fd2" for the standard streams)
//   VORENDIX_RESIZE=+N or -N     just before the first read of a ".bin" file
//                                (after its size was asked), the file grows
//                                or shrinks by N bytes
//   VORENDIX_NO_TMPFILE=1        every unnamed temporary file is refused (EOPNOTSUPP),
//                                as on a file system that has none
//   VORENDIX_REFUSE_NEW=text     every new file (unnamed, or made with O_EXCL) whose
//                                path holds `text` is refused (EACCES), as in a
//                                folder that takes no new file
//   VORENDIX_NO_COPY_RANGE=1     copy_file_range fails (ENOSYS), as on an old kernel
//   VORENDIX_ROOM=N              a temporary file in a "/program/" folder takes N
//                                bytes in all; a write past them fails (ENOSPC),
//                                as on a disk with room for one patch but not two
//   VORENDIX_TAKEN=N             the first N temporary names the tool tries to make
//                                (".vorendix-" names, by open or link) are taken
//                                (EEXIST), as by another user in a shared folder
//   VORENDIX_SWAP=path           before Config.ini is opened a second time,
//                                `path` (relative to its folder) is renamed over it
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum Kind {
    kOpen, kRead, kWrite, kClose, kRename, kStat, kReadlink,
    kFsync, kFchmod, kFchown, kLinkat, kFtruncate, kNew,
    kUnlink, kAccess, kIoctl, kCopyRange, kPread, kPwrite,
    kListXattr, kGetXattr, kSetXattr, kRemoveXattr, kFallocate, kLseek, kGetrandom, kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {
    "open", "read", "write", "close", "rename", "stat", "readlink",
    "fsync", "fchmod", "fchown", "linkat", "ftruncate", "new",
    "unlink", "access", "ioctl", "copyrange", "pread", "pwrite",
    "listxattr", "getxattr", "setxattr", "removexattr", "fallocate", "lseek", "getrandom"};

template <class F>
F Real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Plan {
    int kind = -1;
    long k = 0;
    bool short_count = false;
    int error = 0;
    bool persist = false;  // from the k-th call on
};

Plan ReadPlan() {
    Plan plan;
    const char* text = std::getenv("VORENDIX_FAULT");
    if (!text) return plan;
    char kind[16] = {};
    char what[16] = {};
    if (std::sscanf(text, "%15[a-z]:%ld:%15s", kind, &plan.k, what) != 3) return plan;
    for (int i = 0; i < kKinds; ++i) {
        if (std::strcmp(kind, kKindNames[static_cast<std::size_t>(i)]) == 0) plan.kind = i;
    }
    plan.short_count = std::strcmp(what, "short") == 0;
    plan.error = plan.short_count ? 0 : std::atoi(what);
    plan.persist = std::getenv("VORENDIX_FAULT_PERSIST") != nullptr;
    return plan;
}

std::array<long, kKinds> counts{};
Plan plan;
bool ready = false;  // the plan is read on the first call, whenever that is
bool logging = false;

// Appends "kind<TAB><TAB>target" to the call log. Uses no allocation of its own.
void Log(Kind kind, const char* target) {
    static int fd = -2;
    if (fd == -2) {
        const char* path = std::getenv("VORENDIX_FAULT_LOG");
        fd = path ? Real<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                  : -1;
    }
    if (fd < 0) return;
    char line[4200];
    const int length = std::snprintf(line, sizeof line, "%s\t\t%s\n", kKindNames[kind], target);
    if (length > 0) {
        const auto size = static_cast<std::size_t>(std::min<int>(length, static_cast<int>(sizeof line) - 1));
        Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, line, size);
    }
}

void DescribeFd(int fd, char* out, std::size_t size) {
    if (fd >= 0 && fd <= 2) {
        std::snprintf(out, size, "fd%d", fd);
        return;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = Real<ssize_t (*)(const char*, char*, size_t)>("readlink")(link, out, size - 1);
    out[got > 0 ? got : 0] = '\0';
}

// The path `path` names relative to the folder `dir` (AT_FDCWD or a
// descriptor), written out as the tool's own path calls would name it. An
// unnamed file is "<unnamed>" in its folder.
void Compose(int dir, const char* path, bool unnamed, char* out, std::size_t size) {
    if (dir == AT_FDCWD || path[0] == '/') {
        std::snprintf(out, size, "%s", path);
        return;
    }
    char folder[4096];
    DescribeFd(dir, folder, sizeof folder);
    if (std::strcmp(path, ".") == 0 && unnamed) {
        std::snprintf(out, size, "%s/<unnamed>", folder);
    } else {
        std::snprintf(out, size, "%s/%s", folder, path);
    }
}

enum class Action { Proceed, Fail, Short };

void Init() {
    if (ready) return;
    ready = true;
    plan = ReadPlan();
    logging = std::getenv("VORENDIX_FAULT_LOG") != nullptr;
}

// Counts one call of `kind` on `target` and says what to do with it.
Action Next(Kind kind, const char* target) {
    Init();
    const long n = ++counts[kind];
    if (logging) Log(kind, target);
    if (plan.kind != kind || (plan.persist ? n < plan.k : n != plan.k)) return Action::Proceed;
    if (plan.short_count) return Action::Short;
    errno = plan.error;
    return Action::Fail;
}

Action NextOnFd(Kind kind, int fd) {
    Init();
    char target[4096] = "";
    if (logging) DescribeFd(fd, target, sizeof target);
    return Next(kind, target);
}

bool EndsWith(const char* text, const char* end) {
    const std::size_t a = std::strlen(text), b = std::strlen(end);
    return a >= b && std::strcmp(text + a - b, end) == 0;
}

void ResizeOnce(int fd) {
    static bool done = false;
    const char* change = std::getenv("VORENDIX_RESIZE");
    if (done || !change) return;
    char path[4096] = {};
    DescribeFd(fd, path, sizeof path);
    if (!EndsWith(path, ".bin")) return;
    done = true;
    struct stat info {};
    Real<int (*)(int, struct stat*)>("fstat")(fd, &info);
    const long by = std::atol(change);
    ::truncate(path, info.st_size + by);  // growing pads with zero bytes
}

void SwapConfig(const char* path) {
    static int opened = 0;
    const char* replacement = std::getenv("VORENDIX_SWAP");
    if (!replacement || !EndsWith(path, "Config.ini")) return;
    if (++opened != 2) return;
    char from[4096];
    const char* slash = std::strrchr(path, '/');
    const int folder = slash ? static_cast<int>(slash - path + 1) : 0;
    std::snprintf(from, sizeof from, "%.*s%s", folder, path, replacement);
    Real<int (*)(const char*, const char*)>("rename")(from, path);
}

}  // namespace

extern "C" {

// Whether the open of `full` with `flags` is refused by the environment's
// settings, with errno set.
bool Refused(const char* full, int flags) {
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed && std::getenv("VORENDIX_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return true;
    }
    const char* refused = std::getenv("VORENDIX_REFUSE_NEW");
    if (refused && (unnamed || (flags & O_EXCL) != 0) && std::strstr(full, refused)) {
        errno = EACCES;
        return true;
    }
    return false;
}

mode_t ModeOf(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

// Whether `full`, a name the tool makes, is one of the first VORENDIX_TAKEN
// temporary names tried: taken already, with errno set.
bool Taken(const char* full) {
    static long left = -1;
    if (left < 0) {
        const char* count = std::getenv("VORENDIX_TAKEN");
        left = count ? std::atol(count) : 0;
    }
    if (left == 0 || !std::strstr(full, "/.vorendix-")) return false;
    --left;
    errno = EEXIST;
    return true;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    SwapConfig(path);
    if (Next(kOpen, path) == Action::Fail) return -1;
    if (Refused(path, flags)) return -1;
    if ((flags & O_EXCL) != 0 && Taken(path)) return -1;
    return Real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    char full[4200];
    Compose(dir, path, (flags & O_TMPFILE) == O_TMPFILE, full, sizeof full);
    if (Next(kOpen, full) == Action::Fail) return -1;
    if (Refused(full, flags)) return -1;
    if ((flags & O_EXCL) != 0 && Taken(full)) return -1;
    return Real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
    switch (NextOnFd(kRead, fd)) {
        case Action::Fail: return -1;
        case Action::Short: if (count > 1) count /= 2; break;
        case Action::Proceed: break;
    }
    ResizeOnce(fd);
    return Real<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, count);
}

// Cuts a write to a temporary file beside the patch to the room
// VORENDIX_ROOM leaves; false, with errno set, when none is left.
bool WithinRoom(int fd, size_t& count) {
    static long left = -1;
    if (left == -1) {
        const char* room = std::getenv("VORENDIX_ROOM");
        left = room ? std::atol(room) : -2;
    }
    if (left == -2) return true;
    char path[4096];
    DescribeFd(fd, path, sizeof path);
    const bool temporary = std::strstr(path, "/.vorendix-") || EndsWith(path, "(deleted)");
    if (!std::strstr(path, "/program/") || !temporary) return true;
    if (left == 0) {
        errno = ENOSPC;
        return false;
    }
    if (count > static_cast<size_t>(left)) count = static_cast<size_t>(left);
    left -= static_cast<long>(count);
    return true;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    switch (NextOnFd(kWrite, fd)) {
        case Action::Fail: return -1;
        case Action::Short: if (count > 1) count /= 2; break;
        case Action::Proceed: break;
    }
    if (!WithinRoom(fd, count)) return -1;
    return Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, count);
}

ssize_t getrandom(void* buffer, size_t count, unsigned flags) {
    if (Next(kGetrandom, "") == Action::Fail) return -1;
    return Real<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, count, flags);
}

off_t lseek(int fd, off_t at, int whence) {
    if (NextOnFd(kLseek, fd) == Action::Fail) return -1;
    return Real<off_t (*)(int, off_t, int)>("lseek")(fd, at, whence);
}

int close(int fd) {
    // A failed close has still released the descriptor, as on Linux.
    const Action action = NextOnFd(kClose, fd);
    const int result = Real<int (*)(int)>("close")(fd);
    if (action == Action::Fail) return -1;
    return result;
}

int rename(const char* from, const char* to) {
    if (Next(kRename, to) == Action::Fail) return -1;
    return Real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    char full[4200];
    Compose(to_dir, to, false, full, sizeof full);
    if (Next(kRename, full) == Action::Fail) return -1;
    return Real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int stat(const char* path, struct stat* info) {
    if (Next(kStat, path) == Action::Fail) return -1;
    return Real<int (*)(const char*, struct stat*)>("stat")(path, info);
}

int lstat(const char* path, struct stat* info) {
    if (Next(kStat, path) == Action::Fail) return -1;
    return Real<int (*)(const char*, struct stat*)>("lstat")(path, info);
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
    char full[4200];
    Compose(dir, path, false, full, sizeof full);
    if (Next(kStat, full) == Action::Fail) return -1;
    return Real<int (*)(int, const char*, struct stat*, int)>("fstatat")(dir, path, info, flags);
}

int fstat(int fd, struct stat* info) {
    if (NextOnFd(kStat, fd) == Action::Fail) return -1;
    return Real<int (*)(int, struct stat*)>("fstat")(fd, info);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    if (Next(kReadlink, path) == Action::Fail) return -1;
    return Real<ssize_t (*)(const char*, char*, size_t)>("readlink")(path, buffer, size);
}

int fsync(int fd) {
    if (NextOnFd(kFsync, fd) == Action::Fail) return -1;
    return Real<int (*)(int)>("fsync")(fd);
}

int fchmod(int fd, mode_t mode) {
    if (NextOnFd(kFchmod, fd) == Action::Fail) return -1;
    return Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    if (NextOnFd(kFchown, fd) == Action::Fail) return -1;
    return Real<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    char full[4200];
    Compose(to_dir, to, false, full, sizeof full);
    if (Next(kLinkat, full) == Action::Fail) return -1;
    if (Taken(full)) return -1;
    return Real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int ftruncate(int fd, off_t length) {
    if (NextOnFd(kFtruncate, fd) == Action::Fail) return -1;
    return Real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int unlink(const char* path) {
    if (Next(kUnlink, path) == Action::Fail) return -1;
    return Real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
    char full[4200];
    Compose(dir, path, false, full, sizeof full);
    if (Next(kUnlink, full) == Action::Fail) return -1;
    return Real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int fallocate(int fd, int mode, off_t at, off_t length) {
    if (NextOnFd(kFallocate, fd) == Action::Fail) return -1;
    return Real<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, at, length);
}

int access(const char* path, int mode) {
    if (Next(kAccess, path) == Action::Fail) return -1;
    return Real<int (*)(const char*, int)>("access")(path, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (NextOnFd(kIoctl, fd) == Action::Fail) return -1;
    return Real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
}

ssize_t copy_file_range(int from, off_t* from_at, int to, off_t* to_at, size_t count, unsigned flags) {
    switch (NextOnFd(kCopyRange, to)) {
        case Action::Fail: return -1;
        case Action::Short: if (count > 1) count /= 2; break;
        case Action::Proceed: break;
    }
    if (std::getenv("VORENDIX_NO_COPY_RANGE")) {
        errno = ENOSYS;
        return -1;
    }
    return Real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range")(
        from, from_at, to, to_at, count, flags);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
    switch (NextOnFd(kPread, fd)) {
        case Action::Fail: return -1;
        case Action::Short: if (count > 1) count /= 2; break;
        case Action::Proceed: break;
    }
    return Real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, count, at);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
    switch (NextOnFd(kPwrite, fd)) {
        case Action::Fail: return -1;
        case Action::Short: if (count > 1) count /= 2; break;
        case Action::Proceed: break;
    }
    return Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buffer, count, at);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
    if (NextOnFd(kListXattr, fd) == Action::Fail) return -1;
    return Real<ssize_t (*)(int, char*, size_t)>("flistxattr")(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (NextOnFd(kGetXattr, fd) == Action::Fail) return -1;
    return Real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (NextOnFd(kSetXattr, fd) == Action::Fail) return -1;
    return Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
    if (NextOnFd(kRemoveXattr, fd) == Action::Fail) return -1;
    return Real<int (*)(int, const char*)>("fremovexattr")(fd, name);
}

}  // extern "C"

// The tool's own allocations; a chosen one fails as memory running out would.
void* operator new(std::size_t size) {
    if (Next(kNew, "") == Action::Fail) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
