// What the POSIX files of the platform layer share: the failure for the
// current errno, whole writes, file identities, owned descriptors, and the
// files the fatal signals remove before they end the process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <span>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace vorendix::platform::detail {

// The failure for the current errno, stamped with the caller's location.
[[gnu::noinline]] Failure FailErrno();

// Device and file number: equal for two names of one file.
std::string Identity(const struct stat& info);

// Writes all of `bytes`. False, with errno set, when a write fails; one
// that takes nothing counts as a full disk. The caller reports the failure,
// so that each kind of write names its own place.
bool WriteAll(int fd, std::span<const char> bytes);

// Opens `path` with `flags` as a plain open would, waiting for a lease
// another program holds on the file, yet never blocking on a FIFO or a
// device there. Every open is non-blocking: a plain file refused with
// EWOULDBLOCK met a lease, which the kernel has begun to break (and ends
// itself after /proc/sys/fs/lease-break-time), so it is tried again after
// a pause for as long as a plain file is at the name. -1 with errno set
// when it cannot be opened (EWOULDBLOCK for something else that refused).
int OpenWaitingForLeases(const std::string& path, int flags, mode_t mode = 0);

// A descriptor owned by one object: closed when it goes, unless taken.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Take()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Drop();
            fd_ = other.Take();
        }
        return *this;
    }
    // Only for descriptors whose close has nothing left to lose (read from,
    // or written to and then dropped); those that matter are Close()d.
    ~Fd() { Drop(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Take() { return std::exchange(fd_, -1); }
    // Closes it now. False, with errno set, when the close reports a failure;
    // the descriptor is gone either way.
    bool Close() { return ::close(Take()) == 0; }

private:
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_ = -1;
};

// Has every signal whose default action ends the process first remove the
// names registered below (those someone ignored or took stay theirs).
Status CleanUpLeftoversOnFatalSignals();
// The signals so handled.
const sigset_t& CleanedSignals();

// Blocks the cleaned signals while it lives: a registration and the step
// it stands for happen together, or not at all.
class SignalsHeld {
public:
    SignalsHeld() { ::sigprocmask(SIG_BLOCK, &CleanedSignals(), &previous_); }
    SignalsHeld(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// What a fatal signal removes: the named temporary file, and the file the
// tool made at the end of a dangling link. Each is a name in a folder
// given by its descriptor. Only called with the cleaned signals held.
enum class Leftover { Temporary, MadeTarget };
void RegisterLeftover(Leftover which, int folder, const std::string& name);
// Takes back the registration of `name` in `folder`, if it is still the
// one registered (a later one may have taken its place).
void UnregisterLeftover(Leftover which, int folder, const std::string& name);

}  // namespace vorendix::platform::detail
