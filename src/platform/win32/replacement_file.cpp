// The replacement of the patch file (see patch/replace_way.hpp for the rule).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/win32_shared.hpp"

namespace platform {

using detail::FailLastError;
using detail::AsHandle;
using detail::copying;
using detail::FromHandle;
using detail::IdentityOf;
using detail::kLongestName;
using detail::kMaxTransfer;
using detail::kNoHandle;
using detail::Narrow;
using detail::SystemPath;
using detail::Widen;
using detail::WriteAll;

// ---- ReplacementFile ---------------------------------------------------------
//
// The new patch is written into a temporary file beside the target, marked
// to vanish when its handle closes, so that however the process ends before
// the commit nothing is left. It is given what the user set on the earlier
// file (its group and access list as it is made; its attributes and creation
// time) and moved over it with one MoveFileExW. The way to go is
// patch::ChooseReplaceWay's; this layer only observes and acts.

namespace {

// The attributes a file of ours may be given and keeps across the move.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Largest piece of the copy into the earlier file.
constexpr DWORD kCopyPiece = 1u << 20;

// Marks an open file for deletion when its last handle closes, or takes
// that mark back. A temporary file so marked vanishes however the process ends.
bool SetDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SYS(SetFileInformationByHandle)(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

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

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : written_(other.written_),
      target_(std::move(other.target_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      situation_(other.situation_),
      handle_(std::exchange(other.handle_, kNoHandle)),
      replacing_(other.replacing_),
      earlier_(std::exchange(other.earlier_, kNoHandle)),
      earlier_identity_(std::move(other.earlier_identity_)),
      chosen_(other.chosen_) {}

// The temporary file, still marked, vanishes as its handle closes.
ReplacementFile::~ReplacementFile() {
    if (handle_ != kNoHandle) SYS(CloseHandle)(AsHandle(handle_));
    if (earlier_ != kNoHandle) SYS(CloseHandle)(AsHandle(earlier_));
}

Status ReplacementFile::Open(const std::string& path, const std::string& protect) {
    target_ = path;
    // A name longer than any file system takes fails here, before the header,
    // as it does on Linux; the system itself would say so only at the move.
    if (Widen(std::string_view(path).substr(FolderPart(path).size()), CP_UTF8).size() > kLongestName) {
        return FailHere(FailureKind::InvalidFilename);
    }
    // A device answers to its name in every folder: no patch goes there.
    if (vorendix::IsDeviceName(path)) return FailHere(FailureKind::AccessDenied);
    Result<std::wstring> target = SystemPath(path);
    if (!target) return target.failure();
    const DWORD attributes = SYS(GetFileAttributesW)(target.value().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (SYS(GetLastError)() != ERROR_FILE_NOT_FOUND) return FailLastError();
        return OpenTemporary(nullptr);
    }
    // A folder, or a file with the read-only attribute, which the plain
    // create refuses whoever runs it.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return FailHere(FailureKind::AccessDenied);
    }
    // Opening the earlier file for writing, as the plain create would, is
    // the test: a read-only file, or one another program writes, fails here.
    const HANDLE earlier = SYS(CreateFileW)(target.value().c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (earlier == INVALID_HANDLE_VALUE) {
        if (SYS(GetLastError)() != ERROR_FILE_NOT_FOUND) return FailLastError();
        return OpenTemporary(nullptr);  // gone meanwhile
    }
    earlier_ = FromHandle(earlier);  // closed by the destructor from here on
    BY_HANDLE_FILE_INFORMATION info{};
    if (!SYS(GetFileInformationByHandle)(earlier, &info)) return FailLastError();
    const DWORD type = SYS(GetFileType)(earlier);
    if (type == FILE_TYPE_UNKNOWN && SYS(GetLastError)() != NO_ERROR) return FailLastError();
    earlier_identity_ = IdentityOf(info);
    if (type != FILE_TYPE_DISK || earlier_identity_ == protect) return FailHere(FailureKind::AccessDenied);
    replacing_ = true;
    situation_.earlier_exists = true;
    situation_.earlier_has_other_names = info.nNumberOfLinks > 1;
    return OpenTemporary(&info);
}

// Makes the temporary file (beside the target, or for an earlier file that
// its folder's refusal leaves no other way to keep whole, in the system's
// temporary folder) and settles the way.
Status ReplacementFile::OpenTemporary(const void* earlier_info) {
    const auto* info = static_cast<const BY_HANDLE_FILE_INFORMATION*>(earlier_info);
    Result<std::intptr_t> temp = MakeTemporary(FolderPart(target_), nullptr);
    if (!temp) return temp.failure();
    handle_ = temp.value();
    if (handle_ != kNoHandle) {
        situation_.beside = patch::TemporaryBeside::Named;
        if (info && !situation_.earlier_has_other_names) return GiveEarlierSettings(info);
    } else if (info) {
        wchar_t elsewhere[MAX_PATH + 1];
        const DWORD length = SYS(GetTempPathW)(MAX_PATH + 1, elsewhere);
        if (length == 0 || length > MAX_PATH) return FailLastError();
        temp = MakeTemporary(Narrow(std::wstring_view(elsewhere, length), CP_UTF8), nullptr);
        if (!temp) return temp.failure();
        handle_ = temp.value();
        situation_.temporary_elsewhere = handle_ != kNoHandle;
    }
    return SettleWay();
}

// Gives the temporary file beside the target what the user set on the
// earlier file, where it differs: its group and access list (by making the
// file anew with them, which needs no right to change an access list), its
// attributes and creation time. Where anything cannot be read or given,
// the earlier file is written in place instead.
Status ReplacementFile::GiveEarlierSettings(const void* earlier_info) {
    const auto& info = *static_cast<const BY_HANDLE_FILE_INFORMATION*>(earlier_info);
    const HANDLE earlier = AsHandle(earlier_);
    constexpr SECURITY_INFORMATION kGroupAndList = GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<char> security = SecurityOf(earlier, kGroupAndList);
    bool kept = !security.empty();
    if (kept && SecurityOf(AsHandle(handle_), kGroupAndList) != security) {
        const HANDLE plain = AsHandle(std::exchange(handle_, kNoHandle));
        temp_path_.clear();
        if (!SYS(CloseHandle)(plain)) return FailLastError();  // it vanishes
        Result<std::intptr_t> temp = MakeTemporary(FolderPart(target_), security.data());
        if (!temp) return temp.failure();
        if (temp.value() == kNoHandle) {  // refused with them: a plain one for the copy
            kept = false;
            temp = MakeTemporary(FolderPart(target_), nullptr);
            if (!temp) return temp.failure();
            if (temp.value() == kNoHandle) return FailHere(FailureKind::AccessDenied);
        }
        handle_ = temp.value();
    }
    const HANDLE file = AsHandle(handle_);
    if (kept) {
        const std::vector<char> owner = SecurityOf(earlier, OWNER_SECURITY_INFORMATION);
        kept = !owner.empty() && SecurityOf(file, OWNER_SECURITY_INFORMATION) == owner;
    }
    situation_.everything_kept = kept && GiveAttributes(file, info) && !MayHaveNamedStreams(earlier);
    return SettleWay();
}

// Acts on the way the rule chooses for what was seen.
Status ReplacementFile::SettleWay() {
    const HANDLE earlier = AsHandle(earlier_);
    chosen_ = patch::ChooseReplaceWay(situation_);
    switch (chosen_) {
        case patch::ReplaceWay::Move:
            // The earlier file is replaced by name; its handle is done with.
            if (earlier_ != kNoHandle) {
                earlier_ = kNoHandle;
                if (!SYS(CloseHandle)(earlier)) return FailLastError();
            }
            return {};
        case patch::ReplaceWay::CopyInPlace:
            return {};
        case patch::ReplaceWay::WriteDirect:
            break;
    }
    if (earlier_ != kNoHandle) {
        // Cut to nothing at the start, as the plain create does.
        handle_ = std::exchange(earlier_, kNoHandle);
        if (!SYS(SetEndOfFile)(earlier)) return FailLastError();
        return {};
    }
    Result<std::wstring> target = SystemPath(target_);
    if (!target) return target.failure();
    const HANDLE created = SYS(CreateFileW)(target.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return FailLastError();
    handle_ = FromHandle(created);
    return {};
}

// A new file in `folder` (which ends with its separator), marked to vanish
// when closed; no handle when the folder takes no new file.
Result<std::intptr_t> ReplacementFile::MakeTemporary(const std::string& folder, void* security) {
    const std::string stem = folder + ".vorendix-" + std::to_string(SYS(GetCurrentProcessId)()) + '-';
    SECURITY_ATTRIBUTES given{sizeof given, security, FALSE};
    for (int attempt = 0;; ++attempt) {
        std::string name = stem + std::to_string(attempt) + ".tmp";
        Result<std::wstring> path = SystemPath(name);
        if (!path) return path.failure();
        const HANDLE handle = SYS(CreateFileW)(path.value().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                               FILE_SHARE_READ | FILE_SHARE_DELETE, security ? &given : nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = SYS(GetLastError)();
            if (error == ERROR_ACCESS_DENIED) return kNoHandle;
            if (error != ERROR_FILE_EXISTS || attempt >= 100) return FailLastError();
            continue;
        }
        if (!SetDeleteOnClose(handle, true)) {
            const Failure failure = FailLastError();
            // Removed by name instead; the failure to report is the one above.
            SYS(DeleteFileW)(path.value().c_str());
            SYS(CloseHandle)(handle);
            return failure;
        }
        temp_path_ = std::move(name);
        return FromHandle(handle);
    }
}

Status ReplacementFile::Write(std::span<const char> bytes) {
    if (!WriteAll(AsHandle(handle_), bytes)) return FailLastError();
    written_ += bytes.size();
    return {};
}

Status ReplacementFile::Commit() {
    const HANDLE handle = AsHandle(handle_);
    if (chosen_ == patch::ReplaceWay::WriteDirect) {
        handle_ = kNoHandle;
        if (!SYS(CloseHandle)(handle)) return FailLastError();
        return {};
    }
    if (chosen_ == patch::ReplaceWay::CopyInPlace) return CopyIntoEarlier();

    Result<std::wstring> from = SystemPath(temp_path_);
    if (!from) return from.failure();
    Result<std::wstring> to = SystemPath(target_);
    if (!to) return to.failure();
    // Stored before it takes the earlier patch's place, so a power cut
    // cannot leave neither.
    if (replacing_ && !SYS(FlushFileBuffers)(handle)) return FailLastError();
    if (!SetDeleteOnClose(handle, false)) return FailLastError();
    if (!SYS(MoveFileExW)(from.value().c_str(), to.value().c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = SYS(GetLastError)();
        const Failure failed = FailLastError();
        // Refused where a plain create would succeed (another program has the
        // earlier file open without delete sharing): the move did not take
        // place, and the content is copied in.
        const bool refused = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        // Any other failure may come after the move took place (the answer of
        // a share lost on its way back): then the file at the name is the
        // only copy of the new patch, and nothing may remove it. Where that
        // cannot be told, the temporary file stays rather than a patch going.
        if (!refused && SYS(GetFileAttributesW)(from.value().c_str()) == INVALID_FILE_ATTRIBUTES) {
            temp_path_.clear();
            return failed;
        }
        if (!SetDeleteOnClose(handle, true)) {
            const Failure failure = FailLastError();
            SYS(DeleteFileW)(from.value().c_str());  // by name instead; the failure is the one above
            return failure;
        }
        if (!refused || !patch::CopyWhenMoveRefused(situation_)) return failed;
        return CopyIntoEarlierByName(to.value());
    }
    temp_path_.clear();
    handle_ = kNoHandle;
    if (!SYS(CloseHandle)(handle)) return FailLastError();
    return {};
}

// The copy after a refused move: the earlier file is opened again, as the
// plain create would open it, and must still be the one seen at the start.
Status ReplacementFile::CopyIntoEarlierByName(const std::wstring& target) {
    const HANDLE earlier = SYS(CreateFileW)(target.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (earlier == INVALID_HANDLE_VALUE) return FailLastError();
    earlier_ = FromHandle(earlier);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!SYS(GetFileInformationByHandle)(earlier, &info)) return FailLastError();
    // Another file put at the name meanwhile is not the one to overwrite.
    if (IdentityOf(info) != earlier_identity_) return FailHere(FailureKind::AccessDenied);
    return CopyIntoEarlier();
}

// Copies the finished content into the earlier file from its start and
// cuts it to length; console interrupts wait until that is done.
Status ReplacementFile::CopyIntoEarlier() {
    const HANDLE from = AsHandle(handle_);
    const HANDLE to = AsHandle(earlier_);
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, written_)));
    copying = true;
    struct Done {
        ~Done() { copying = false; }
    } done_copying;
    for (std::uint64_t done = 0; done < written_;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(done >> 32);
        const auto piece = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), written_ - done));
        DWORD got = 0;
        if (!SYS(ReadFile)(from, buffer.data(), piece, &got, &at)) return FailLastError();
        if (got == 0) return FailHere(FailureKind::ReadBeyondEnd);
        if (!WriteAll(to, std::span<const char>(buffer.data(), got))) return FailLastError();
        done += got;
    }
    if (!SYS(SetEndOfFile)(to)) return FailLastError();
    earlier_ = kNoHandle;
    if (!SYS(CloseHandle)(to)) return FailLastError();
    handle_ = kNoHandle;
    if (!SYS(CloseHandle)(from)) return FailLastError();  // the temporary file, which vanishes
    return {};
}

}  // namespace platform
