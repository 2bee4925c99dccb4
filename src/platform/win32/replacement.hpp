// The Windows build's replacement of the patch file (patch/replace_way.hpp
// has the rule; this layer only observes and acts), by concern:
//   replacement_file.cpp    the name: what is there, its links followed; the way
//   temporary_file.cpp      the temporary file, and where it is made
//   earlier_settings.cpp    carrying over what the user set on the earlier file
//   replacement_commit.cpp  the commit: the move, the copy in place
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "patch/replace_way.hpp"
#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

struct ReplacementFile::State {
    std::string target;     // the file replaced, links followed
    std::string protect;    // the identity of the file no patch may go into (the input)
    std::string temp_path;  // the temporary file's name while it is ours
    patch::ReplaceSituation situation;
    patch::ReplaceWay way = patch::ReplaceWay::Move;
    detail::Handle temp;     // where the content goes (the earlier file itself when written directly)
    detail::Handle earlier;  // the earlier file, while the way writes into it
    std::string earlier_identity;
    bool earlier_made = false;  // made by this run (a link's target), marked to vanish until the copy is done
    std::uint64_t written = 0;

    // replacement_file.cpp
    Status Open(const std::string& path);
    Status SettleWay();
    // temporary_file.cpp
    Status OpenTemporary(const BY_HANDLE_FILE_INFORMATION* earlier_info);
    Result<detail::Handle> MakeTemporary(const std::string& folder, PSECURITY_DESCRIPTOR security);
    // earlier_settings.cpp
    Status GiveEarlierSettings(const BY_HANDLE_FILE_INFORMATION& earlier_info);
    // replacement_commit.cpp
    Status Write(std::span<const char> bytes);
    Status Commit();
    Status Move();
    Status DropTemporaryName(const std::wstring& from);
    Status CopyIntoTakenName(const std::wstring& name);
    Status CopyInPlaceByName(const std::wstring& name);
    Status CopyInPlace();
    Status Reserve();
};

namespace detail {

// Marks an open file for deletion when its last handle closes, or takes
// that mark back. A temporary file so marked vanishes however the process ends.
bool SetDeleteOnClose(HANDLE handle, bool remove);

// Marks the temporary file at `path` for deletion; where the mark cannot be
// set, the file is removed by name instead, and the mark's failure is the
// one reported.
Status MarkForDeletion(HANDLE handle, const std::wstring& path);

// The path of an open file, every link on the way followed.
Result<std::string> FinalPath(HANDLE file);

}  // namespace detail

}  // namespace vorendix::platform
