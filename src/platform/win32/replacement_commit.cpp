// The commit: the finished patch takes the earlier one's place by the way
// settled at the start. Console interrupts wait until the step that changes
// the patch name or the earlier file is done, so that none can leave the
// temporary file behind or the earlier patch part-written.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/replacement.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::FinalPath;
using detail::Handle;
using detail::Identity;
using detail::InterruptsHeld;
using detail::MarkForDeletion;
using detail::SetDeleteOnClose;
using detail::SystemPath;
using detail::WriteAll;

namespace {

// Largest piece of the copy into the earlier file.
constexpr DWORD kCopyPiece = 1u << 20;

// Free room asked beyond the bytes the copy adds where none can be
// reserved: the last cluster it starts.
constexpr std::uint64_t kClusterSlack = 64u << 10;

// A move refused where a plain create would succeed: the copy still works.
bool MoveRefused(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_NOT_SAME_DEVICE;
}

// Something has the fresh patch's name.
bool NameTaken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// A file system without hard links, or one that makes none here.
bool NoLinksHere(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_ACCESS_DENIED ||
           error == ERROR_INVALID_PARAMETER;
}

// A file system that sets no file's allocation (Wine, some network ones).
bool CannotReserve(DWORD error) {
    return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER;
}

}  // namespace

Status ReplacementFile::State::Commit() {
    switch (way) {
        case patch::ReplaceWay::WriteDirect:
            if (!SYS(CloseHandle)(temp.Take())) return FailLastError();
            return {};
        case patch::ReplaceWay::CopyInPlace: return CopyInPlace();
        case patch::ReplaceWay::Move: break;
    }
    return Move();
}

// Moves the temporary file over the earlier one, or to the fresh patch's name.
Status ReplacementFile::State::Move() {
    Result<std::wstring> from = SystemPath(temp_path);
    if (!from) return from.failure();
    Result<std::wstring> to = SystemPath(target);
    if (!to) return to.failure();
    // Stored before it takes the earlier patch's place, so a power cut
    // cannot leave neither.
    if (situation.earlier_exists && !SYS(FlushFileBuffers)(temp.get())) return FailLastError();
    // Clearing the mark and the move are one step.
    const InterruptsHeld held;
    if (!SetDeleteOnClose(temp.get(), false)) return FailLastError();
    if (!situation.earlier_exists) {
        // A fresh patch takes a free name only, as a new link to the finished
        // file: what took the name since the start (another run's patch, or a
        // link to nothing, which Wine shows as no file at all and moves over)
        // is met as the plain create would meet it.
        if (SYS(CreateHardLinkW)(to.value().c_str(), from.value().c_str(), nullptr)) {
            return DropTemporaryName(from.value());
        }
        const DWORD error = SYS(GetLastError)();
        const Failure failed = FailLastError();
        if (Status marked = MarkForDeletion(temp.get(), from.value()); !marked) return marked;
        if (NameTaken(error)) return CopyIntoTakenName(to.value());
        if (!NoLinksHere(error)) return failed;
        // A file system without links: the file is moved there instead.
        if (!SetDeleteOnClose(temp.get(), false)) return FailLastError();
    }
    const DWORD replace = situation.earlier_exists ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!SYS(MoveFileExW)(from.value().c_str(), to.value().c_str(), replace | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = SYS(GetLastError)();
        const Failure failed = FailLastError();
        // Any failure but a refusal may come after the move took place (the
        // answer of a share lost on its way back): then the file at the name
        // is the only copy of the new patch, and nothing may remove it. Where
        // that cannot be told, the temporary file stays rather than a patch going.
        if (!MoveRefused(error) && !NameTaken(error) &&
            SYS(GetFileAttributesW)(from.value().c_str()) == INVALID_FILE_ATTRIBUTES) {
            temp_path.clear();
            return failed;
        }
        if (Status marked = MarkForDeletion(temp.get(), from.value()); !marked) return marked;
        if (!situation.earlier_exists && NameTaken(error)) return CopyIntoTakenName(to.value());
        // Refused where a plain create would succeed (another program has the
        // earlier file open without delete sharing): the content is copied in.
        if (!MoveRefused(error) || !patch::CopyWhenMoveRefused(situation)) return failed;
        return CopyInPlaceByName(to.value());
    }
    temp_path.clear();
    if (!SYS(CloseHandle)(temp.Take())) return FailLastError();
    return {};
}

// After the fresh patch got its name as a link: the temporary name goes
// when the handle closes, and the patch keeps its own.
Status ReplacementFile::State::DropTemporaryName(const std::wstring& from) {
    if (Status marked = MarkForDeletion(temp.get(), from); !marked) return marked;
    temp_path.clear();
    if (!SYS(CloseHandle)(temp.Take())) return FailLastError();
    return {};
}

