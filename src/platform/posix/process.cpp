// The process: its signal settings, the named temporary file they clean
// up, and the failures stamped with their code locations.
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/posix_shared.hpp"

// The existence test and the sizes must see files past 2 GiB on 32-bit
// systems too, where a 32-bit stat() calls such a file absent.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

extern "C" char __executable_start;  // first byte of the loaded executable (GNU linkers)

namespace platform {
namespace detail {

[[gnu::noinline]] Failure FailErrno() {
    const int error = errno;
    const std::uint32_t site = CodeOffset(__builtin_return_address(0));
    return vorendix::SystemFailure(error, site);
}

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

namespace {

// A named temporary file that a signal handler removes before the signal
// ends the process. Only touched with the handled signals blocked.
char pending_temp[4096];
volatile std::sig_atomic_t pending_temp_set = 0;

extern "C" void RemoveTempAndDie(int signal_number) {
    if (pending_temp_set) ::unlink(pending_temp);
    // The handler was reset on entry: the signal, raised again, ends the
    // process as it would have, once this handler returns.
    ::raise(signal_number);
}

}  // namespace

void RegisterTemp(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;  // the create itself fails then
    path.copy(pending_temp, path.size());
    pending_temp[path.size()] = '\0';
    pending_temp_set = 1;
}

void UnregisterTemp() { pending_temp_set = 0; }

}  // namespace detail

using detail::FailErrno;
using detail::kCleanedSignals;
using detail::RemoveTempAndDie;

[[gnu::noinline]] Failure FailHere(FailureKind kind) {
    return {kind, 0, CodeOffset(__builtin_return_address(0))};
}

[[gnu::noinline]] Failure OutOfMemoryHere() {
    return vorendix::SystemFailure(ENOMEM, CodeOffset(__builtin_return_address(0)));
}

std::uint32_t CodeOffset(const void* address) {
    const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                        reinterpret_cast<std::uintptr_t>(&__executable_start);
    return static_cast<std::uint32_t>(offset);
}

Status PrepareProcess() {
    for (const int signal_number : {SIGPIPE, SIGXFSZ}) {
        if (std::signal(signal_number, SIG_IGN) == SIG_ERR) return FailErrno();
    }
    // Ctrl-C, a kill or a closed terminal first remove a named temporary
    // file; a signal the caller ignores stays ignored.
    for (const int signal_number : kCleanedSignals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) return FailErrno();
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = RemoveTempAndDie;
        cleanup.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is the sign bit
        sigemptyset(&cleanup.sa_mask);
        if (::sigaction(signal_number, &cleanup, nullptr) != 0) return FailErrno();
    }
    return {};
}

}  // namespace platform
