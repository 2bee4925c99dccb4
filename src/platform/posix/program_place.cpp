// The program's own place: its path, as it was started.
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_shared.hpp"

namespace platform {

using detail::FailErrno;

namespace {

Result<std::string> PathOfRunningImage() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return FailErrno();
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The folder of a descriptor's name, /dev/fd/ or /proc/<process>/fd/: a
// program started from a descriptor (fexecve) is given such a name, which
// says nothing of the folder it lies in.
bool IsDescriptorFolder(std::string_view folder) {
    if (folder == "/dev/fd/") return true;
    constexpr std::string_view kProc = "/proc/", kFd = "/fd/";
    if (folder.size() <= kProc.size() + kFd.size() || !folder.starts_with(kProc) || !folder.ends_with(kFd)) {
        return false;
    }
    const std::string_view process = folder.substr(kProc.size(), folder.size() - kProc.size() - kFd.size());
    return process == "self" || process.find_first_not_of("0123456789") == std::string_view::npos;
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
    if (IsDescriptorFolder(folder)) return std::nullopt;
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

}  // namespace platform