// The fresh patch's name was taken since the start: by another run's patch,
// or by a link to nothing, which Wine shows as no file at all. It is opened
// as the plain create opens it, following its links, and a link to nothing
// gets its target made, which vanishes again unless the copy into it is done.
Status ReplacementFile::State::CopyIntoTakenName(const std::wstring& name) {
    earlier = Handle(SYS(CreateFileW)(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!earlier) {
        if (SYS(GetLastError)() != ERROR_FILE_NOT_FOUND) return FailLastError();
        earlier = Handle(SYS(CreateFileW)(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!earlier) return FailLastError();
        if (!SetDeleteOnClose(earlier.get(), true)) {
            const Failure failure = FailLastError();
            // Removed by its own name instead (the patch name is the link's).
            Result<std::string> made = FinalPath(earlier.get());
            SYS(CloseHandle)(earlier.Take());
            if (made) {
                if (Result<std::wstring> path = SystemPath(made.value())) SYS(DeleteFileW)(path.value().c_str());
            }
            return failure;
        }
        earlier_made = true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!SYS(GetFileInformationByHandle)(earlier.get(), &info)) return FailLastError();
    if (Identity(info) == protect) return FailHere(FailureKind::AccessDenied);
    // The room the copy needs is looked for where the file is.
    Result<std::string> final_path = FinalPath(earlier.get());
    if (!final_path) return final_path.failure();
    target = std::move(final_path.value());
    return CopyInPlace();
}

// The copy after a refused move: the earlier file is opened again, as the
// plain create would open it, and must still be the one seen at the start.
Status ReplacementFile::State::CopyInPlaceByName(const std::wstring& name) {
    earlier = Handle(SYS(CreateFileW)(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!earlier) return FailLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!SYS(GetFileInformationByHandle)(earlier.get(), &info)) return FailLastError();
    // Another file put at the name meanwhile is not the one to overwrite.
    if (Identity(info) != earlier_identity) return FailHere(FailureKind::AccessDenied);
    return CopyInPlace();
}

// Copies the finished content into the earlier file from its start and
// cuts it to length, once the room it needs is reserved.
Status ReplacementFile::State::CopyInPlace() {
    const InterruptsHeld held;
    if (Status reserved = Reserve(); !reserved) return reserved;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, written)));
    for (std::uint64_t done = 0; done < written;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(done >> 32);
        const auto piece = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), written - done));
        DWORD got = 0;
        if (!SYS(ReadFile)(temp.get(), buffer.data(), piece, &got, &at)) return FailLastError();
        if (got == 0) return FailHere(FailureKind::ReadBeyondEnd);
        if (!WriteAll(earlier.get(), std::span<const char>(buffer.data(), got))) return FailLastError();
        done += got;
    }
    if (!SYS(SetEndOfFile)(earlier.get())) return FailLastError();
    // A file this run made is kept now that it holds the whole patch.
    if (earlier_made && !SetDeleteOnClose(earlier.get(), false)) return FailLastError();
    if (!SYS(CloseHandle)(earlier.Take())) return FailLastError();
    if (!SYS(CloseHandle)(temp.Take())) return FailLastError();  // the temporary file, which vanishes
    return {};
}

// Reserves the room the copy adds to the earlier file before its first byte
// changes, so that a full disk leaves it whole. Where no file system call
// reserves room, the copy starts only if the free room is known to be enough.
Status ReplacementFile::State::Reserve() {
    FILE_STANDARD_INFO standard{};
    if (!SYS(GetFileInformationByHandleEx)(earlier.get(), FileStandardInfo, &standard, sizeof standard)) {
        return FailLastError();
    }
    const auto allocated = static_cast<std::uint64_t>(std::max<LONGLONG>(standard.AllocationSize.QuadPart, 0));
    if (written <= allocated) return {};
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(written);
    if (SYS(SetFileInformationByHandle)(earlier.get(), FileAllocationInfo, &allocation, sizeof allocation)) return {};
    if (!CannotReserve(SYS(GetLastError)())) return FailLastError();
    const std::string folder = FolderPart(target);
    Result<std::wstring> place = SystemPath(folder);
    if (!place) return place.failure();
    ULARGE_INTEGER available{};
    if (!SYS(GetDiskFreeSpaceExW)(folder.empty() ? nullptr : place.value().c_str(), &available, nullptr, nullptr)) {
        return FailLastError();
    }
    if (available.QuadPart < written - allocated + kClusterSlack) return FailHere(FailureKind::DiskFull);
    return {};
}

}  // namespace vorendix::platform
