// The POSIX build's state of a ReplacementFile, shared by the files that
// open it (replacement_file.cpp) and commit it (commit.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "patch/replace_way.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_shared.hpp"
#include "platform/posix/temporary_file.hpp"

namespace vorendix::platform {

struct ReplacementFile::State {
    detail::Fd folder;                          // the target's folder, where the names are made
    std::string name;                           // the target's own name in it, links followed
    detail::Fd earlier;                         // the earlier file, open for writing; none for a fresh patch
    bool made_earlier = false;                  // the open made it, at the end of a dangling link
    mode_t mode = 0;                            // the earlier file's permission bits
    std::optional<detail::TemporaryFile> temp;  // where the content goes, unless written directly
    patch::ReplaceSituation situation;
    patch::ReplaceWay way = patch::ReplaceWay::Move;
    std::uint64_t written = 0;

    State() = default;
    State(const State&) = delete;
    // Dropped before the commit: the earlier file stays as it was, and what
    // the run made goes.
    ~State();

    Status Open(const std::string& path, const std::string& protect);
    Status Write(std::span<const char> bytes);
    Status Commit();

private:
    Status OpenEarlier(const std::string& path, const std::string& protect);
    Status OpenTemporary();
    Status ChooseWay();
    Status MoveToTemporaryFolder(int full);
    Status Move();
    Status CopyInPlace();
    int content() const { return temp ? temp->fd() : earlier.get(); }
};

namespace detail {

// Copies the first `length` bytes of `from` into `to` from their starts.
Status CopyContent(int from, int to, std::uint64_t length);

}  // namespace detail

}  // namespace vorendix::platform
