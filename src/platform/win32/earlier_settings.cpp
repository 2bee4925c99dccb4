// Carrying over what the user set on the earlier file to the temporary one
// beside it: its group and access list (by making the file anew with them,
// which needs no right to change an access list), its attributes and
// creation time. Where anything cannot be read or given, or would not go
// with the move, the earlier file is written in place instead.
#include <vector>

#include "platform/win32/replacement.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::Handle;

namespace {

// The attributes a file of ours may be given and keeps across the move.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What a file keeps only where it is written in place: a new file made in
// its folder is neither compressed nor encrypted because it was.
constexpr DWORD kKeptOnlyInPlace = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// The parts `which` of an open file's security descriptor, self-relative;
// empty when they cannot be read.
std::vector<char> SecurityOf(HANDLE handle, SECURITY_INFORMATION which) {
    std::vector<char> descriptor(512);
    for (;;) {
        DWORD needed = 0;
        if (SYS(GetKernelObjectSecurity)(handle, which, descriptor.data(), static_cast<DWORD>(descriptor.size()),
                                         &needed)) {
            return descriptor;
        }
        if (SYS(GetLastError)() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return {};
        descriptor.assign(needed, 0);
    }
}

// Gives `file` the earlier file's attributes and creation time.
bool GiveAttributes(HANDLE file, const BY_HANDLE_FILE_INFORMATION& earlier) {
    FILE_BASIC_INFO basic{};  // times left 0 stay as they are
    basic.CreationTime.LowPart = earlier.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(earlier.ftCreationTime.dwHighDateTime);
    basic.FileAttributes = earlier.dwFileAttributes & kKeptAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SYS(SetFileInformationByHandle)(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// True unless the file is known to hold nothing but its content: named
// streams would not go with the move. A file system without streams says so
// by refusing the question.
bool MayHaveNamedStreams(HANDLE file) {
    alignas(FILE_STREAM_INFO) char buffer[4096];
    if (!SYS(GetFileInformationByHandleEx)(file, FileStreamInfo, buffer, sizeof buffer)) {
        const DWORD error = SYS(GetLastError)();
        return error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED;
    }
    return reinterpret_cast<const FILE_STREAM_INFO*>(buffer)->NextEntryOffset != 0;
}

}  // namespace

// Gives the temporary file beside the target what the user set on the
// earlier file, where it differs, and settles the way.
Status ReplacementFile::State::GiveEarlierSettings(const BY_HANDLE_FILE_INFORMATION& earlier_info) {
    if ((earlier_info.dwFileAttributes & kKeptOnlyInPlace) != 0) {
        situation.everything_kept = false;
        return SettleWay();
    }
    constexpr SECURITY_INFORMATION kGroupAndList = GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<char> security = SecurityOf(earlier.get(), kGroupAndList);
    bool kept = !security.empty();
    if (kept && SecurityOf(temp.get(), kGroupAndList) != security) {
        const HANDLE plain = temp.Take();
        temp_path.clear();
        if (!SYS(CloseHandle)(plain)) return FailLastError();  // it vanishes
        Result<Handle> made = MakeTemporary(FolderPart(target), security.data());
        if (!made) return made.failure();
        if (!made.value()) {  // refused with them: a plain one for the copy
            kept = false;
            made = MakeTemporary(FolderPart(target), nullptr);
            if (!made) return made.failure();
            if (!made.value()) return FailHere(FailureKind::AccessDenied);
        }
        temp = std::move(made.value());
    }
    if (kept) {
        const std::vector<char> owner = SecurityOf(earlier.get(), OWNER_SECURITY_INFORMATION);
        kept = !owner.empty() && SecurityOf(temp.get(), OWNER_SECURITY_INFORMATION) == owner;
    }
    situation.everything_kept = kept && GiveAttributes(temp.get(), earlier_info) && !MayHaveNamedStreams(earlier.get());
    return SettleWay();
}

}  // namespace vorendix::platform
