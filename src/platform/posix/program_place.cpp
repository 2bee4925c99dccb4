// The program's own place: its path, as it was started.
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform {

using detail::FailErrno;

namespace {

Result<std::string> PathOfRunningImage() {
    // Small at first: most paths fit, and a longer one takes the same growth.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return FailErrno();
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The name the kernel was asked to run, made absolute against the starting
// directory, its folder part with links resolved; nothing if not to be had,
// or if it is a descriptor's name.
std::optional<std::string> PathStartedBy() {
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started == nullptr || *started == '\0') return std::nullopt;
    std::string path = started;
    if (path.front() != '/') {
        char* current = ::getcwd(nullptr, 0);
        if (current == nullptr) return std::nullopt;
        path = std::string(current) + '/' + path;
        std::free(current);
    }
    std::string folder = FolderPart(path);
    const std::string name = path.substr(folder.size());
    if (vorendix::IsDescriptorFolder(folder)) return std::nullopt;
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
        folder = resolved;
        std::free(resolved);
        if (folder.back() != '/') folder += '/';
    }
    return folder + name;
}

}  // namespace

Result<std::string> ExecutablePath() {
    // The name the program was started by, so that a link to it in another
    // folder makes that folder the program's; it needs no /proc either.
    // Without a name of a folder's, the running image's own path.
    if (std::optional<std::string> started = PathStartedBy()) return *started;
    return PathOfRunningImage();
}

}  // namespace vorendix::platform
