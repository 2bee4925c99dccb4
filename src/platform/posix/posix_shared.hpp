// What the POSIX files of the platform layer share: the failure for the
// current errno, whole writes, file identities, and the named temporary
// file that the handled signals remove.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <span>
#include <string>

#include "platform/platform.hpp"

namespace platform::detail {

// The failure for the current errno, stamped with the caller's location.
[[gnu::noinline]] Failure FailErrno();

// Device and file number: equal for two names of one file.
std::string Identity(const struct stat& info);

// Writes all of `bytes`. False, with errno set, when a write fails; one
// that takes nothing counts as a full disk. The caller reports the failure,
// so that each kind of write names its own place.
bool WriteAll(int fd, std::span<const char> bytes);

// The signals that remove a named temporary file before they end the process.
inline constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Blocks the handled signals while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : kCleanedSignals) sigaddset(&held, signal_number);
        // Fails only for an unknown `how`, which these calls never pass.
        ::sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// The named temporary file the handled signals remove; only called with
// them held.
void RegisterTemp(const std::string& path);
void UnregisterTemp();

}  // namespace platform::detail
