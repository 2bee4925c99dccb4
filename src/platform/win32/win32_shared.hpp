// What the Win32 files of the platform layer share: failures stamped with
// the failing call's location, handles, whole writes, text and path
// conversions, file identities.
//
// The OS layer on Windows goes straight on the Win32 API. Paths are carried
// as UTF-8 and handed to the wide-character entry points, so that any folder
// and file name works, of any length. The texts the patch file carries
// (StartAdr, the Config.ini values) stay 8-bit text in the system's code
// page. Console output is raw bytes on the standard handles, so each line
// ends with exactly one CR LF.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "platform/win32/calls.hpp"

// The code location of the call that a report names: the call instruction
// itself (a direct call is five bytes), so that addr2line names its line
// and not the statement after it.
#define CALL_SITE() ::vorendix::platform::CodeOffset(static_cast<const char*>(__builtin_return_address(0)) - 5)

namespace vorendix::platform::detail {

// The failure for a Windows error number.
inline Failure ForError(DWORD error, std::uint32_t site) {
    return vorendix::SystemFailure(static_cast<int>(error), site);
}

// The failure for the last Win32 error, stamped with the caller's location.
[[gnu::noinline]] Failure FailLastError();

inline HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline std::intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
inline constexpr std::intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE

// Longest file name (one path component) that NTFS takes, in UTF-16 units.
inline constexpr std::size_t kLongestName = 255;

// Largest piece one ReadFile or WriteFile call takes.
inline constexpr std::size_t kMaxTransfer = 1u << 30;

// Writes all of `bytes`. False, with the last error set, when a write
// fails; one that takes nothing counts as a full disk. The caller reports
// the failure, so that each kind of write names its own place.
bool WriteAll(HANDLE handle, std::span<const char> bytes);

std::wstring Widen(std::string_view text, UINT code_page);
std::string Narrow(std::wstring_view wide, UINT code_page);

// A path for the wide file calls. One too long for the classic limit goes
// in the \\?\ form, which takes paths whole (up to 32,767 characters) but
// wants them full and with backslashes only.
Result<std::wstring> SystemPath(const std::string& path);

// Volume serial number and file index: equal for two names of one file.
std::string Identity(const BY_HANDLE_FILE_INFORMATION& info);

// An open handle, closed when it goes. Take() hands it over: a close whose
// failure matters is made by its owner, where the failure is reported.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.Take()) {}
    Handle& operator=(Handle&& other) noexcept {
        Handle old(std::exchange(handle_, other.Take()));
        return *this;
    }
    ~Handle() {
        if (*this) SYS(CloseHandle)(handle_);
    }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE Take() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// True while the earlier file or the patch name is being changed: a console
// interrupt (Ctrl+C, Ctrl+Break, a closed window) waits until that is done.
// Counts the holds that are in force.
extern std::atomic<int> interrupts_held;

// Holds console interrupts for as long as it lives.
class InterruptsHeld {
public:
    InterruptsHeld() { ++interrupts_held; }
    InterruptsHeld(const InterruptsHeld&) = delete;
    ~InterruptsHeld() { --interrupts_held; }
};

}  // namespace vorendix::platform::detail
