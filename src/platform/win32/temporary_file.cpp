// The temporary file the new patch is written into: beside the target, or,
// for an earlier file that its folder's refusal leaves no other way to keep
// whole, in the system's temporary folder.
#include <windows.h>
#include <ntsecapi.h>

#include <array>
#include <string>

#include "platform/win32/replacement.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::Handle;
using detail::Narrow;
using detail::SetDeleteOnClose;
using detail::SystemPath;

namespace detail {

bool SetDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SYS(SetFileInformationByHandle)(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

Status MarkForDeletion(HANDLE handle, const std::wstring& path) {
    if (SetDeleteOnClose(handle, true)) return {};
    const Failure failure = FailLastError();
    SYS(DeleteFileW)(path.c_str());
    return failure;
}

}  // namespace detail

// Makes the temporary file and settles the way.
Status ReplacementFile::State::OpenTemporary(const BY_HANDLE_FILE_INFORMATION* earlier_info) {
    Result<Handle> made = MakeTemporary(FolderPart(target), nullptr);
    if (!made) return made.failure();
    temp = std::move(made.value());
    if (temp) {
        situation.beside = patch::TemporaryBeside::Named;
        if (earlier_info && !situation.earlier_has_other_names) return GiveEarlierSettings(*earlier_info);
    } else if (earlier_info) {
        wchar_t elsewhere[MAX_PATH + 1];
        const DWORD length = SYS(GetTempPathW)(MAX_PATH + 1, elsewhere);
        if (length == 0 || length > MAX_PATH) return FailLastError();
        made = MakeTemporary(Narrow(std::wstring_view(elsewhere, length), CP_UTF8), nullptr);
        if (!made) return made.failure();
        temp = std::move(made.value());
        situation.temporary_elsewhere = static_cast<bool>(temp);
    }
    return SettleWay();
}

namespace {

// A name nobody can make in advance, from the system's random source (or,
// where it gives none, from the clock).
std::string TemporaryName() {
    std::array<unsigned char, vorendix::kTemporaryNameRandomBytes> random{};
    if (!RtlGenRandom(random.data(), static_cast<ULONG>(random.size()))) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        return vorendix::TemporaryNameFromSeed(static_cast<std::uint64_t>(now.QuadPart) ^
                                               (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32));
    }
    return vorendix::TemporaryName(random);
}

}  // namespace

// A new file in `folder` (which ends with its separator), marked to vanish
// when closed; no handle when the folder takes no new file. A name someone
// else took is passed over for another.
Result<Handle> ReplacementFile::State::MakeTemporary(const std::string& folder, PSECURITY_DESCRIPTOR security) {
    SECURITY_ATTRIBUTES given{sizeof given, security, FALSE};
    for (int attempt = 0;; ++attempt) {
        std::string name = folder + TemporaryName();
        Result<std::wstring> path = SystemPath(name);
        if (!path) return path.failure();
        Handle file(SYS(CreateFileW)(path.value().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, security ? &given : nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            const DWORD error = SYS(GetLastError)();
            if (error == ERROR_ACCESS_DENIED) return Handle();
            if (error != ERROR_FILE_EXISTS || attempt >= 10000) return FailLastError();
            continue;
        }
        if (Status marked = detail::MarkForDeletion(file.get(), path.value()); !marked) return marked.failure();
        temp_path = std::move(name);
        return file;
    }
}

}  // namespace vorendix::platform
