// Failures stamped with the code location that checked them.
#include <cerrno>

#include "platform/posix/posix_shared.hpp"

extern "C" char __executable_start;  // first byte of the loaded executable (GNU linkers)

namespace vorendix::platform {

namespace detail {

[[gnu::noinline]] Failure FailErrno() {
    const int error = errno;
    const std::uint32_t site = CodeOffset(__builtin_return_address(0));
    return vorendix::SystemFailure(error, site);
}

}  // namespace detail

[[gnu::noinline]] Failure FailHere(FailureKind kind) { return {kind, 0, CodeOffset(__builtin_return_address(0))}; }

[[gnu::noinline]] Failure OutOfMemoryHere() {
    return vorendix::SystemFailure(ENOMEM, CodeOffset(__builtin_return_address(0)));
}

std::uint32_t CodeOffset(const void* address) {
    const auto offset =
        reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(&__executable_start);
    return static_cast<std::uint32_t>(offset);
}

}  // namespace vorendix::platform
