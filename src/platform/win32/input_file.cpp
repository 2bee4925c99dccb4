// The input file: the existence test, and reading it in pieces.
#include <algorithm>

#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform {

using detail::AsHandle;
using detail::FailLastError;
using detail::FromHandle;
using detail::Identity;
using detail::kMaxTransfer;
using detail::kNoHandle;
using detail::SystemPath;

// Device names are refused before any system call; a path that cannot be converted, or has no
// attributes, also answers no, as do folders and devices.
bool IsPlainFile(const std::string& path) {
    if (vorendix::IsDeviceName(path)) return false;
    Result<std::wstring> system_path = SystemPath(path);
    if (!system_path) return false;  // the existence test answers no
    const DWORD attributes = SYS(GetFileAttributesW)(system_path.value().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

InputFile::InputFile(std::intptr_t handle, std::string identity) : handle_(handle), identity_(std::move(identity)) {}

// The source is left holding kNoHandle, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), identity_(std::move(other.identity_)) {}

// A failed close is ignored here; Close reports it instead.
InputFile::~InputFile() {
    if (handle_ != kNoHandle) SYS(CloseHandle)(AsHandle(handle_));
}

Result<InputFile> InputFile::Open(const std::string& path) {
    Result<std::wstring> system_path = SystemPath(path);
    if (!system_path) return system_path.failure();
    // Others may still read and write the file while it is open here.
    const HANDLE handle =
        SYS(CreateFileW)(system_path.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    // No InputFile owns the handle yet, so it is closed here. The failure is taken first so that
    // the close cannot change the last error.
    if (!SYS(GetFileInformationByHandle)(handle, &info)) {
        const Failure failure = FailLastError();
        SYS(CloseHandle)(handle);
        return failure;
    }
    // The identity is kept so that another file can be compared against this input.
    return InputFile(FromHandle(handle), Identity(info));
}

Result<std::uint64_t> InputFile::Size() const {
    LARGE_INTEGER size{};
    if (!SYS(GetFileSizeEx)(AsHandle(handle_), &size)) return FailLastError();
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Reads in pieces of at most kMaxTransfer, since ReadFile takes a DWORD count. A short read moves
// the window on: asking for 10 bytes and getting 4 leaves 6 still to read. A read of zero before
// the buffer is full is the file's end.
Status InputFile::ReadExactly(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const auto piece = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
        DWORD got = 0;
        if (!SYS(ReadFile)(AsHandle(handle_), buffer.data(), piece, &got, nullptr)) return FailLastError();
        if (got == 0) return FailHere(FailureKind::ReadBeyondEnd);
        buffer = buffer.subspan(got);
    }
    return {};
}

// Makes a single read, which may return fewer bytes than asked; 0 means the end.
Result<std::size_t> InputFile::ReadSome(std::span<std::uint8_t> buffer) {
    const auto piece = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    DWORD got = 0;
    if (!SYS(ReadFile)(AsHandle(handle_), buffer.data(), piece, &got, nullptr)) {
        if (SYS(GetLastError)() == ERROR_BROKEN_PIPE) return std::size_t{0};  // a pipe's writer has gone: its end
        return FailLastError();
    }
    return std::size_t{got};
}

Status InputFile::Close() {
    // The handle is cleared before the close, so the destructor never closes it a second time,
    // even when this close fails.
    const HANDLE handle = AsHandle(std::exchange(handle_, kNoHandle));
    if (!SYS(CloseHandle)(handle)) return FailLastError();
    return {};
}

}  // namespace vorendix::platform
