// Failures stamped with the code location that checked them.
#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

namespace detail {

// Reads the thread's last error before any other call can overwrite it, and lets ForError sort it
// into the failure's kind.
[[gnu::noinline]] Failure FailLastError() { return ForError(SYS(GetLastError)(), CALL_SITE()); }

}  // namespace detail

using detail::FailLastError;

[[gnu::noinline]] Failure FailHere(FailureKind kind) { return {kind, 0, CALL_SITE()}; }

[[gnu::noinline]] Failure OutOfMemoryHere() { return vorendix::SystemFailure(ERROR_NOT_ENOUGH_MEMORY, CALL_SITE()); }

// Subtracts the executable's load base, so the offset stays the same wherever the system loads the
// image; it is truncated to 32 bits.
std::uint32_t CodeOffset(const void* address) {
    const auto base = reinterpret_cast<std::uintptr_t>(SYS(GetModuleHandleA)(nullptr));
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - base);
}

}  // namespace vorendix::platform
