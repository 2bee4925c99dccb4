// The replacement of the patch file: what is at its name, and the way to go
// (see replacement.hpp for the other steps).
//
// The new patch is written into a temporary file beside the target, marked
// to vanish when its handle closes, so that however the process ends before
// the commit nothing is left. It is given what the user set on the earlier
// file and moved over it with one MoveFileExW, or copied into it where a
// move would lose something.
#include <memory>
#include <string>

#include "platform/win32/replacement.hpp"

namespace vorendix::platform {

using detail::FailLastError;
using detail::FinalPath;
using detail::Handle;
using detail::Identity;
using detail::kLongestName;
using detail::SystemPath;
using detail::Widen;
using detail::WriteAll;

namespace detail {

Result<std::string> FinalPath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = SYS(GetFinalPathNameByHandleW)(file, path.data(), static_cast<DWORD>(path.size()),
                                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return FailLastError();
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path, CP_UTF8);
        }
        path.assign(length, L'\0');  // the size it asks for, its end included
    }
}

}  // namespace detail

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, const std::string& protect) {
    ReplacementFile file;
    file.state_ = std::make_unique<State>();
    file.state_->protect = protect;
    if (Status opened = file.state_->Open(path); !opened) return opened.failure();
    return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept = default;

// The temporary file, still marked, vanishes as its handle closes.
ReplacementFile::~ReplacementFile() = default;

Status ReplacementFile::Write(std::span<const char> bytes) { return state_->Write(bytes); }

Status ReplacementFile::State::Write(std::span<const char> bytes) {
    if (!WriteAll(temp.get(), bytes)) return FailLastError();
    written += bytes.size();
    return {};
}

// Makes the written content the file at the patch name, and closes it.
Status ReplacementFile::Commit() { return state_->Commit(); }

Status ReplacementFile::State::Open(const std::string& path) {
    target = path;
    // A name longer than any file system takes fails here, before the header,
    // as it does on Linux; the system itself would say so only at the move.
    if (Widen(std::string_view(path).substr(FolderPart(path).size()), CP_UTF8).size() > kLongestName) {
        return FailHere(FailureKind::InvalidFilename);
    }
    // A device answers to its name in every folder: no patch goes there.
    if (vorendix::IsDeviceName(path)) return FailHere(FailureKind::AccessDenied);
    Result<std::wstring> name = SystemPath(path);
    if (!name) return name.failure();
    const DWORD attributes = SYS(GetFileAttributesW)(name.value().c_str());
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
    earlier = Handle(SYS(CreateFileW)(name.value().c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!earlier) {
        if (SYS(GetLastError)() != ERROR_FILE_NOT_FOUND) return FailLastError();
        // Gone meanwhile, or a link to nothing, whose target the commit makes.
        return OpenTemporary(nullptr);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!SYS(GetFileInformationByHandle)(earlier.get(), &info)) return FailLastError();
    const DWORD type = SYS(GetFileType)(earlier.get());
    if (type == FILE_TYPE_UNKNOWN && SYS(GetLastError)() != NO_ERROR) return FailLastError();
    earlier_identity = Identity(info);
    if (type != FILE_TYPE_DISK || earlier_identity == protect) return FailHere(FailureKind::AccessDenied);
    // What is done by name from here on names the file the system opened:
    // a link at the name is followed to its final target, and stays. Where
    // the file system cannot say, a name that is no link is that file.
    Result<std::string> final_path = FinalPath(earlier.get());
    if (final_path) {
        target = std::move(final_path.value());
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return final_path.failure();
    }
    situation.earlier_exists = true;
    situation.earlier_has_other_names = info.nNumberOfLinks > 1;
    return OpenTemporary(&info);
}

// Acts on the way the rule chooses for what was seen.
Status ReplacementFile::State::SettleWay() {
    way = patch::ChooseReplaceWay(situation);
    switch (way) {
        case patch::ReplaceWay::Move:
            // The earlier file is replaced by name; its handle is done with.
            if (earlier && !SYS(CloseHandle)(earlier.Take())) return FailLastError();
            return {};
        case patch::ReplaceWay::CopyInPlace: return {};
        case patch::ReplaceWay::WriteDirect: break;
    }
    if (earlier) {
        // Cut to nothing at the start, as the plain create does.
        temp = std::move(earlier);
        if (!SYS(SetEndOfFile)(temp.get())) return FailLastError();
        return {};
    }
    Result<std::wstring> name = SystemPath(target);
    if (!name) return name.failure();
    temp = Handle(SYS(CreateFileW)(name.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!temp) return FailLastError();
    return {};
}

}  // namespace vorendix::platform
