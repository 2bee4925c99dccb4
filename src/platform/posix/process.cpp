// The process: its signal settings, the unfinished files they clean up, and the failures stamped with their code locations.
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

// A name the signal handler removes: a folder's descriptor and a name in
// it, shorter than NAME_MAX. Only touched with the cleaned signals blocked.
struct PendingName {
    int folder = -1;
    char name[256] = {};
    volatile std::sig_atomic_t set = 0;
};
PendingName pending[2];

sigset_t cleaned_signals;

extern "C" void RemoveLeftoversAndDie(int signal_number) {
    for (const PendingName& leftover : pending) {
        if (leftover.set) ::unlinkat(leftover.folder, leftover.name, 0);
    }
    // The handler was reset on entry: the signal, raised again, ends the
    // process as it would have, once this handler returns.
    ::raise(signal_number);
}

// The signals whose default action ends the process, other than those the
// tool ignores (SIGPIPE, SIGXFSZ) and those no handler sees (SIGKILL).
constexpr int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Installs the handler for `signal_number` unless its disposition is not
// the default (ignored by whoever started the tool, or taken by a
// sanitizer's runtime). False, with errno set, when the system refuses.
bool HandleFatal(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return false;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return true;
    struct sigaction cleanup {};
    cleanup.sa_handler = RemoveLeftoversAndDie;
    cleanup.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is the sign bit
    sigfillset(&cleanup.sa_mask);
    if (::sigaction(signal_number, &cleanup, nullptr) != 0) return false;
    sigaddset(&cleaned_signals, signal_number);
    return true;
}

}  // namespace

const sigset_t& CleanedSignals() { return cleaned_signals; }

void RegisterLeftover(Leftover which, int folder, const std::string& name) {
    PendingName& slot = pending[static_cast<int>(which)];
    if (name.size() >= sizeof slot.name) return;  // no such name can be made
    name.copy(slot.name, name.size());
    slot.name[name.size()] = '\0';
    slot.folder = folder;
    slot.set = 1;
}

void UnregisterLeftover(Leftover which, int folder, const std::string& name) {
    PendingName& slot = pending[static_cast<int>(which)];
    if (slot.folder == folder && name == slot.name) slot.set = 0;
}

}  // namespace detail

using detail::FailErrno;
using detail::HandleFatal;
using detail::kFatalSignals;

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
    // Ctrl-C, a kill, a closed terminal or any other fatal signal first
    // removes what the tool made and has not finished.
    sigemptyset(&detail::cleaned_signals);
    for (const int signal_number : kFatalSignals) {
        if (!HandleFatal(signal_number)) return FailErrno();
    }
    // The real-time signals end the process too; an emulator may keep some
    // of them for itself, and those cannot come.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        if (!HandleFatal(signal_number) && errno != EINVAL) return FailErrno();
    }
    return {};
}

}  // namespace platform
