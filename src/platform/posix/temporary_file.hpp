// The temporary file a new patch is written into before it takes the
// earlier file's place.
//
// Make: an unnamed file where the file system has them (it vanishes however
// the tool ends), else a file under a name nobody can guess, registered so
// that a fatal signal removes it. Link: gives an unnamed file a name, the
// final one or a temporary one. Both work relative to the folder's
// descriptor, so only the name's own length counts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/posix_shared.hpp"

namespace vorendix::platform::detail {

class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept
        : own_folder_(std::move(other.own_folder_)),
          fd_(std::move(other.fd_)),
          folder_(std::exchange(other.folder_, -1)),
          name_(std::exchange(other.name_, {})) {}
    TemporaryFile& operator=(TemporaryFile&& other) noexcept {
        if (this == &other) return *this;
        Discard();
        own_folder_ = std::move(other.own_folder_);
        fd_ = std::move(other.fd_);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::exchange(other.name_, {});
        return *this;
    }
    // Removes the name, if it has one.
    ~TemporaryFile();

    int fd() const { return fd_.get(); }
    int folder() const { return folder_; }
    bool named() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

    // Closes the descriptor, keeping the name (registered) as it is.
    bool Close() { return fd_.Close(); }
    // Removes the name now; false with errno set when that fails (the name
    // is then kept for the destructor to try again).
    bool RemoveName();
    // The name is now the file's own (renamed to its final name): it is no
    // longer removed. Only called with the cleaned signals held.
    void KeepName();

    // Makes one in `folder` (not owned; it outlives the file) with `mode`.
    // Unnamed where it can; else named, where `may_name` (an append-only
    // folder could never remove the name). Nothing when the folder takes no
    // new file (access, a read-only or full file system, no free inode), with
    // errno saying why; a failure of any other kind fails.
    static Result<std::optional<TemporaryFile>> Make(int folder, mode_t mode, bool may_name, bool linkable);

    // Gives an unnamed file `name` in its folder. False with errno set.
    bool LinkAs(const std::string& name);
    // Gives an unnamed file a temporary name in its folder, as Make names one.
    bool LinkUnderTemporaryName();

    // A folder this file owns (one of the system's temporary folders).
    void OwnFolder(Fd folder) {
        own_folder_ = std::move(folder);
        folder_ = own_folder_.get();
    }

private:
    // Removes the name, if it has one; a name that cannot go is no longer
    // the signals' either.
    void Discard();
    Fd own_folder_;
    Fd fd_;
    int folder_ = -1;
    std::string name_;
};

// The system's temporary folders, in the order tried: $TMPDIR, then /tmp.
std::vector<std::string> TemporaryFolders();

// Whether `error` says that a folder takes no new file, where an existing
// file in it may still be written.
bool RefusesNewFile(int error);

}  // namespace vorendix::platform::detail
