// What the run made and has not finished, removed by any fatal signal
// before it ends the process: the names registered here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform::detail {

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
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS,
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

Status CleanUpLeftoversOnFatalSignals() {
    sigemptyset(&cleaned_signals);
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

}  // namespace vorendix::platform::detail
